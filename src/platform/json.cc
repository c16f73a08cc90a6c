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

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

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

namespace od = simdjson::ondemand;

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

std::string_view trimJsonSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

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

// Checks a string's escapes and, when `out` is given, decodes the text into
// it. Decoding straight from the input into the value's own string, instead
// of through the parser's string buffer, saves a copy and, for a text of
// megabytes, as many megabytes of fresh memory.
bool unescape(std::string_view raw, std::string* out) {
  char* cursor = nullptr;
  if (!out) return unescapeInto<false>(raw, cursor);
  // A short text is decoded on the stack and then copied: made in place with
  // the block copy's room, it would outgrow the string's own inline buffer
  // and take a heap block even when it is empty.
  constexpr size_t kShort = 48;
  if (raw.size() <= kShort) {
    char buffer[kShort + 16];
    cursor = buffer;
    const bool valid = unescapeInto<true>(raw, cursor);
    out->assign(buffer, static_cast<size_t>(cursor - buffer));
    return valid;
  }
  // The decoded text is never longer than the raw one; 16 bytes more give
  // the block copy its room.
  out->resize(raw.size() + 16);
  cursor = out->data();
  const bool valid = unescapeInto<true>(raw, cursor);
  out->resize(static_cast<size_t>(cursor - out->data()));
  return valid;
}

// The text between the quotes of a string token as the reader hands it over
// (the token runs to the next structural character, white space included).
bool stringBody(std::string_view token, std::string_view& body) {
  token = trimJsonSpace(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  body = token.substr(1, token.size() - 2);
  return true;
}

// Objects with more members than this get a hash index while they are read,
// so that duplicate detection stays linear on very large objects.
constexpr size_t kIndexThreshold = 16;

// An index of an object's members by key while the object is read, so that
// duplicate keys are found in constant time on very large objects: open
// addressing over member positions (four bytes a slot, at most half full),
// each key hashed where it stands in the members.
class MemberIndex {
 public:
  bool empty() const { return slots_.empty(); }

  // The position of the member with this key, or members.size().
  size_t find(const Object& members, std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const uint32_t entry = slots_[slot];
      if (entry == 0) return members.size();
      if (members[entry - 1].key == key) return entry - 1;
    }
  }

  // Adds the member at `position` (its key is not in the index yet).
  void add(const Object& members, size_t position) {
    if (2 * (count_ + 1) > slots_.size()) {
      rebuild(members, position);
      return;
    }
    place(members[position].key, position);
  }

  // Indexes members [0, end].
  void rebuild(const Object& members, size_t end) {
    size_t size = 64;
    while (size < 4 * (end + 1)) size *= 2;
    slots_.assign(size, 0);
    count_ = 0;
    for (size_t i = 0; i <= end; ++i) place(members[i].key, i);
  }

 private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>()(key); }
  void place(std::string_view key, size_t position) {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash(key) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(position + 1);
    ++count_;
  }
  std::vector<uint32_t> slots_;  // a member's position + 1; 0 for an empty slot
  size_t count_ = 0;
};

// Deeper documents are refused (as the DOM reader does): the conversion
// recurses once per level.
constexpr int kMaxDepth = 1024;

class Converter {
 public:
  // With `materialize` false, values are checked completely but not built:
  // `out` is left untouched.
  explicit Converter(bool materialize = true) : materialize_(materialize) {}
  // Builds an array at the cap's path with at most most + 1 elements.
  explicit Converter(const ArrayCap* cap) : materialize_(true), cap_(cap), capLevel_(cap ? 0 : -1) {}

  bool value(od::value v, Value& out) {
    od::json_type type;
    if (v.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        return object(o, out);
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a)) return false;
        return array(a, out);
      }
      case od::json_type::string: {
        std::string_view body;
        if (!stringBody(v.raw_json_token(), body)) return false;
        // Take the string off the reader's stream (without decoding it there),
        // so that the reader checks what follows it.
        od::raw_json_string ignored;
        if (v.get_raw_json_string().get(ignored)) return false;
        if (!materialize_) return unescape(body, nullptr);
        std::string text;
        if (!unescape(body, &text)) return false;
        out = Value::string(std::move(text));
        return true;
      }
      case od::json_type::number: {
        std::string_view raw = trimJsonSpace(v.raw_json_token());
        if (!isJsonNumber(raw)) return false;
        if (materialize_) out = Value::numberText(std::string(raw));
        return true;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b)) return false;
        if (materialize_) out = Value::boolean(b);
        return true;
      }
      case od::json_type::null: {
        bool isNull = false;
        if (v.is_null().get(isNull) || !isNull) return false;
        if (materialize_) out = Value();
        return true;
      }
    }
    return false;
  }

  bool object(od::object& o, Value& out, std::string_view deferred = {}, bool defer = false) {
    if (++depth_ > kMaxDepth) return false;
    Object members;
    if (materialize_) members.reserve(4);  // a request's envelope in one allocation
    MemberIndex index;
    for (auto result : o) {
      od::field field;
      if (std::move(result).get(field)) return false;
      std::string_view keyView;
      if (field.unescaped_key().get(keyView)) return false;
      Value v;
      // Whether the member's value lies on the cap's path.
      const int level = capLevel_;
      capLevel_ = level >= 0 && static_cast<size_t>(level) < cap_->path.size() && keyView == cap_->path[level]
                      ? level + 1
                      : -1;
      if (defer && keyView == deferred) {
        // Checked now, converted later on demand; it reads as null meanwhile.
        Converter check(false);
        check.depth_ = depth_;
        if (!check.value(field.value(), v)) return false;
      } else if (!value(field.value(), v)) {
        return false;
      }
      capLevel_ = level;
      if (!materialize_) continue;
      size_t existing = members.size();
      if (members.size() < kIndexThreshold) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].key == keyView) {
            existing = i;
            break;
          }
        }
      } else {
        if (index.empty()) index.rebuild(members, members.size() - 1);
        existing = index.find(members, keyView);
      }
      if (existing < members.size()) {
        members[existing].value = std::move(v);
      } else {
        members.push_back(Member{std::string(keyView), std::move(v)});
        if (!index.empty()) index.add(members, members.size() - 1);
      }
    }
    if (materialize_) out = Value::object(std::move(members));
    --depth_;
    return true;
  }

  bool array(od::array& a, Value& out) {
    if (++depth_ > kMaxDepth) return false;
    Array items;
    // The capped array: elements past the first most + 1 were checked when
    // the document was read, and are passed over.
    const int level = capLevel_;
    const bool capped = level >= 0 && static_cast<size_t>(level) == cap_->path.size();
    capLevel_ = -1;
    size_t count = 0;
    for (auto result : a) {
      od::value element;
      if (std::move(result).get(element)) return false;
      if (capped && count++ > cap_->most) continue;
      Value v;
      if (!value(element, v)) return false;
      if (materialize_) items.push_back(std::move(v));
    }
    capLevel_ = level;
    if (materialize_) out = Value::array(std::move(items));
    --depth_;
    return true;
  }

 private:
  bool materialize_;
  int depth_ = 0;
  const ArrayCap* cap_ = nullptr;
  int capLevel_ = -1;  // how much of the cap's path leads to the value being read; -1 when off it
};

}  // namespace

struct Reader::Impl {
  od::parser parser;
  std::string scratch;  // a padded copy for parse()
  od::document document;  // the last document read
  size_t documentSize = 0;
  std::string deferred;   // its top-level member left unconverted, if any
  bool hasDeferred = false;

  // After a large document has been converted, the parser's buffers (as
  // large as the document's strings) go back to the system instead of
  // staying resident beside the converted value.
  void releaseIfLarge() {
    if (documentSize >= kLargeDocument) {
      document = od::document();
      parser = od::parser();
    }
  }
  static constexpr size_t kLargeDocument = 1 << 20;
};

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
Reader::~Reader() = default;

std::optional<Value> Reader::parse(std::string_view text) {
  std::string& scratch = impl_->scratch;
  scratch.reserve(text.size() + kReadPadding);
  scratch.assign(text.data(), text.size());
  return parsePadded(scratch);
}

std::optional<Value> Reader::parsePadded(std::string_view text) { return read(text, nullptr); }

std::optional<Value> Reader::parsePaddedDeferring(std::string_view text, std::string_view deferred) {
  return read(text, &deferred);
}

std::optional<Value> Reader::read(std::string_view text, const std::string_view* deferred) {
  impl_->hasDeferred = false;
  impl_->documentSize = text.size();
  simdjson::padded_string_view input(text.data(), text.size(), text.size() + kReadPadding);
  od::document& doc = impl_->document;
  if (impl_->parser.iterate(input).get(doc)) return std::nullopt;
  Converter convert;
  Value out;
  od::json_type type;
  if (doc.type().get(type)) return std::nullopt;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (doc.get_object().get(o)) return std::nullopt;
      if (!convert.object(o, out, deferred ? *deferred : std::string_view(), deferred != nullptr)) return std::nullopt;
      if (deferred) {
        impl_->deferred.assign(*deferred);
        impl_->hasDeferred = true;
      }
      break;
    }
    case od::json_type::array: {
      od::array a;
      if (doc.get_array().get(a) || !convert.array(a, out)) return std::nullopt;
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      if (doc.get_string().get(s)) return std::nullopt;
      out = Value::string(std::string(s));
      break;
    }
    case od::json_type::number: {
      // A lone number: its token must be all there is, apart from white space.
      std::string_view raw;
      if (doc.raw_json_token().get(raw)) return std::nullopt;
      raw = trimJsonSpace(raw);
      if (!isJsonNumber(raw)) return std::nullopt;
      size_t after = static_cast<size_t>(raw.data() + raw.size() - text.data());
      if (!trimJsonSpace(text.substr(after)).empty()) return std::nullopt;
      return Value::numberText(std::string(raw));
    }
    case od::json_type::boolean:
    case od::json_type::null: {
      // A lone literal must be all there is, apart from white space. (Checked
      // here: the reader lets some trailing bytes after a lone "false" pass.)
      std::string_view literal = trimJsonSpace(text);
      while (!literal.empty() && (literal.front() == ' ' || literal.front() == '\t' || literal.front() == '\n' ||
                                  literal.front() == '\r')) {
        literal.remove_prefix(1);
      }
      if (literal == "true") return Value::boolean(true);
      if (literal == "false") return Value::boolean(false);
      if (literal == "null") return Value();
      return std::nullopt;
    }
  }
  // Anything after the one value is trailing content.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    impl_->hasDeferred = false;
    return std::nullopt;
  }
  if (!impl_->hasDeferred) impl_->releaseIfLarge();
  return out;
}

std::optional<std::string> Reader::deferredString(std::string_view key) {
  if (!impl_->hasDeferred) return std::nullopt;
  od::document& doc = impl_->document;
  od::object outer;
  if (doc.rewind(), doc.get_object().get(outer)) return std::nullopt;
  std::optional<std::string> found;
  for (auto result : outer) {
    od::field field;
    std::string_view name;
    if (std::move(result).get(field) || field.unescaped_key().get(name)) return std::nullopt;
    if (name != impl_->deferred) continue;
    // The last member of that name counts, as it does for any duplicate key.
    found.reset();
    od::object inner;
    if (field.value().get_object().get(inner)) continue;
    for (auto member : inner) {
      od::field f;
      std::string_view k;
      if (std::move(member).get(f) || f.unescaped_key().get(k)) return std::nullopt;
      if (k != key) continue;
      std::string_view text;
      if (f.value().get_string().get(text)) {
        found.reset();
      } else {
        found = std::string(text);
      }
    }
  }
  return found;
}

Value Reader::takeDeferred(const ArrayCap* cap) {
  if (!impl_->hasDeferred) return Value();
  impl_->hasDeferred = false;
  od::document& doc = impl_->document;
  Value out;
  od::object o;
  if (doc.rewind(), doc.get_object().get(o)) return out;
  // The document was checked whole when it was read; the last member of that
  // name wins, as it does for any duplicate key.
  for (auto result : o) {
    od::field field;
    std::string_view key;
    if (std::move(result).get(field) || field.unescaped_key().get(key)) return Value();
    if (key != impl_->deferred) continue;
    Converter convert(cap);
    if (!convert.value(field.value(), out)) return Value();
  }
  impl_->releaseIfLarge();
  return out;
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

void write(const Value& value, std::string& out, WriteOptions options) { writeValue(value, out, options); }

std::string toString(const Value& value, WriteOptions options) {
  std::string out;
  write(value, out, options);
  return out;
}

}  // namespace tavix::json
