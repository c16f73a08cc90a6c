#include "platform/json.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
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
//   large object        an object of more than 16 members whose duplicate
//                       keys are not yet found: the first read of its
//                       members finds them and makes it an object (see
//                       Tape::settle); a write in key order needs no search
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
  kLargeObject,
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
// Whether any of the eight bytes of `word` is `byte`.
bool hasByte(uint64_t word, char byte) {
  for (int i = 0; i < 8; ++i) {
    if (static_cast<char>(word >> (8 * i)) == byte) return true;
  }
  return false;
}
bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

class Cursor;

// The tape's readers, shared by Node and its iterators.
struct Tape {
  static uint32_t end(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    const uint32_t tag = tagOf(e);
    return tag == kArray || tag == kObject || tag == kLargeObject ? payloadOf(e) : at + 1;
  }

  // The text of a string or key entry.
  static std::string_view string(const Document& d, uint32_t at) {
    uint32_t e = d.tape_.data[at];
    if (tagOf(e) == kMovedKey) e = d.tape_.data[payloadOf(e)];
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
    uint32_t e = d.tape_.data[at];
    if (tagOf(e) == kMovedKey) e = d.tape_.data[payloadOf(e)];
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

  static void write(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options);

  // A member of an object being written in key order.
  struct Sorted {
    uint64_t prefix;  // eight bytes of the key (see sortMembers)
    uint32_t key;     // the tape position of the member's live key, and the two flags below
    uint32_t value;   // the tape entry of the member's value
    static constexpr uint32_t kRaw = 1u << 31;      // the key is a raw string
    static constexpr uint32_t kFurther = 1u << 30;  // the prefix holds later bytes than the first
    uint32_t at() const { return key & ~(kRaw | kFurther); }
    // A raw key of fewer than eight bytes, which its prefix holds whole
    // (raw keys hold no NUL byte).
    bool shortRaw() const { return (key & (kRaw | kFurther)) == kRaw && (prefix & 0xFF) == 0; }
  };
  // The key's bytes [from, from + 8) as a big-endian number, zeros past its end.
  static uint64_t eightBytes(std::string_view key, size_t from) {
    if (from >= key.size()) return 0;
    uint64_t word = 0;
    const size_t n = std::min<size_t>(key.size() - from, 8);
    if (n == 8 && std::endian::native == std::endian::little) {
      std::memcpy(&word, key.data() + from, 8);
      return __builtin_bswap64(word);
    }
    for (size_t i = from; i < std::min(key.size(), from + 8); ++i) {
      word |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * (i - from));
    }
    return word;
  }
  // Puts records in their keys' byte order.
  static void sortMembers(const Document& d, Sorted* a, size_t n);
  static void sortMembers(const Document& d, Sorted* a, size_t n, size_t depth, int shift, Sorted* scratch);
  static void sortByPrefix(Sorted* a, size_t n, int shift, Sorted* scratch);
  // The members of the object at `at`, in document order, as records.
  static std::vector<Sorted> gather(const Document& d, uint32_t at);
  // Whether two records of a sorted run hold the same key: equal keys have
  // equal prefixes, and prefixes mostly differ.
  static bool sameKey(const Document& d, const Sorted& x, const Sorted& y) {
    return x.prefix == y.prefix && string(d, x.at()) == string(d, y.at());
  }
  static void settle(const Document& d, uint32_t at);
  // The entry of the key at `at`, or of the last duplicate a moved key stands for.
  static uint32_t liveEntry(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    return tagOf(e) == kMovedKey ? d.tape_.data[payloadOf(e)] : e;
  }
  // eightBytes(key, from) of the key at `at`, which has at least `from`
  // bytes, read without finding the key's end first: a raw key's closing
  // quote is found among the eight bytes read.
  static uint64_t keyBytes(const Document& d, uint32_t at, size_t from) {
    const uint32_t e = liveEntry(d, at);
    const uint32_t tag = tagOf(e);
    const size_t offset = payloadOf(e) + from;
    if ((tag != kRawString && tag != kDeadRawKey) || std::endian::native != std::endian::little ||
        offset + 8 > d.text_.size()) {
      return eightBytes(string(d, at), from);  // a decoded key knows its length
    }
    uint64_t word;
    std::memcpy(&word, d.text_.data() + offset, 8);
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    const uint64_t quotes = word ^ (kOnes * '"');
    const uint64_t found = (quotes - kOnes) & ~quotes & kHighs;  // the lowest set bit marks the first quote
    if (found != 0) {
      const int end = __builtin_ctzll(found) / 8;
      word &= end == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * end);
    }
    return __builtin_bswap64(word);
  }
  // The length of the key of a record whose prefix holds its bytes [depth,
  // depth + 8), when it ends within them, or depth + 9 when it goes on;
  // found without reading the key past them. Raw keys hold no NUL byte, so
  // the zero bytes that end a raw key's prefix are past its end.
  static size_t lengthWithin(const Document& d, const Sorted& s, size_t depth) {
    const uint32_t e = liveEntry(d, s.at());
    const uint32_t tag = tagOf(e);
    if (tag != kRawString && tag != kDeadRawKey) return std::min(string(d, s.at()).size(), depth + 9);
    if ((s.prefix & 0xFF) == 0) return depth + (s.prefix == 0 ? 0 : 8 - __builtin_ctzll(s.prefix) / 8);
    return d.text_[payloadOf(e) + depth + 8] == '"' ? depth + 8 : depth + 9;
  }
  static void writeText(std::string_view text, bool raw, Cursor& out, const WriteOptions& options);
  static void write(Node node, std::string& out, const WriteOptions& options);

  // Where the text of the key entry at `at` (not a moved one) starts.
  static const char* keyData(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    const uint32_t tag = tagOf(e);
    if (tag == kRawString || tag == kDeadRawKey) return d.text_.data() + payloadOf(e);
    return d.strings_.data() + payloadOf(e) + sizeof(uint32_t);
  }

  static bool dead(const Document& d, uint32_t at) {
    const uint32_t tag = tagOf(d.tape_.data[at]);
    return tag == kDeadRawKey || tag == kDeadDecodedKey;
  }

  // The position of the member's live key (a moved key's last duplicate).
  static uint32_t liveKey(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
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
  Tape::settle(*document_, at_);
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

// Objects with more members than this have their duplicate keys found when
// their members are first read, all at once (see Tape::settle), instead of
// each key against all before it as it is read.
constexpr uint32_t kIndexThreshold = 16;

// Sorts a few records by insertion: radix passes leave most buckets this small.
template <class T, class Less>
void insertionSort(T* a, size_t n, const Less& less) {
  for (size_t i = 1; i < n; ++i) {
    const T item = a[i];
    size_t j = i;
    for (; j > 0 && less(item, a[j - 1]); --j) a[j] = a[j - 1];
    a[j] = item;
  }
}

// Puts records in the order of one byte of a 64-bit key of theirs (the one
// at `shift`), in place, bucket by bucket; start[b] to start[b + 1] is then
// bucket b. False, with nothing moved, when all records share that byte.
template <class T, class Key>
bool partitionByByte(T* a, size_t n, int shift, const Key& key, size_t (&start)[257]) {
  size_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[(key(a[i]) >> shift) & 0xFF];
  if (count[(key(a[0]) >> shift) & 0xFF] == n) return false;
  size_t next[256];
  start[0] = 0;
  for (int b = 0; b < 256; ++b) {
    start[b + 1] = start[b] + count[b];
    next[b] = start[b];
  }
  for (int b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      const int home = static_cast<int>((key(a[next[b]]) >> shift) & 0xFF);
      if (home == b) {
        ++next[b];
      } else {
        // Each bucket fills from its front, many fronts at once: the next
        // records of this one are fetched before their turn.
        __builtin_prefetch(&a[std::min(next[home] + 8, n - 1)]);
        std::swap(a[next[b]], a[next[home]++]);
      }
    }
  }
  return true;
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Document& d)
      : begin_(text.data()), end_(text.data() + text.size()), d_(d), tape_(d.tape_.data.get()) {}

  // Reads the whole text into the tape; false when it is not one JSON value.
  // The tape has room for every entry the text can make (see Reader::read),
  // so entries are stored without a check.
  bool run() {
    Open stack[kMaxDepth];
    int depth = 0;
    const char* p = skipSpace(begin_);
    uint32_t size = 0;
    for (;;) {
      // A value.
      if (p == end_) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (depth == kMaxDepth) return false;
        const bool object = c == '{';
        stack[depth++] = Open{size, 0, object};
        tape_[size++] = entry(object ? kObject : kArray, 0);
        p = skipSpace(p + 1);
        if (p != end_ && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          tape_[size - 1] = entry(object ? kObject : kArray, size);
        } else if (object) {
          p = key(p, size, stack[depth - 1]);
          if (!p) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        p = string(p, size);
        if (!p) return false;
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
          }
          break;
        }
        if (next != (top.object ? '}' : ']')) return false;
        ++p;
        const Tag tag = !top.object ? kArray : top.members > kIndexThreshold ? kLargeObject : kObject;
        tape_[top.at] = entry(tag, size);
        --depth;
      }
    }
  }

 private:
  struct Open {
    uint32_t at;
    uint32_t members;  // objects: how many members so far
    bool object;
  };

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
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(block, control), block));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
#endif
    while (p != end_) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) return p;
      ++p;
    }
    return end_;
  }

  // The string at p (its opening quote) as a raw or decoded string entry;
  // answers the position after its closing quote, or nullptr.
  const char* string(const char* p, uint32_t& size) {
    const char* const begin = p + 1;
    const char* q = special(begin);
    bool escaped = false;
    for (;;) {
      if (q == end_) return nullptr;
      if (*q == '"') break;
      if (*q != '\\') return nullptr;  // a control character
      escaped = true;
      // The escaped byte is passed over; unescaping checks the escape.
      if (end_ - q < 2 || static_cast<unsigned char>(q[1]) < 0x20) return nullptr;
      q = special(q + 2);
    }
    if (!escaped) {
      tape_[size++] = entry(kRawString, static_cast<size_t>(begin - begin_));
      lastString_ = std::string_view(begin, static_cast<size_t>(q - begin));
      return q + 1;
    }
    std::string& strings = d_.strings_;
    const size_t at = strings.size();
    const std::string_view raw(begin, static_cast<size_t>(q - begin));
    strings.resize(at + 4 + raw.size() + 16);
    char* out = strings.data() + at + 4;
    if (!unescapeInto<true>(raw, out)) return nullptr;
    const uint32_t length = static_cast<uint32_t>(out - (strings.data() + at + 4));
    std::memcpy(strings.data() + at, &length, sizeof length);
    strings.resize(at + 4 + length);
    tape_[size++] = entry(kDecodedString, at);
    lastString_ = std::string_view(strings.data() + at + 4, length);
    return q + 1;
  }

  // A member's key at p, then its colon; answers where its value starts, or
  // nullptr. A later duplicate of a key takes the first one's place (see the
  // tape's moved and dead keys).
  const char* key(const char* p, uint32_t& size, Open& object) {
    if (p == end_ || *p != '"') return nullptr;
    const uint32_t at = size;
    p = string(p, size);
    if (!p) return nullptr;
    if (object.members < kIndexThreshold) {
      d_.tape_.size = size;  // the tape so far, for the readers below
      const std::string_view text = lastString_;
      uint32_t existing = 0;
      for (uint32_t m = Tape::firstMember(d_, object.at + 1, at); m < at; m = Tape::nextMember(d_, m, at)) {
        if (Tape::keyEquals(d_, m, text)) {
          existing = m;
          break;
        }
      }
      if (existing != 0) {
        const uint32_t tag = tagOf(tape_[at]);
        tape_[at] = entry(tag == kRawString ? kDeadRawKey : kDeadDecodedKey, payloadOf(tape_[at]));
        tape_[existing] = entry(kMovedKey, at);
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
  uint32_t* const tape_;
  std::string_view lastString_;  // the text of the string read last
};

Reader::Reader() = default;
Reader::~Reader() = default;

bool Reader::read(std::string_view text, Document& document) {
  document.text_ = text;
  document.tape_.size = 0;
  document.strings_.clear();
  // A large document's string buffer goes back to the system rather than
  // staying as large as the largest document read so far.
  if (document.strings_.capacity() > (size_t{1} << 20)) std::string().swap(document.strings_);
  if (text.size() > kMaxText || !simdjson::validate_utf8(text.data(), text.size())) return false;
  // Every entry stands for at least two bytes of the text read so far (a
  // value and what follows it, a container's brackets, a key's quotes),
  // except the last value and the containers still open (at most as many as
  // the deepest nesting): the tape never needs more, whether the text turns
  // out to be JSON or not. Its storage is not initialised, and the pages it
  // does not use are never touched.
  const size_t most = text.size() / 2 + kMaxDepth + 2;
  Document::Entries& tape = document.tape_;
  if (tape.capacity < most || tape.capacity > std::max<size_t>(4 * most, size_t{1} << 16)) {
    // The old tape goes first, so that the two are never held at once; the
    // capacity goes with it, so that a failed allocation leaves a document
    // with no tape rather than one whose capacity names a tape it lacks.
    tape.data.reset();
    tape.capacity = 0;
    tape.data.reset(new uint32_t[most]);
    tape.capacity = most;
  }
  const bool valid = Parser(text, document).run();
  if (!valid) {
    tape.size = 0;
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

// The end of a string being written, with room ahead: bytes are stored
// through a pointer, and the string is cut to what was written at the end.
class Cursor {
 public:
  explicit Cursor(std::string& out) : out_(out) { acquire(64); }
  ~Cursor() { out_.resize(used()); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Room for `bytes` more.
  void ensure(size_t bytes) {
    if (static_cast<size_t>(limit_ - p_) < bytes) acquire(bytes);
  }
  void put(char c) { *p_++ = c; }
  void put(const char* text, size_t size) {
    std::memcpy(p_, text, size);
    p_ += size;
  }
  // The string itself, for a writer that appends to it.
  std::string& release() {
    out_.resize(used());
    base_ = p_ = limit_ = nullptr;
    return out_;
  }

 private:
  size_t used() const { return base_ ? static_cast<size_t>(p_ - base_) : out_.size(); }
  // Grows the string by at least what it holds (so that growing stays
  // linear), never to the whole of a large capacity reserved ahead: the
  // bytes it grows by are written (zeros) before they are used.
  void acquire(size_t bytes) {
    const size_t used = this->used();
    size_t size = used + std::max(bytes + 64, std::min<size_t>(used, size_t{1} << 20));
    // Within the capacity there is, the string does not move.
    if (size > out_.capacity() && used + bytes <= out_.capacity()) size = out_.capacity();
    out_.resize(size);
    base_ = out_.data();
    p_ = base_ + used;
    limit_ = base_ + out_.size();
  }
  std::string& out_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* limit_ = nullptr;
};

void Tape::write(Node node, std::string& out, const WriteOptions& options) {
  Cursor cursor(out);
  write(*node.document_, node.at_, cursor, options);
}

std::vector<Tape::Sorted> Tape::gather(const Document& d, uint32_t at) {
  const uint32_t stop = end(d, at);
  // A member takes at least two tape entries: the room reserved is never
  // outgrown, and what is not used is never touched.
  std::vector<Sorted> sorted;
  sorted.reserve((stop - at) / 2);
  for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
    const uint32_t key = liveKey(d, m);
    const uint32_t tag = tagOf(d.tape_.data[key]);
    const bool raw = tag == kRawString || tag == kDeadRawKey;
    sorted.push_back({keyBytes(d, key, 0), key | (raw ? Sorted::kRaw : 0u), d.tape_.data[key + 1]});
  }
  return sorted;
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

// Sorts (hash << 32 | tape position) pairs: by hash, a byte at a time, most
// significant first and in place, then by position.
void sortKeyPairs(uint64_t* a, size_t n, int shift) {
  const auto identity = [](uint64_t v) { return v; };
  for (;;) {
    if (n <= 24) {
      insertionSort(a, n, std::less<uint64_t>());
      return;
    }
    if (shift < 32) {
      if (!std::is_sorted(a, a + n)) std::sort(a, a + n);
      return;
    }
    size_t start[257];
    if (partitionByByte(a, n, shift, identity, start)) {
      for (int b = 0; b < 256; ++b) {
        if (start[b + 1] - start[b] > 1) sortKeyPairs(a + start[b], start[b + 1] - start[b], shift - 8);
      }
      return;
    }
    shift -= 8;  // a byte all share orders nothing
  }
}

}  // namespace

// Finds the duplicate keys of a large object the first time its members are
// read: of each key, the first one's place takes the last one's value, and
// the others are passed over from then on. The members are sorted by their
// keys' hashes, 8 bytes each; keys that share a hash are compared with the
// first of them, and when they are not all equal (rarely, or because they
// were made to collide) they are put in order by their bytes. Either way the
// cost is a few passes, whatever the keys.
// This writes to the tape of a document that its readers hold as const: a
// document is read by one thread at a time.
void Tape::settle(const Document& d, uint32_t at) {
  uint32_t* const tape = d.tape_.data.get();
  if (tagOf(tape[at]) != kLargeObject) return;
  const uint32_t stop = payloadOf(tape[at]);
  std::vector<uint64_t> keys;
  keys.reserve((stop - at) / 2);
  for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
    keys.push_back(uint64_t{keyHash(string(d, m))} << 32 | m);
  }
  sortKeyPairs(keys.data(), keys.size(), 56);
  // Marks the member at `other` as a duplicate of the one at `first`, whose
  // value becomes the one at `last`. (A first key that already stands for
  // duplicates among the first members points at a dead one, which stays
  // passed over.)
  const auto mark = [&](uint32_t first, uint32_t last, uint32_t other) {
    if (other == first) return;
    const uint32_t tag = tagOf(tape[other]);
    tape[other] = entry(tag == kRawString ? kDeadRawKey : kDeadDecodedKey, payloadOf(tape[other]));
    tape[first] = entry(kMovedKey, last);
  };
  const auto position = [](uint64_t pair) { return static_cast<uint32_t>(pair); };
  std::vector<Sorted> group;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && (keys[j] >> 32) == (keys[i] >> 32)) ++j;
    if (j - i > 1) {
      const std::string_view key = string(d, position(keys[i]));
      size_t same = i + 1;
      while (same < j && keyEquals(d, position(keys[same]), key)) ++same;
      if (same == j) {
        for (size_t k = i + 1; k < j; ++k) mark(position(keys[i]), position(keys[j - 1]), position(keys[k]));
      } else {
        group.clear();
        for (size_t k = i; k < j; ++k) {
          const uint32_t m = position(keys[k]);
          const uint32_t tag = tagOf(liveEntry(d, m));
          group.push_back({keyBytes(d, m, 0), m | (tag == kRawString || tag == kDeadRawKey ? Sorted::kRaw : 0u), 0});
        }
        sortMembers(d, group.data(), group.size());
        for (size_t r = 0; r < group.size();) {
          size_t e = r + 1;
          uint32_t first = group[r].at(), last = first;
          for (; e < group.size() && sameKey(d, group[r], group[e]); ++e) {
            first = std::min(first, group[e].at());
            last = std::max(last, group[e].at());
          }
          for (size_t k = r; e - r > 1 && k < e; ++k) mark(first, last, group[k].at());
          r = e;
        }
      }
    }
    i = j;
  }
  tape[at] = entry(kObject, stop);
}

// Records at most this many sort by their prefixes through a scratch block
// as large (512 KB): a few passes that fit the processor's cache.
constexpr size_t kScratchRecords = size_t{1} << 15;

void Tape::sortMembers(const Document& d, Sorted* a, size_t n) {
  const std::unique_ptr<Sorted[]> scratch(new Sorted[std::min(n, kScratchRecords)]);
  sortMembers(d, a, n, 0, 56, scratch.get());
}

// Orders members by their keys' bytes: the records share their keys' bytes
// before `depth`, and their prefixes hold bytes [depth, depth + 8), of which
// those above `shift` are shared too. Many records are parted by one byte
// at a time, most significant first and in place; a few thousand are sorted
// by their whole prefixes, least significant byte first, through the
// scratch block. Records that still share all eight bytes go on with the
// next eight, read from their keys where they stand, so that keys with long
// common beginnings cost their length once, not a comparison each time two
// of them meet. The largest bucket is sorted by the loop and the others by a
// call: each call takes at most half of its caller's records, so the stack
// stays a few dozen frames deep however the keys are made.
void Tape::sortMembers(const Document& d, Sorted* a, size_t n, size_t depth, int shift, Sorted* scratch) {
  for (;;) {
    if (n <= 24) {
      const auto rest = [&](const Sorted& s) {
        const std::string_view key = string(d, s.at());
        return key.substr(std::min(depth, key.size()));
      };
      insertionSort(a, n, [&](const Sorted& x, const Sorted& y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        return rest(x) < rest(y);
      });
      return;
    }
    if (shift < 0) {
      // All share these eight bytes: a key that ends within them comes
      // before the longer ones (shorter first); the others go on.
      const auto length = [&](const Sorted& s) { return lengthWithin(d, s, depth); };
      Sorted* const longer = std::partition(a, a + n, [&](const Sorted& s) { return length(s) <= depth + 8; });
      const auto shorter = [&](const Sorted& x, const Sorted& y) { return length(x) < length(y); };
      if (!std::is_sorted(a, longer, shorter)) std::sort(a, longer, shorter);
      depth += 8;
      for (Sorted* s = longer; s != a + n; ++s) {
        s->prefix = keyBytes(d, s->at(), depth);
        s->key |= Sorted::kFurther;
      }
      n = static_cast<size_t>(a + n - longer);
      a = longer;
      shift = 56;
      continue;
    }
    if (n <= kScratchRecords) {
      sortByPrefix(a, n, shift, scratch);
      // Records with equal prefixes go on past them, a run at a time; the
      // longest run by the loop.
      size_t longest = 0, longestSize = 1;
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && a[j].prefix == a[i].prefix) ++j;
        if (j - i > longestSize) {
          if (longestSize > 1) sortMembers(d, a + longest, longestSize, depth, -1, scratch);
          longest = i;
          longestSize = j - i;
        } else if (j - i > 1) {
          sortMembers(d, a + i, j - i, depth, -1, scratch);
        }
        i = j;
      }
      if (longestSize == 1) return;
      a += longest;
      n = longestSize;
      shift = -1;
      continue;
    }
    size_t start[257];
    if (partitionByByte(a, n, shift, [](const Sorted& s) { return s.prefix; }, start)) {
      int largest = 0;
      for (int b = 1; b < 256; ++b) {
        if (start[b + 1] - start[b] > start[largest + 1] - start[largest]) largest = b;
      }
      for (int b = 0; b < 256; ++b) {
        if (b != largest && start[b + 1] - start[b] > 1) {
          sortMembers(d, a + start[b], start[b + 1] - start[b], depth, shift - 8, scratch);
        }
      }
      a += start[largest];
      n = start[largest + 1] - start[largest];
      shift -= 8;
      continue;
    }
    // A byte all share orders nothing, nor do the ones below it that all
    // share: one pass finds the next byte that differs.
    uint64_t differ = 0;
    for (size_t i = 1; i < n; ++i) differ |= a[i].prefix ^ a[0].prefix;
    differ &= shift == 0 ? 0 : ~uint64_t{0} >> (64 - shift);
    shift = differ == 0 ? -1 : (63 - __builtin_clzll(differ)) / 8 * 8;
  }
}

// Sorts records by their prefixes' bytes at `shift` and below, least
// significant first, each pass a stable scatter between the records and the
// scratch block; bytes all records share are passed over.
void Tape::sortByPrefix(Sorted* a, size_t n, int shift, Sorted* scratch) {
  const int bytes = shift / 8 + 1;
  uint32_t count[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t prefix = a[i].prefix;
    for (int b = 0; b < bytes; ++b) ++count[b][(prefix >> (8 * b)) & 0xFF];
  }
  Sorted* from = a;
  Sorted* to = scratch;
  for (int b = 0; b < bytes; ++b) {
    if (count[b][(a[0].prefix >> (8 * b)) & 0xFF] == n) continue;
    uint32_t next[256];
    uint32_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      next[v] = sum;
      sum += count[b][v];
    }
    for (size_t i = 0; i < n; ++i) to[next[(from[i].prefix >> (8 * b)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::memcpy(static_cast<void*>(a), from, n * sizeof(Sorted));
}

void Tape::writeText(std::string_view text, bool raw, Cursor& out, const WriteOptions& options) {
  // A raw string holds no quote, backslash or control character: only a
  // "/" may need an escape.
  if (raw && (!options.escapeSlash || std::memchr(text.data(), '/', text.size()) == nullptr)) {
    out.ensure(text.size() + 2);
    out.put('"');
    out.put(text.data(), text.size());
    out.put('"');
    return;
  }
  writeString(text, out.release(), options.escapeSlash);
}

// Writes the value at `at` straight from the tape.
void Tape::write(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options) {
  const uint32_t e = d.tape_.data[at];
  switch (tagOf(e)) {
    case kNull: out.ensure(4); out.put("null", 4); return;
    case kFalse: out.ensure(5); out.put("false", 5); return;
    case kTrue: out.ensure(4); out.put("true", 4); return;
    case kNumber: {
      const std::string_view text = d.text_;
      const size_t begin = payloadOf(e);
      size_t i = begin + 1;
      while (i < text.size() && isNumberByte(text[i])) ++i;
      out.ensure(i - begin);
      out.put(text.data() + begin, i - begin);
      return;
    }
    case kRawString:
    case kDeadRawKey: writeText(string(d, at), true, out, options); return;
    case kDecodedString:
    case kDeadDecodedKey: writeText(string(d, at), false, out, options); return;
    case kMovedKey: write(d, payloadOf(e), out, options); return;
    case kArray: {
      out.ensure(1);
      out.put('[');
      const uint32_t stop = payloadOf(e);
      for (uint32_t i = at + 1; i < stop; i = end(d, i)) {
        if (i != at + 1) {
          out.ensure(1);
          out.put(',');
        }
        write(d, i, out, options);
      }
      out.ensure(1);
      out.put(']');
      return;
    }
    case kObject:
    case kLargeObject: {
      if (!options.sortKeys) settle(d, at);
      out.ensure(1);
      out.put('{');
      const uint32_t stop = payloadOf(e);
      auto member = [&](uint32_t key, bool first) {
        if (!first) {
          out.ensure(1);
          out.put(',');
        }
        write(d, key, out, options);
        out.ensure(1);
        out.put(':');
        write(d, key + 1, out, options);
      };
      if (options.sortKeys) {
        // 16 bytes a member: a million members sort in 16 MB. Each record
        // holds what most members need to be written, so that the members,
        // all over the document in key order, cost one fetch each (the
        // value's text) rather than three, and that fetch is made ahead.
        // An object whose tape entries outnumber 2/7 of the text's bytes
        // is mostly members shorter than `"ab":0,` (two entries for seven
        // bytes), and there are few keys so short: almost all must be
        // duplicates. They are found first, at 8 bytes a member, and only
        // the others are gathered at 16. A wrong guess costs time, never
        // the result.
        if (tagOf(e) == kLargeObject && (stop - at) / 2 > d.text_.size() / 7) settle(d, at);
        std::vector<Sorted> sorted = gather(d, at);
        sortMembers(d, sorted.data(), sorted.size());
        if (tagOf(d.tape_.data[at]) == kLargeObject) {
          // Duplicate keys not yet found stand together now: of each run,
          // the last one in the document gives the value.
          size_t kept = 0;
          for (size_t i = 0; i < sorted.size();) {
            size_t last = i, j = i + 1;
            for (; j < sorted.size() && sameKey(d, sorted[i], sorted[j]); ++j) {
              if (sorted[j].at() > sorted[last].at()) last = j;
            }
            sorted[kept++] = sorted[last];
            i = j;
          }
          sorted.resize(kept);
        }
        constexpr size_t kAhead = 16;
        for (size_t i = 0; i < sorted.size(); ++i) {
          if (i + kAhead < sorted.size()) {
            const uint32_t value = sorted[i + kAhead].value;
            if (tagOf(value) == kNumber || tagOf(value) == kRawString) {
              __builtin_prefetch(d.text_.data() + payloadOf(value));
            }
          }
          const Sorted& m = sorted[i];
          // A short raw key is written from its prefix.
          if (m.shortRaw() && !(options.escapeSlash && hasByte(m.prefix, '/'))) {
            const int length = m.prefix == 0 ? 0 : 8 - __builtin_ctzll(m.prefix) / 8;
            out.ensure(12);
            if (i) out.put(',');
            out.put('"');
            for (int b = 0; b < length; ++b) out.put(static_cast<char>(m.prefix >> (56 - 8 * b)));
            out.put('"');
            out.put(':');
          } else {
            if (i) {
              out.ensure(1);
              out.put(',');
            }
            write(d, m.at(), out, options);
            out.ensure(1);
            out.put(':');
          }
          if (tagOf(m.value) == kNumber) {
            const std::string_view text = d.text_;
            const size_t begin = payloadOf(m.value);
            size_t end = begin + 1;
            while (end < text.size() && isNumberByte(text[end])) ++end;
            out.ensure(end - begin);
            out.put(text.data() + begin, end - begin);
          } else {
            write(d, m.at() + 1, out, options);
          }
        }
      } else {
        bool first = true;
        for (uint32_t m = firstMember(d, at + 1, stop); m < stop; m = nextMember(d, m, stop)) {
          member(liveKey(d, m), first);
          first = false;
        }
      }
      out.ensure(1);
      out.put('}');
      return;
    }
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
