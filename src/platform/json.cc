#include "platform/json.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <functional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/errors.h"

namespace tavix::json {

// ---------------------------------------------------------------- Value

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::numberText(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

Value Value::number(double d) {
  if (!std::isfinite(d)) throw JsonError("a number that is not finite cannot be written as JSON");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  (void)ec;
  return numberText(std::string(buffer, end));
}

Value Value::number(int64_t i) { return numberText(std::to_string(i)); }

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array() { return array(Array()); }
Value Value::object() { return object(Object()); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::optional<double> Value::asDouble() const {
  if (!isNumber()) return std::nullopt;
  const std::string& text = numberText();
  // strtod rounds to the nearest double, gives infinity past the largest and
  // the nearest subnormal or zero below the smallest; the program keeps the
  // "C" locale, whose decimal point is '.'. (Not from_chars: some standard
  // libraries have it for integers only.)
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const Member& m : asObject()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const std::string* Value::findString(std::string_view key) const {
  const Value* v = find(key);
  return v && v->isString() ? &v->asString() : nullptr;
}

void Value::set(std::string key, Value value) {
  Object& members = asObject();
  for (Member& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
}

bool Value::erase(std::string_view key) {
  Object& members = asObject();
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

// ---------------------------------------------------------------- Reader

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hexadecimal digits at p, or -1.
int32_t hex4(const char* p) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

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

// Copies the bytes from `p` up to the next backslash (or `end`) to `out`
// when kWrite, and answers where the backslash is. With SSE2, sixteen bytes
// are stored at a time: the caller leaves 16 bytes of room past the end.
template <bool kWrite>
const char* copyToBackslash(const char* p, const char* end, char*& out) {
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kWrite) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
    if (mask != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      if constexpr (kWrite) out += at;
      return p + at;
    }
    p += 16;
    if constexpr (kWrite) out += 16;
  }
#endif
  while (p < end && *p != '\\') {
    if constexpr (kWrite) *out++ = *p;
    ++p;
  }
  return p;
}

// Checks the escapes of a string's text as it stands between its quotes and,
// when kWrite, writes the text they stand for at `out` (room for raw.size()
// + 16 bytes) and moves `out` past it. (The reader's first pass has already
// refused unescaped control characters, invalid UTF-8 and unclosed strings.)
template <bool kWrite>
bool unescapeInto(std::string_view raw, char*& out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  for (;;) {
    p = copyToBackslash<kWrite>(p, end, out);
    if (p == end) return true;
    if (end - p < 2) return false;
    char decoded;
    switch (p[1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        if (end - p < 6) return false;
        const int32_t unit = hex4(p + 2);
        if (unit < 0) return false;
        p += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low surrogate.
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          const int32_t low = hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          p += 6;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return false;  // a lone low surrogate
        }
        // An escape of six bytes (twelve for a pair) never decodes to more.
        if constexpr (kWrite) out = putUtf8(cp, out);
        continue;
      }
      default:
        return false;
    }
    if constexpr (kWrite) *out++ = decoded;
    p += 2;
  }
}

// The tape. Each entry is four bytes: a tag in the low four bits and a
// payload above it. Values follow one another in document order; an object's
// members are a key entry followed by the value's entries.
//   null, false, true   no payload
//   number              the offset of its first byte in the text
//   raw string          the offset of its first byte after the quote; it
//                       ends at the next quote (it holds no backslash)
//   decoded string      the offset in the string buffer of a four-byte
//                       length followed by the decoded bytes
//   array, object       the tape position just past its last entry
//   dead raw/decoded    a key of a later duplicate: the member is skipped
//   moved               in place of a key that has later duplicates: the tape
//                       position of the last one's key, whose value counts
enum Tag : uint32_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kRawString,
  kDecodedString,
  kArray,
  kObject,
  kDeadRawKey,
  kDeadDecodedKey,
  kMovedKey,
};
constexpr uint32_t tagOf(uint32_t entry) { return entry & 15; }
constexpr uint32_t payloadOf(uint32_t entry) { return entry >> 4; }
constexpr uint32_t entry(Tag tag, size_t payload) { return static_cast<uint32_t>(tag) | static_cast<uint32_t>(payload << 4); }
// Texts are below 128 MiB, so that every offset, the string buffer's among
// them (at most 5/4 of the text), fits a payload.
constexpr size_t kMaxText = (size_t{1} << 27) - 1;
constexpr int kMaxDepth = 1024;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

// The tape's readers, shared by Node and its iterators.
struct Tape {
  static uint32_t end(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_[at];
    const uint32_t tag = tagOf(e);
    return tag == kArray || tag == kObject ? payloadOf(e) : at + 1;
  }

  // The text of a string or key entry.
  static std::string_view string(const Document& d, uint32_t at) {
    uint32_t e = d.tape_[at];
    if (tagOf(e) == kMovedKey) e = d.tape_[payloadOf(e)];
    const uint32_t tag = tagOf(e);
    const size_t offset = payloadOf(e);
    if (tag == kRawString || tag == kDeadRawKey) {
      const char* begin = d.text_.data() + offset;
      const void* quote = std::memchr(begin, '"', d.text_.size() - offset);
      return std::string_view(begin, static_cast<size_t>(static_cast<const char*>(quote) - begin));
    }
    uint32_t length;
    std::memcpy(&length, d.strings_.data() + offset, sizeof length);
    return std::string_view(d.strings_.data() + offset + sizeof length, length);
  }

  // Whether the key entry at `at` reads as `key`, without finding the end of
  // a raw key first: most keys differ from `key` in their first bytes.
  static bool keyEquals(const Document& d, uint32_t at, std::string_view key) {
    uint32_t e = d.tape_[at];
    if (tagOf(e) == kMovedKey) e = d.tape_[payloadOf(e)];
    const uint32_t tag = tagOf(e);
    const size_t offset = payloadOf(e);
    if (tag == kRawString || tag == kDeadRawKey) {
      const std::string_view text = d.text_;
      return offset + key.size() < text.size() && text[offset + key.size()] == '"' &&
             std::memcmp(text.data() + offset, key.data(), key.size()) == 0 &&
             std::memchr(text.data() + offset, '"', key.size()) == nullptr;
    }
    uint32_t length;
    std::memcpy(&length, d.strings_.data() + offset, sizeof length);
    return length == key.size() && std::memcmp(d.strings_.data() + offset + sizeof length, key.data(), key.size()) == 0;
  }

  static void write(const Document& d, uint32_t at, std::string& out, const WriteOptions& options);
  static void write(Node node, std::string& out, const WriteOptions& options) {
    write(*node.document_, node.at_, out, options);
  }

  static bool dead(const Document& d, uint32_t at) {
    const uint32_t tag = tagOf(d.tape_[at]);
    return tag == kDeadRawKey || tag == kDeadDecodedKey;
  }

  // The position of the member's live key (a moved key's last duplicate).
  static uint32_t liveKey(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_[at];
    return tagOf(e) == kMovedKey ? payloadOf(e) : at;
  }

  // The member after the one whose key is at `at`, dead ones passed over.
  static uint32_t nextMember(const Document& d, uint32_t at, uint32_t end) {
    at = Tape::end(d, at + 1);
    while (at < end && dead(d, at)) at = Tape::end(d, at + 1);
    return at;
  }
  static uint32_t firstMember(const Document& d, uint32_t at, uint32_t end) {
    while (at < end && dead(d, at)) at = Tape::end(d, at + 1);
    return at;
  }
};

// ---------------------------------------------------------------- Node

Node::Kind Node::kind() const {
  switch (tagOf(document_->tape_[at_])) {
    case kNull: return Kind::Null;
    case kFalse:
    case kTrue: return Kind::Bool;
    case kNumber: return Kind::Number;
    case kArray: return Kind::Array;
    case kObject: return Kind::Object;
    default: return Kind::String;
  }
}

uint32_t Node::end() const { return Tape::end(*document_, at_); }

bool Node::asBool() const { return tagOf(document_->tape_[at_]) == kTrue; }

std::string_view Node::numberText() const {
  const uint32_t e = document_->tape_[at_];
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
  const uint32_t stop = end();
  for (uint32_t m = Tape::firstMember(*document_, at_ + 1, stop); m < stop; m = Tape::nextMember(*document_, m, stop)) {
    if (Tape::keyEquals(*document_, m, key)) return Node(document_, Tape::liveKey(*document_, m) + 1);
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

}  // namespace

// An index of an open object's keys, so that duplicates are found in
// constant time in very large objects: open addressing over the keys' tape
// positions (four bytes a slot, at most half full).
class KeyIndex {
 public:
  bool empty() const { return slots_.empty(); }
  void clear() {
    if (slots_.empty()) return;
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

  // The position of the live key equal to `key`, or 0 (no key is at 0).
  uint32_t find(const Document& d, std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = slots_[slot];
      if (at == 0 || Tape::keyEquals(d, at, key)) return at;
    }
  }

  void add(const Document& d, uint32_t at, std::string_view key) {
    if (2 * (count_ + 1) > slots_.size()) grow(d);
    place(at, key);
  }

  // Indexes the members of the object at `object` that lie before `stop`.
  void build(const Document& d, uint32_t object, uint32_t stop) {
    slots_.assign(64, 0);
    count_ = 0;
    for (uint32_t m = Tape::firstMember(d, object + 1, stop); m < stop; m = Tape::nextMember(d, m, stop)) {
      add(d, m, Tape::string(d, m));
    }
  }

 private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>()(key); }
  void place(uint32_t at, std::string_view key) {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash(key) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = at;
    ++count_;
  }
  void grow(const Document& d) {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
    count_ = 0;
    for (uint32_t at : old) {
      if (at != 0) place(at, Tape::string(d, at));
    }
  }
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

namespace {

// Objects with more members than this get a key index while they are read.
constexpr uint32_t kIndexThreshold = 16;

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Document& d, std::vector<KeyIndex>& indexes)
      : s_(text.data()), n_(text.size()), d_(d), tape_(d.tape_), indexes_(indexes) {}

  bool run() {
    Open stack[kMaxDepth];
    int depth = 0;
    skipSpace();
    for (;;) {
      // A value.
      if (i_ >= n_) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        const bool object = c == '{';
        stack[depth++] = Open{static_cast<uint32_t>(tape_.size()), 0, object};
        tape_.push_back(entry(object ? kObject : kArray, 0));
        ++i_;
        skipSpace();
        if (i_ < n_ && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          close(stack[--depth]);
        } else if (object) {
          if (!key(stack[depth - 1].at, stack[depth - 1].members, depth)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar(c)) {
        return false;
      }
      // After a value: a separator, the end of its container, or the end.
      for (;;) {
        skipSpace();
        if (depth == 0) return i_ == n_;
        if (i_ >= n_) return false;
        Open& top = stack[depth - 1];
        const char next = s_[i_];
        if (next == ',') {
          ++i_;
          skipSpace();
          if (top.object && !key(top.at, top.members, depth)) return false;
          break;
        }
        if (next != (top.object ? '}' : ']')) return false;
        ++i_;
        if (top.object && static_cast<size_t>(depth) <= indexes_.size()) indexes_[depth - 1].clear();
        close(top);
        --depth;
      }
    }
  }

 private:
  void skipSpace() {
    while (i_ < n_ && isSpace(s_[i_])) ++i_;
  }

  struct Open {
    uint32_t at;
    uint32_t members;  // objects: how many live members so far
    bool object;
  };

  void close(const Open& open) {
    tape_[open.at] = entry(open.object ? kObject : kArray, tape_.size());
  }

  bool literal(const char* word, size_t length, Tag tag) {
    if (n_ - i_ < length || std::memcmp(s_ + i_, word, length) != 0) return false;
    i_ += length;
    tape_.push_back(entry(tag, 0));
    return true;
  }

  bool scalar(char c) {
    switch (c) {
      case '"': return string();
      case 't': return literal("true", 4, kTrue);
      case 'f': return literal("false", 5, kFalse);
      case 'n': return literal("null", 4, kNull);
      default: return number();
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const size_t begin = i_;
    size_t j = i_;
    if (j < n_ && s_[j] == '-') ++j;
    if (j >= n_ || !isDigit(s_[j])) return false;
    if (s_[j] == '0') {
      ++j;
    } else {
      while (j < n_ && isDigit(s_[j])) ++j;
    }
    if (j < n_ && s_[j] == '.') {
      ++j;
      if (j >= n_ || !isDigit(s_[j])) return false;
      while (j < n_ && isDigit(s_[j])) ++j;
    }
    if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < n_ && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j >= n_ || !isDigit(s_[j])) return false;
      while (j < n_ && isDigit(s_[j])) ++j;
    }
    tape_.push_back(entry(kNumber, begin));
    i_ = j;
    return true;
  }

  // The position of the next quote, backslash or control character from j
  // on, or n_.
  size_t special(size_t j) const {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    while (n_ - j >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + j));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(block, control), block));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return j + static_cast<unsigned>(__builtin_ctz(mask));
      j += 16;
    }
#endif
    while (j < n_) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20) return j;
      ++j;
    }
    return n_;
  }

  // A string at i_ (its opening quote), as a raw or decoded string entry.
  bool string() {
    const size_t begin = i_ + 1;
    size_t j = special(begin);
    bool escaped = false;
    for (;;) {
      if (j >= n_) return false;
      const char c = s_[j];
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      escaped = true;
      // The escaped byte is passed over; unescaping checks the escape.
      if (n_ - j < 2 || static_cast<unsigned char>(s_[j + 1]) < 0x20) return false;
      j = special(j + 2);
    }
    i_ = j + 1;
    if (!escaped) {
      tape_.push_back(entry(kRawString, begin));
      lastString_ = std::string_view(s_ + begin, j - begin);
      return true;
    }
    std::string& strings = d_.strings_;
    const size_t at = strings.size();
    const std::string_view raw(s_ + begin, j - begin);
    strings.resize(at + 4 + raw.size() + 16);
    char* out = strings.data() + at + 4;
    if (!unescapeInto<true>(raw, out)) return false;
    const uint32_t length = static_cast<uint32_t>(out - (strings.data() + at + 4));
    std::memcpy(strings.data() + at, &length, sizeof length);
    strings.resize(at + 4 + length);
    tape_.push_back(entry(kDecodedString, at));
    lastString_ = std::string_view(strings.data() + at + 4, length);
    return true;
  }

  // A member's key at i_, then its colon; a later duplicate of a key takes
  // the first one's place (see the tape's moved and dead keys).
  bool key(uint32_t object, uint32_t& members, int depth) {
    if (i_ >= n_ || s_[i_] != '"') return false;
    const uint32_t at = static_cast<uint32_t>(tape_.size());
    if (!string()) return false;
    const std::string_view text = lastString_;
    uint32_t existing = 0;
    if (members < kIndexThreshold) {
      const uint32_t stop = at;
      for (uint32_t m = Tape::firstMember(d_, object + 1, stop); m < stop; m = Tape::nextMember(d_, m, stop)) {
        if (Tape::keyEquals(d_, m, text)) {
          existing = m;
          break;
        }
      }
    } else {
      if (indexes_.size() < static_cast<size_t>(depth)) indexes_.resize(static_cast<size_t>(depth));
      KeyIndex& index = indexes_[depth - 1];
      // Built once the object has this many members, from its members so far.
      if (index.empty()) index.build(d_, object, at);
      existing = index.find(d_, text);
      if (existing == 0) index.add(d_, at, text);
    }
    if (existing != 0) {
      const uint32_t tag = tagOf(tape_[at]);
      tape_[at] = entry(tag == kRawString ? kDeadRawKey : kDeadDecodedKey, payloadOf(tape_[at]));
      tape_[existing] = entry(kMovedKey, at);
    } else {
      ++members;
    }
    skipSpace();
    if (i_ >= n_ || s_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  Document& d_;
  std::vector<uint32_t>& tape_;
  std::vector<KeyIndex>& indexes_;
  std::string_view lastString_;  // the text of the string read last
};

Reader::Reader() = default;
Reader::~Reader() = default;

bool Reader::read(std::string_view text, Document& document) {
  document.text_ = text;
  document.tape_.clear();
  document.strings_.clear();
  // A large document's buffers go back to the system rather than staying
  // as large as the largest document read so far.
  constexpr size_t kLarge = size_t{1} << 18;
  if (document.tape_.capacity() > kLarge) std::vector<uint32_t>().swap(document.tape_);
  if (document.strings_.capacity() > 4 * kLarge) std::string().swap(document.strings_);
  for (KeyIndex& index : indexes_) index.clear();
  bool valid = text.size() <= kMaxText && simdjson::validate_utf8(text.data(), text.size());
  if (valid) {
    // Every entry stands for at least two bytes of text (a value and what
    // follows it, a container's brackets, a key's quotes), but the last: the
    // tape never grows past this, and the pages it does not use are never
    // touched.
    document.tape_.reserve(text.size() / 2 + 2);
    valid = Parser(text, document, indexes_).run();
  }
  if (!valid) {
    document.tape_.clear();
    document.strings_.clear();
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

// ---------------------------------------------------------------- Writer

namespace {

// The escape of each byte that needs one ("\u00XX" for control characters
// without a short form), empty for bytes copied as they are. "/" is listed,
// but escaped only when the caller asks.
struct EscapeTable {
  char text[256][7];
  constexpr EscapeTable() : text() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      const char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], '\0'};
      for (int i = 0; i < 7; ++i) text[c][i] = u[i];
    }
    const char shortForms[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'\b', 'b'},
                                  {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& form : shortForms) {
      char* entry = text[static_cast<unsigned char>(form[0])];
      entry[0] = '\\';
      entry[1] = form[1];
      for (int i = 2; i < 7; ++i) entry[i] = '\0';
    }
  }
  bool needed(unsigned char c, bool escapeSlash) const { return text[c][0] != '\0' && (c != '/' || escapeSlash); }
};
constexpr EscapeTable kEscape;

void writeEscaped(std::string_view text, std::string& out, bool escapeSlash) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for the text as it is plus slack for the block stores; escapes
  // make more room when they need it.
  const size_t start = out.size();
  out.resize(start + text.size() + 32);
  char* base = out.data();
  char* dst = base + start;
  char* limit = base + out.size();
  auto makeRoom = [&](size_t bytes) {
    if (static_cast<size_t>(limit - dst) >= bytes) return;
    const size_t used = static_cast<size_t>(dst - base);
    out.resize(std::max(out.size() * 2, used + bytes + static_cast<size_t>(end - p) + 32));
    base = out.data();
    dst = base + used;
    limit = base + out.size();
  };
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Without slash escaping this comparison repeats the quote's.
  const __m128i slash = _mm_set1_epi8(escapeSlash ? '/' : '"');
  const __m128i control = _mm_set1_epi8(0x1F);
  // One bit for each byte of the block that needs an escape.
  auto special = [&](__m128i block) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, slash), _mm_cmpeq_epi8(_mm_max_epu8(block, control), control)))));
  };
#endif
  while (p < end) {
#ifdef __SSE2__
    // Sixteen bytes at a time are stored as they are, up to the first byte
    // that needs an escape.
    bool escapeFound = false;
    while (end - p >= 16) {
      makeRoom(16);
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
      const unsigned mask = special(block);
      if (mask == 0) {
        p += 16;
        dst += 16;
        continue;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      p += at;
      dst += at;
      escapeFound = true;
      break;
    }
    if (!escapeFound) {
      // Fewer than sixteen bytes are left: they are one block too, read from
      // a copy padded with a byte that needs no escape.
      const size_t left = static_cast<size_t>(end - p);
      if (left == 0) break;
      makeRoom(16);
      alignas(16) char tail[16];
      std::memset(tail, 'a', sizeof tail);
      std::memcpy(tail, p, left);
      const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
      const unsigned mask = special(block);
      if (mask == 0) {
        p = end;
        dst += left;
        break;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      p += at;
      dst += at;
    }
#else
    makeRoom(static_cast<size_t>(end - p));
    while (p < end && !kEscape.needed(static_cast<unsigned char>(*p), escapeSlash)) *dst++ = *p++;
    if (p == end) break;
#endif
    makeRoom(6);
    const char* escape = kEscape.text[static_cast<unsigned char>(*p)];
    dst[0] = escape[0];
    dst[1] = escape[1];
    if (escape[2] == '\0') {
      dst += 2;
    } else {
      std::memcpy(dst + 2, escape + 2, 4);
      dst += 6;
    }
    ++p;
  }
  out.resize(static_cast<size_t>(dst - base));
}

void writeValue(const Value& v, std::string& out, const WriteOptions& options) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Number: out += v.numberText(); return;
    case Value::Kind::String: writeString(v.asString(), out, options.escapeSlash); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.asArray()) {
        if (!first) out += ',';
        first = false;
        writeValue(item, out, options);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      const Object& members = v.asObject();
      out += '{';
      auto member = [&](const Member& m, bool first) {
        if (!first) out += ',';
        writeString(m.key, out, options.escapeSlash);
        out += ':';
        writeValue(m.value, out, options);
      };
      if (options.sortKeys && members.size() > 1) {
        // Each key's first eight bytes, as a big-endian number, order most
        // pairs without a byte comparison of the keys; equal prefixes fall
        // back to it. The order is the keys' byte order either way.
        struct Sorted {
          uint64_t prefix;
          const Member* member;
        };
        std::vector<Sorted> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) {
          uint64_t prefix = 0;
          const size_t n = std::min<size_t>(m.key.size(), 8);
          for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<unsigned char>(m.key[i])} << (56 - 8 * i);
          sorted.push_back({prefix, &m});
        }
        std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
          if (a.prefix != b.prefix) return a.prefix < b.prefix;
          return a.member->key < b.member->key;
        });
        for (size_t i = 0; i < sorted.size(); ++i) member(*sorted[i].member, i == 0);
      } else {
        for (size_t i = 0; i < members.size(); ++i) member(members[i], i == 0);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void writeString(std::string_view text, std::string& out, bool escapeSlash) {
  out += '"';
  writeEscaped(text, out, escapeSlash);
  out += '"';
}

// Writes the value at `at` straight from the tape.
void Tape::write(const Document& d, uint32_t at, std::string& out, const WriteOptions& options) {
  const uint32_t e = d.tape_[at];
  switch (tagOf(e)) {
    case kNull: out += "null"; return;
    case kFalse: out += "false"; return;
    case kTrue: out += "true"; return;
    case kNumber: {
      const std::string_view text = d.text_;
      const size_t begin = payloadOf(e);
      size_t i = begin + 1;
      while (i < text.size() && isNumberByte(text[i])) ++i;
      out.append(text.data() + begin, i - begin);
      return;
    }
    case kRawString:
    case kDeadRawKey: {
      // A raw string holds no quote, backslash or control character: only a
      // "/" may need an escape.
      const std::string_view text = string(d, at);
      if (options.escapeSlash && text.find('/') != std::string_view::npos) {
        writeString(text, out, true);
        return;
      }
      const size_t size = out.size();
      out.resize(size + text.size() + 2);
      char* p = out.data() + size;
      *p = '"';
      std::memcpy(p + 1, text.data(), text.size());
      p[text.size() + 1] = '"';
      return;
    }
    case kDecodedString:
    case kDeadDecodedKey: writeString(string(d, at), out, options.escapeSlash); return;
    case kArray: {
      out += '[';
      const uint32_t stop = payloadOf(e);
      for (uint32_t i = at + 1; i < stop; i = end(d, i)) {
        if (i != at + 1) out += ',';
        write(d, i, out, options);
      }
      out += ']';
      return;
    }
    case kObject: {
      out += '{';
      const uint32_t stop = payloadOf(e);
      if (options.sortKeys) {
        // Each key's first eight bytes, as a big-endian number, order most
        // pairs without a byte comparison of the keys; equal prefixes fall
        // back to it. The order is the keys' byte order either way.
        // 24 bytes a member: a million members sort in 24 MB.
        struct Sorted {
          uint64_t prefix;
          const char* key;
          uint32_t length;
          uint32_t value;  // the tape position of the member's value
          std::string_view text() const { return std::string_view(key, length); }
        };
        std::vector<Sorted> sorted;
        for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
          const std::string_view key = string(d, m);
          uint64_t prefix = 0;
          const size_t n = std::min<size_t>(key.size(), 8);
          for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
          sorted.push_back({prefix, key.data(), static_cast<uint32_t>(key.size()), liveKey(d, m) + 1});
        }
        std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
          if (a.prefix != b.prefix) return a.prefix < b.prefix;
          return a.text() < b.text();
        });
        for (size_t i = 0; i < sorted.size(); ++i) {
          if (i) out += ',';
          writeString(sorted[i].text(), out, options.escapeSlash);
          out += ':';
          write(d, sorted[i].value, out, options);
        }
      } else {
        bool first = true;
        for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
          if (!first) out += ',';
          first = false;
          const uint32_t key = liveKey(d, m);
          write(d, key, out, options);
          out += ':';
          write(d, key + 1, out, options);
        }
      }
      out += '}';
      return;
    }
    case kMovedKey: write(d, payloadOf(e), out, options); return;
  }
}

void write(const Value& value, std::string& out, WriteOptions options) { writeValue(value, out, options); }
void write(Node node, std::string& out, WriteOptions options) { Tape::write(node, out, options); }

std::string toString(Node node, WriteOptions options) {
  std::string out;
  write(node, out, options);
  return out;
}

std::string toString(const Value& value, WriteOptions options) {
  std::string out;
  write(value, out, options);
  return out;
}

}  // namespace tavix::json
