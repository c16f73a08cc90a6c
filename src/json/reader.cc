#include "json/reader.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "json/json_error.h"
#include "json/blocks.h"
#include "json/tape.h"
#include "json/writer.h"

namespace tavix::json {

namespace {

// The value of each byte as a hexadecimal digit, or -1.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<int8_t>(c - 'A' + 10);
  }
};
constexpr HexTable kHex;

// The code unit of the four hexadecimal digits at p, or -1: a byte that is
// no digit reads as -1, whose sign bit the four share.
int32_t hex4(const char* p) {
  const int32_t a = kHex.value[static_cast<unsigned char>(p[0])], b = kHex.value[static_cast<unsigned char>(p[1])],
                c = kHex.value[static_cast<unsigned char>(p[2])], d = kHex.value[static_cast<unsigned char>(p[3])];
  return (a | b | c | d) < 0 ? -1 : a << 12 | b << 8 | c << 4 | d;
}

// What each byte after a backslash stands for in a short escape, or 0 (no
// short escape stands for a NUL byte): "\u" and bytes that make no escape.
struct ShortEscapes {
  char decoded[256];
  constexpr ShortEscapes() : decoded() {
    const char forms[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                             {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    for (const auto& form : forms) decoded[static_cast<unsigned char>(form[0])] = form[1];
  }
};
constexpr ShortEscapes kShortEscapes;

// Writes the UTF-8 form of a code point at `out`; answers the end.
char* putUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Whether a string's byte ends a run of bytes that stand for themselves: a
// quote, a backslash or a control character.
bool isSpecial(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '"' || u == '\\' || u < 0x20;
}

// Whether each byte is JSON white space.
struct SpaceTable {
  bool space[256];
  constexpr SpaceTable() : space() {
    for (unsigned char c : {' ', '\n', '\r', '\t'}) space[c] = true;
  }
};
constexpr SpaceTable kSpace;

bool isSpace(char c) { return kSpace.space[static_cast<unsigned char>(c)]; }

}  // namespace

// ---------------------------------------------------------------- Node

Node::Kind Node::kind() const {
  switch (tagOf(document_->tape_.data[at_])) {
    case kNull: return Kind::Null;
    case kFalse:
    case kTrue: return Kind::Bool;
    case kNumber: return Kind::Number;
    case kArray: return Kind::Array;
    case kObject:
    case kLargeObject: return Kind::Object;
    default: return Kind::String;
  }
}

uint32_t Node::end() const { return Tape::end(*document_, at_); }

bool Node::asBool() const { return tagOf(document_->tape_.data[at_]) == kTrue; }

std::string_view Node::numberText() const {
  const uint32_t e = document_->tape_.data[at_];
  if (tagOf(e) != kNumber) return {};
  const std::string_view text = document_->text_;
  size_t i = payloadOf(e);
  const size_t begin = i;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '-' || text[i] == '+' || text[i] == '.' ||
                             text[i] == 'e' || text[i] == 'E')) {
    ++i;
  }
  return text.substr(begin, i - begin);
}

std::optional<double> Node::asDouble() const {
  if (!isNumber()) return std::nullopt;
  return Value::numberText(std::string(numberText())).asDouble();
}

std::string_view Node::asString() const { return isString() ? Tape::string(*document_, at_) : std::string_view(); }

Node::Elements Node::elements() const {
  if (!isArray()) return Elements(document_, 0, 0);
  return Elements(document_, at_ + 1, end());
}

Node::Members Node::members() const {
  if (!isObject()) return Members(document_, 0, 0);
  Tape::settle(*document_, at_);
  return Members(document_, at_ + 1, end());
}

size_t Node::size() const {
  size_t count = 0;
  if (isArray()) {
    for (Node n : elements()) {
      (void)n;
      ++count;
    }
  } else if (isObject()) {
    Tape::settle(*document_, at_);
    const uint32_t stop = end();
    for (uint32_t m = Tape::firstMember(*document_, at_ + 1, stop); m < stop;
         m = Tape::nextMember(*document_, m, stop)) {
      ++count;
    }
  }
  return count;
}

std::optional<Node> Node::find(std::string_view key) const {
  if (!isObject()) return std::nullopt;
  const Document& d = *document_;
  Tape::settle(d, at_);
  const uint32_t* const tape = d.tape_.data.get();
  const uint32_t stop = payloadOf(tape[at_]);
  // Most keys are raw: each is told apart by the byte where `key` would end
  // in it, which must be its closing quote, before its bytes are compared.
  for (uint32_t m = at_ + 1; m < stop; m = Tape::end(d, m + 1)) {
    const uint32_t e = tape[m];
    if (tagOf(e) == kRawString) {
      const size_t offset = payloadOf(e);
      if (offset + key.size() < d.text_.size() && d.text_[offset + key.size()] == '"' &&
          Tape::keyEquals(d, m, key)) {
        return Node(document_, m + 1);
      }
    } else if (!Tape::dead(d, m) && Tape::keyEquals(d, m, key)) {
      return Node(document_, Tape::liveKey(d, m) + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Node::findString(std::string_view key) const {
  std::optional<Node> value = find(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

Value Node::toValue() const {
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value::boolean(asBool());
    case Kind::Number: return Value::numberText(std::string(numberText()));
    case Kind::String: return Value::string(std::string(asString()));
    case Kind::Array: {
      Array items;
      for (Node n : elements()) items.push_back(n.toValue());
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      Object members;
      for (const Member& m : this->members()) members.push_back(json::Member{std::string(m.key), m.value.toValue()});
      return Value::object(std::move(members));
    }
  }
  return Value();
}

Node::Member Node::Members::iterator::operator*() const {
  const uint32_t key = Tape::liveKey(*document_, at_);
  return Member{Tape::string(*document_, key), Node(document_, key + 1)};
}

Node::Members::iterator& Node::Members::iterator::operator++() {
  at_ = Tape::nextMember(*document_, at_, end_);
  return *this;
}

void Node::Members::iterator::skipDead() { at_ = Tape::firstMember(*document_, at_, end_); }

Document Document::from(const Value& value) {
  Document d;
  d.owned_ = std::make_unique<std::string>(toString(value));
  Reader reader;
  if (!reader.read(*d.owned_, d)) throw JsonError("the value could not be read back");
  return d;
}

// ---------------------------------------------------------------- Reader

namespace {

// Objects with more members than this have their duplicate keys found when
// their members are first read, all at once (see Tape::settle), instead of
// each key against all before it as it is read.
constexpr uint32_t kIndexThreshold = 16;

// The entries a tape starts with room for (256 KiB): any text of up to
// 128 KiB, and the first entries of a larger one.
constexpr size_t kFirstEntries = size_t{1} << 16;

}  // namespace

class Parser {
 public:
  // `most`: the most entries the text can make (see Reader::read).
  Parser(std::string_view text, Document& d, size_t most)
      : begin_(text.data()), end_(text.data() + text.size()), d_(d), tape_(d.tape_.data.get()), most_(most) {}

  // Reads the whole text into the tape; false when it is not one JSON value.
  bool run() { return d_.tape_.capacity >= most_ ? parse<false>() : parse<true>(); }

 private:
  // `Grows`: whether the tape may run out of room (most texts' tapes have
  // room for all their entries from the start, and are written unchecked).
  template <bool Grows>
  bool parse() {
    Open stack[kMaxDepth];
    int depth = 0;
    const char* p = skipSpace(begin_);
    uint32_t size = 0;
    size_t room = d_.tape_.capacity;
    for (;;) {
      // Each pass adds at most two entries (a key and a value) before it
      // comes back here; a tape without room for them takes the room for the
      // most the text can make.
      if constexpr (Grows) {
        if (room - size < 2) room = growTape(size);
      }
      // A value.
      if (p == end_) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        const bool object = c == '{';
        stack[depth++] = Open{size, 0, keyCount_, object};
        tape_[size++] = entry(object ? kObject : kArray, 0);
        p = skipSpace(p + 1);
        if (p != end_ && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          tape_[size - 1] = entry(object ? kObject : kArray, size);
        } else if (object) {
          p = key(p, size, stack[depth - 1]);
          if (!p) return false;
          ++size;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        p = string(p, size);
        if (!p) return false;
        ++size;
      } else if (c == '-' || isDigit(c)) {
        const char* q = number(p);
        if (!q) return false;
        tape_[size++] = entry(kNumber, static_cast<size_t>(p - begin_));
        p = q;
      } else if (c == 't' && end_ - p >= 4 && std::memcmp(p, "true", 4) == 0) {
        tape_[size++] = entry(kTrue, 0);
        p += 4;
      } else if (c == 'f' && end_ - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        tape_[size++] = entry(kFalse, 0);
        p += 5;
      } else if (c == 'n' && end_ - p >= 4 && std::memcmp(p, "null", 4) == 0) {
        tape_[size++] = entry(kNull, 0);
        p += 4;
      } else {
        return false;
      }
      // After a value: a separator, the end of its container, or the end.
      for (;;) {
        if (p != end_ && isSpace(*p)) p = skipSpace(p);
        if (depth == 0) {
          d_.tape_.size = size;
          return p == end_;
        }
        if (p == end_) return false;
        Open& top = stack[depth - 1];
        const char next = *p;
        if (next == ',') {
          p = skipSpace(p + 1);
          if (top.object) {
            p = key(p, size, top);
            if (!p) return false;
            ++size;
          }
          break;
        }
        if (next != (top.object ? '}' : ']')) return false;
        ++p;
        const Tag tag = !top.object ? kArray : top.members > kIndexThreshold ? kLargeObject : kObject;
        tape_[top.at] = entry(tag, size);
        keyCount_ = top.keys;
        --depth;
      }
    }
  }

  struct Open {
    uint32_t at;
    uint32_t members;  // objects: how many members so far
    uint32_t keys;     // where its keys begin among the keys to compare
    bool object;
  };

  // A key's mark among the keys to compare: a few of its bits (its length,
  // first and last bytes) above its tape position. Keys that are equal have
  // equal marks, so most keys are told apart from an earlier one by one
  // comparison of marks.
  static uint64_t keyMark(std::string_view key, uint32_t at) {
    const uint32_t bits = key.empty() ? 0
                                      : static_cast<uint32_t>(key.size()) ^
                                            static_cast<uint32_t>(static_cast<unsigned char>(key.front())) << 16 ^
                                            static_cast<uint32_t>(static_cast<unsigned char>(key.back())) << 24;
    return uint64_t{bits} << 32 | at;
  }

  const char* skipSpace(const char* p) const {
    while (p != end_ && isSpace(*p)) ++p;
    return p;
  }

  // The end of the number at p: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  const char* number(const char* p) const {
    if (*p == '-') ++p;
    if (p == end_ || !isDigit(*p)) return nullptr;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && isDigit(*p)) ++p;
    }
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !isDigit(*p)) return nullptr;
      while (p != end_ && isDigit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !isDigit(*p)) return nullptr;
      while (p != end_ && isDigit(*p)) ++p;
    }
    return p;
  }

  // The next quote, backslash or control character from p on, or the end.
  const char* special(const char* p) const {
#if TAVIX_JSON_BLOCKS
    const blocks::Block quote = blocks::splat('"'), backslash = blocks::splat('\\');
    while (end_ - p >= 16) {
      const blocks::Block block = blocks::load(p);
      const unsigned at = blocks::first(blocks::equal(block, quote) | blocks::equal(block, backslash) |
                                        blocks::control(block));
      if (at < 16) return p + at;
      p += 16;
    }
#endif
    while (p != end_ && !isSpecial(*p)) ++p;
    return p;
  }

  // The string at p (its opening quote) as a raw or decoded string entry at
  // tape position `at`; answers the position after its closing quote, or
  // nullptr. (The caller counts the entry.)
  const char* string(const char* p, uint32_t at) {
    const char* const begin = p + 1;
    const char* const q = special(begin);
    if (q != end_ && *q == '"') {
      tape_[at] = entry(kRawString, static_cast<size_t>(begin - begin_));
      lastString_ = std::string_view(begin, static_cast<size_t>(q - begin));
      return q + 1;
    }
    if (q == end_ || *q != '\\') return nullptr;  // unclosed, or a control character
    return decode(begin, q, at);
  }

  // The string from `begin` (after its opening quote), whose first escape is
  // at `q`, decoded into the string buffer in one pass: the bytes before the
  // escape are copied, and each escape is decoded where it stands and the
  // bytes after it are copied up to the next special byte, sixteen at a time
  // where the processor compares them at a time; its entry goes at tape
  // position `entryAt`. Answers the position after the closing quote, or
  // nullptr for an escape that is not JSON, a control character or an
  // unclosed string.
  const char* decode(const char* begin, const char* p, uint32_t entryAt) {
    // Room the loop below keeps ahead of `out`: a block of sixteen bytes
    // stored whole, or a tail of up to fifteen, after up to four bytes of
    // a decoded escape.
    constexpr size_t kRoom = 32;
    // The end is kept apart from the parser, whose members the stores of
    // bytes below might otherwise be taken to change.
    const char* const end = end_;
    Document::Bytes& strings = d_.strings_;
    const size_t at = strings.size;
    const size_t plain = static_cast<size_t>(p - begin);
    // A decoded string is never longer than the text left from its start:
    // room for that is made at once, so that a long string is never copied
    // to a larger buffer while it is decoded (the pages it does not use are
    // never touched).
    grow(at, at + 4 + static_cast<size_t>(end - begin) + kRoom);
    char* out = strings.data.get() + at + 4;
    char* limit = strings.data.get() + strings.capacity;
    std::memcpy(out, begin, plain);
    out += plain;
#if TAVIX_JSON_BLOCKS
    const blocks::Block quote = blocks::splat('"'), backslash = blocks::splat('\\');
#endif
    for (;;) {
      // p is at a backslash.
      if (end - p < 2) return nullptr;
      const char shortForm = kShortEscapes.decoded[static_cast<unsigned char>(p[1])];
      if (shortForm != 0) {
        *out++ = shortForm;
        p += 2;
      } else if (p[1] == 'u') {
        if (end - p < 6) return nullptr;
        const int32_t unit = hex4(p + 2);
        if (unit < 0) return nullptr;
        p += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          // A high surrogate must be followed by an escaped low surrogate;
          // a lone low one is refused.
          if (unit >= 0xDC00 || end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          const int32_t low = hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          p += 6;
        }
        // An escape of six bytes (twelve for a pair) never decodes to more.
        out = putUtf8(cp, out);
      } else {
        return nullptr;
      }
      // The bytes that stand for themselves, up to the next special one.
      for (;;) {
        if (static_cast<size_t>(limit - out) < kRoom) {
          const size_t used = static_cast<size_t>(out - strings.data.get());
          grow(used, used + kRoom);
          out = strings.data.get() + used;
          limit = strings.data.get() + strings.capacity;
        }
#if TAVIX_JSON_BLOCKS
        if (end - p >= 16) {
          const blocks::Block block = blocks::load(p);
          blocks::store(out, block);
          const unsigned first = blocks::first(blocks::equal(block, quote) | blocks::equal(block, backslash) |
                                               blocks::control(block));
          p += first;
          out += first;
          if (first == 16) continue;
          break;
        }
#endif
        const char* const stop = end - p > 16 ? p + 16 : end;
        while (p != stop && !isSpecial(*p)) *out++ = *p++;
        if (p == stop && p != end) continue;
        break;
      }
      if (p == end) return nullptr;
      if (*p == '"') break;
      if (*p != '\\') return nullptr;  // a control character
    }
    char* const start = strings.data.get() + at;
    const uint32_t length = static_cast<uint32_t>(out - (start + 4));
    std::memcpy(start, &length, sizeof length);
    strings.size = at + 4 + length;
    tape_[entryAt] = entry(kDecodedString, at);
    lastString_ = std::string_view(start + 4, length);
    return p + 1;
  }

  void pushKey(uint64_t mark) {
    Document::Marks& keys = d_.keys_;
    if (keyCount_ == keys.capacity) {
      const size_t capacity = std::max<size_t>(64, 2 * keys.capacity);
      std::unique_ptr<uint64_t[]> grown(new uint64_t[capacity]);
      if (keyCount_ != 0) std::memcpy(grown.get(), keys.data.get(), keyCount_ * sizeof(uint64_t));
      keys.data = std::move(grown);
      keys.capacity = capacity;
    }
    keys.data[keyCount_++] = mark;
  }

  // Replaces the tape by one with room for the most entries the text can
  // make, keeping its first `size`; answers its room. Happens at most once
  // per text: a tape starts small (see Reader::read).
  size_t growTape(uint32_t size) {
    Document::Entries& tape = d_.tape_;
    std::unique_ptr<uint32_t[]> grown(new uint32_t[most_]);
    if (size != 0) std::memcpy(grown.get(), tape_, size * sizeof(uint32_t));
    tape.data = std::move(grown);
    tape.capacity = most_;
    tape_ = tape.data.get();
    return most_;
  }

  // Makes the string buffer hold at least `needed` bytes, keeping its first
  // `used`. It grows by doubling, and only the bytes in use are copied.
  void grow(size_t used, size_t needed) {
    Document::Bytes& strings = d_.strings_;
    if (needed <= strings.capacity) return;
    const size_t capacity = std::max(needed, 2 * strings.capacity);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (used != 0) std::memcpy(grown.get(), strings.data.get(), used);
    strings.data = std::move(grown);
    strings.capacity = capacity;
  }

  // A member's key at p, then its colon, as the entry at tape position `at`;
  // answers where its value starts, or nullptr. A later duplicate of a key
  // takes the first one's place (see the tape's moved and dead keys).
  const char* key(const char* p, uint32_t at, Open& object) {
    if (p == end_ || *p != '"') return nullptr;
    p = string(p, at);
    if (!p) return nullptr;
    if (object.members < kIndexThreshold) {
      // The keys of the open objects' first members, each object's together
      // (a nested object's are taken off when it closes): the live keys of
      // this object so far, in order, to compare this one with.
      d_.tape_.size = at + 1;  // the tape so far, for the readers below
      const std::string_view text = lastString_;
      const uint64_t mark = keyMark(text, at);
      const uint64_t* const marks = d_.keys_.data.get();
      uint32_t existing = 0;
      for (uint32_t k = object.keys; k < keyCount_; ++k) {
        if ((marks[k] ^ mark) >> 32 == 0 && Tape::keyEquals(d_, static_cast<uint32_t>(marks[k]), text)) {
          existing = static_cast<uint32_t>(marks[k]);
          break;
        }
      }
      if (existing != 0) {
        const uint32_t tag = tagOf(tape_[at]);
        tape_[at] = entry(tag == kRawString ? kDeadRawKey : kDeadDecodedKey, payloadOf(tape_[at]));
        tape_[existing] = entry(kMovedKey, at);
      } else {
        pushKey(mark);
      }
    }
    ++object.members;
    p = skipSpace(p);
    if (p == end_ || *p != ':') return nullptr;
    return skipSpace(p + 1);
  }

  const char* const begin_;
  const char* const end_;
  Document& d_;
  uint32_t* tape_;     // d_.tape_'s entries
  const size_t most_;  // the most entries the text can make
  std::string_view lastString_;  // the text of the string read last
  uint32_t keyCount_ = 0;        // how many keys there are to compare (see key())
};

Reader::Reader() = default;
Reader::~Reader() = default;

bool Reader::read(std::string_view text, Document& document) {
  document.text_ = text;
  document.tape_.size = 0;
  document.strings_.size = 0;
  // A large document's string buffer goes back to the system rather than
  // staying as large as the largest document read so far.
  if (document.strings_.capacity > (size_t{1} << 20)) document.strings_ = Document::Bytes();
  if (text.size() > kMaxText || !simdjson::validate_utf8(text.data(), text.size())) return false;
  // Every entry stands for at least two bytes of the text read so far (a
  // value and what follows it, a container's brackets, a key's quotes),
  // except the last value and the containers still open (at most as many as
  // the deepest nesting): the tape never needs more, whether the text turns
  // out to be JSON or not. A large text's tape starts with room for the
  // first kFirstEntries only and takes its full room once it has filled
  // that: a text of few entries (a long prompt is one string) then never
  // holds a tape of millions, whose first touched page would be a huge one.
  // The storage is not initialised, and the pages it does not use are never
  // touched.
  const size_t most = text.size() / 2 + kMaxDepth + 2;
  const size_t first = std::min(most, kFirstEntries);
  Document::Entries& tape = document.tape_;
  if (tape.capacity < first || tape.capacity > std::max<size_t>(4 * most, size_t{1} << 16)) {
    // The old tape goes first, so that the two are never held at once; the
    // capacity goes with it, so that a failed allocation leaves a document
    // with no tape rather than one whose capacity names a tape it lacks.
    tape.data.reset();
    tape.capacity = 0;
    tape.data.reset(new uint32_t[first]);
    tape.capacity = first;
  }
  const bool valid = Parser(text, document, most).run();
  if (!valid) {
    tape.size = 0;
    document.strings_.size = 0;
  }
  return valid;
}

std::optional<Value> Reader::parse(std::string_view text) {
  if (!read(text, scratch_)) return std::nullopt;
  Value value = scratch_.root().toValue();
  scratch_.text_ = {};
  return value;
}

Value parse(std::string_view text) {
  thread_local Reader reader;
  std::optional<Value> v = reader.parse(text);
  if (!v) throw JsonError("the text is not valid JSON");
  return std::move(*v);
}

namespace {

// A key's hash: eight bytes at a time, each word mixed by a multiply. Only
// keys of equal hashes are compared, and keys that share a hash without
// being equal are put in order by their bytes, so any spread will do.
uint32_t keyHash(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15;
  uint64_t h = key.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  uint64_t last = 0;
  std::memcpy(&last, key.data() + i, key.size() - i);
  h = (h ^ last) * kMul;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

}  // namespace

// Finds the duplicate keys of a large object the first time its members are
// read: of each key, the first one's place takes the last one's value, and
// the others are passed over from then on. The members are sorted by their
// keys' hashes and tape positions, 8 bytes each; keys that share a hash are
// compared with the first of them, and when they are not all equal (rarely,
// or because they were made to collide) they are sorted by their bytes.
// Either way the cost is a sort and a pass, whatever the keys.
// This writes to the tape of a document that its readers hold as const: a
// document is read by one thread at a time.
void Tape::settleLarge(const Document& d, uint32_t at) {
  uint32_t* const tape = d.tape_.data.get();
  const uint32_t stop = payloadOf(tape[at]);
  std::vector<uint64_t> keys;
  keys.reserve((stop - at) / 2);
  for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
    keys.push_back(uint64_t{keyHash(string(d, m))} << 32 | m);
  }
  // By hash only (the positions of one hash are put in order below, where
  // there are several): four bytes to sort by rather than eight.
  if (!std::is_sorted(keys.begin(), keys.end())) {
    sortByNumber(keys.data(), keys.size(), [](uint64_t pair) { return pair >> 32; }, 24);
  }
  // Marks the members of one key, in document order: the first one's place
  // takes the last one's value, the others are passed over. (A first key
  // that already stands for duplicates among the object's first members
  // points at a dead one, which stays passed over.)
  const auto position = [](uint64_t pair) { return static_cast<uint32_t>(pair); };
  const auto mark = [&](const uint64_t* pairs, size_t n) {
    for (size_t k = 1; k < n; ++k) {
      const uint32_t other = position(pairs[k]);
      tape[other] = entry(isRaw(tape[other]) ? kDeadRawKey : kDeadDecodedKey, payloadOf(tape[other]));
    }
    if (n > 1) tape[position(pairs[0])] = entry(kMovedKey, position(pairs[n - 1]));
  };
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
    uint64_t* const group = keys.data() + i;
    const size_t n = j - i;
    i = j;
    if (n == 1) continue;
    if (!std::is_sorted(group, group + n)) std::sort(group, group + n);  // in document order
    const std::string_view key = string(d, position(group[0]));
    if (std::all_of(group + 1, group + n, [&](uint64_t pair) { return keyEquals(d, position(pair), key); })) {
      mark(group, n);
    } else {
      std::sort(group, group + n, [&](uint64_t x, uint64_t y) {
        const int order = string(d, position(x)).compare(string(d, position(y)));
        return order != 0 ? order < 0 : x < y;
      });
      for (size_t r = 0; r < n;) {
        const std::string_view same = string(d, position(group[r]));
        size_t e = r + 1;
        while (e < n && keyEquals(d, position(group[e]), same)) ++e;
        mark(group + r, e - r);
        r = e;
      }
    }
  }
  tape[at] = entry(kObject, stop);
}


}  // namespace tavix::json
