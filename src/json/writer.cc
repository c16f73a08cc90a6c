#include "json/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "json/blocks.h"
#include "json/tape.h"

namespace tavix::json {

namespace {

// The escape of each byte that needs one ("\u00XX" for control characters
// without a short form) and its length, zero for bytes copied as they are.
// "/" is listed, but escaped only when the caller asks. Each escape is
// padded to eight bytes, so that one store writes it.
struct EscapeTable {
  char text[256][8];
  uint8_t length[256];
  constexpr EscapeTable() : text(), length() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      for (int i = 0; i < 6; ++i) text[c][i] = u[i];
      length[c] = 6;
    }
    const char shortForms[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'\b', 'b'},
                                  {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& form : shortForms) {
      const unsigned char c = static_cast<unsigned char>(form[0]);
      for (int i = 0; i < 8; ++i) text[c][i] = '\0';
      text[c][0] = '\\';
      text[c][1] = form[1];
      length[c] = 2;
    }
  }
  bool needed(unsigned char c, bool escapeSlash) const { return length[c] != 0 && (c != '/' || escapeSlash); }
};
constexpr EscapeTable kEscape;

// The end of a string being written. Bytes go into a block of the cursor's
// own and are appended to the string a block at a time: the string grows by
// what is written, by doubling, and no byte of it is filled before it is
// written. Before put(char) or a store at here(), ensure() makes room.
// finish() appends what the block still holds; a write that fails (an
// allocation that throws) leaves the block unwritten, so that nothing
// allocates while the failure unwinds.
class Cursor {
 public:
  static constexpr size_t kRoom = 4096;  // the most ensure() may ask for
  explicit Cursor(std::string& out) : out_(out) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  void ensure(size_t bytes) {
    if (static_cast<size_t>(block_ + kRoom - p_) < bytes) flush();
  }
  void put(char c) { *p_++ = c; }
  // Any number of bytes; a long run goes to the string straight.
  void put(const char* text, size_t size) {
    if (size <= static_cast<size_t>(block_ + kRoom - p_)) {
      std::memcpy(p_, text, size);
      p_ += size;
    } else {
      putBeyond(text, size);
    }
  }
  char* here() { return p_; }
  void advance(size_t bytes) { p_ += bytes; }
  // The end of the room: a writer that keeps its own pointer into the block
  // writes up to here, then hands its pointer back with moveTo().
  const char* limit() const { return block_ + kRoom; }
  void moveTo(char* p) { p_ = p; }
  void finish() { flush(); }

 private:
  void flush() {
    out_.append(block_, static_cast<size_t>(p_ - block_));
    p_ = block_;
  }
  // put() of more bytes than the block has room for.
  [[gnu::noinline]] void putBeyond(const char* text, size_t size) {
    flush();
    if (size > kRoom / 2) {
      out_.append(text, size);
    } else {
      std::memcpy(p_, text, size);
      p_ += size;
    }
  }
  std::string& out_;
  char* p_ = block_;
  char block_[kRoom];
};

// Writes the escape of c at `out`; answers the end.
char* putEscape(char c, char* out) {
  const unsigned char u = static_cast<unsigned char>(c);
  std::memcpy(out, kEscape.text[u], 8);
  return out + kEscape.length[u];
}

// Writes `text` with the escapes a JSON string needs, sixteen bytes at a
// time where the processor compares them at a time and kBlocks asks for
// it, else a byte at a time; both write the same bytes.
template <bool kBlocks>
void escape(std::string_view text, Cursor& cursor, bool escapeSlash) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // The room kept ahead of `out`: a block of sixteen bytes stored whole,
  // then an escape's eight.
  constexpr size_t kAhead = 24;
  char* out = cursor.here();
  const auto makeRoom = [&] {
    if (static_cast<size_t>(cursor.limit() - out) < kAhead) {
      cursor.moveTo(out);
      cursor.ensure(kAhead);
      out = cursor.here();
    }
  };
#if TAVIX_JSON_BLOCKS
  if constexpr (kBlocks) {
    using namespace blocks;
    const Block quote = splat('"'), backslash = splat('\\');
    // Without slash escaping this comparison repeats the quote's.
    const Block slash = splat(escapeSlash ? '/' : '"');
    // Sixteen bytes from `from` are stored as they are and kept up to the
    // first byte that needs an escape, which is written escaped; answers
    // how many bytes were taken (17 for none escaped: all sixteen kept).
    const auto step = [&](const char* from) -> unsigned {
      const Block block = load(from);
      store(out, block);
      const unsigned at = first(equal(block, quote) | equal(block, backslash) | equal(block, slash) | control(block));
      out += at;
      if (at == 16) return 16;
      out = putEscape(from[at], out);
      return at + 1;
    };
    while (end - p >= 16) {
      makeRoom();
      p += step(p);
    }
    if (p != end) {
      // Fewer than sixteen bytes left: they are read from a copy padded
      // with bytes that need no escape, long enough for a block to be read
      // from any of them.
      char tail[32];
      std::memset(tail, 'a', sizeof tail);
      const size_t left = static_cast<size_t>(end - p);
      std::memcpy(tail, p, left);
      const char* q = tail;
      const char* const tailEnd = tail + left;
      while (q < tailEnd) {
        makeRoom();
        const unsigned taken = step(q);
        // Padding kept past the end is taken back.
        if (q + taken > tailEnd) out -= q + taken - tailEnd;
        q += taken;
      }
    }
    cursor.moveTo(out);
    return;
  }
#endif
  while (p < end) {
    makeRoom();
    const char c = *p++;
    if (kEscape.needed(static_cast<unsigned char>(c), escapeSlash)) {
      out = putEscape(c, out);
    } else {
      *out++ = c;
    }
  }
  cursor.moveTo(out);
}

void putString(std::string_view text, Cursor& out, bool escapeSlash) {
  out.ensure(1);
  out.put('"');
  escape<true>(text, out, escapeSlash);
  out.ensure(1);
  out.put('"');
}

// The key's bytes [from, from + 8) as a big-endian number, zeros past its end.
uint64_t eightBytes(std::string_view key, size_t from) {
  if (from >= key.size()) return 0;
  const size_t n = std::min<size_t>(key.size() - from, 8);
  uint64_t word = 0;
  if (n == 8 && std::endian::native == std::endian::little) {
    std::memcpy(&word, key.data() + from, 8);
    return __builtin_bswap64(word);
  }
  for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(key[from + i])} << (56 - 8 * i);
  return word;
}

// One member of an object written in key order. 16 bytes, so that a million
// members sort in 16 MB.
//
// What the records and sortByKey below bought, in worst_case_bench's time
// against the plain request of the same size (goal: at most 3 times), an
// object id written back with its keys sorted:
//   shape                                   std::sort of      std::sort of    these records,
//                                           key positions     first 8 bytes   sortByKey
//   880,000 members, distinct keys               12.7              4.2             2.4
//   300,000 keys sharing their first 17 bytes     6.7              6.7             2.1
//   one key repeated a million times              2.5              7.2             2.8
// (The plain sorts take their keys' text from the document for each
// comparison; the records hold eight bytes of it, so that most comparisons
// read the record alone, and the keys that share eight bytes are read once
// more, eight bytes further, rather than compared whole again and again.)
// Within sortByKey, the byte-at-a-time sortByNumber of the records in place
// of a std::sort by their eight bytes: 880,000 distinct keys at 2.4 times
// rather than 3.7.
struct KeyRecord {
  uint64_t prefix;  // the key's bytes [depth, depth + 8), as eightBytes gives them
  uint32_t at;      // which member: its key's tape position, or its index
};

// Objects of up to this many members have their keys put in order by an
// insertion sort, and their records kept on the stack.
constexpr size_t kFewMembers = 16;

// The records of one object's members, room for `most` reserved ahead: on
// the stack for a few, else one heap block.
class KeyRecords {
 public:
  explicit KeyRecords(size_t most) {
    if (most > kFewMembers) {
      heap_.reset(new KeyRecord[most]);
      data_ = heap_.get();
    }
  }
  KeyRecords(const KeyRecords&) = delete;
  KeyRecords& operator=(const KeyRecords&) = delete;
  void push_back(const KeyRecord& record) { data_[size_++] = record; }
  KeyRecord* data() { return data_; }
  size_t size() const { return size_; }
  KeyRecord& operator[](size_t i) { return data_[i]; }
  void shrink(size_t size) { size_ = size; }

 private:
  KeyRecord few_[kFewMembers];
  std::unique_ptr<KeyRecord[]> heap_;
  KeyRecord* data_ = few_;
  size_t size_ = 0;
};

// Puts records in their keys' byte order. One sort by the first eight bytes
// orders most keys. Records whose eight bytes are equal form a run: those
// whose keys end within them come first, shorter before longer, and the
// others sort again by their next eight bytes, and so on. Each key is read
// once, eight bytes at a time, however long the beginning it shares.
// `keys` reads a record's key: keys.bytes(record, depth) gives eightBytes
// of it from `depth`, keys.length(record, depth) its length when it ends
// within [depth, depth + 8], else any larger number.
// keys.key(record) gives the whole key, for the few records that an
// insertion sort orders: by their first eight bytes where these differ,
// else by their keys.
template <class Keys>
void sortByKey(KeyRecords& records, const Keys& keys) {
  if (records.size() <= kFewMembers) {
    KeyRecord* const a = records.data();
    const auto before = [&](const KeyRecord& x, const KeyRecord& y) {
      return x.prefix != y.prefix ? x.prefix < y.prefix : keys.key(x) < keys.key(y);
    };
    for (size_t i = 1; i < records.size(); ++i) {
      const KeyRecord record = a[i];
      size_t j = i;
      for (; j > 0 && before(record, a[j - 1]); --j) a[j] = a[j - 1];
      a[j] = record;
    }
    return;
  }
  const auto sort = [&](KeyRecord* begin, KeyRecord* end) {
    const auto prefix = [](const KeyRecord& r) { return r.prefix; };
    if (!std::is_sorted(begin, end, [&](const KeyRecord& x, const KeyRecord& y) { return x.prefix < y.prefix; })) {
      sortByNumber(begin, static_cast<size_t>(end - begin), prefix);
    }
  };
  struct Run {
    KeyRecord* begin;
    KeyRecord* end;
    size_t depth;  // the keys share their bytes before depth + 8 (as far as they go)
  };
  std::vector<Run> runs;
  const auto addRuns = [&](KeyRecord* begin, KeyRecord* end, size_t depth) {
    while (begin != end) {
      KeyRecord* next = begin + 1;
      while (next != end && next->prefix == begin->prefix) ++next;
      if (next - begin > 1) runs.push_back({begin, next, depth});
      begin = next;
    }
  };
  sort(records.data(), records.data() + records.size());
  addRuns(records.data(), records.data() + records.size(), 0);
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    const size_t limit = run.depth + 8;
    KeyRecord* const longer =
        std::partition(run.begin, run.end, [&](const KeyRecord& r) { return keys.length(r, run.depth) <= limit; });
    const auto shorter = [&](const KeyRecord& x, const KeyRecord& y) {
      return keys.length(x, run.depth) < keys.length(y, run.depth);
    };
    if (!std::is_sorted(run.begin, longer, shorter)) std::sort(run.begin, longer, shorter);
    for (KeyRecord* r = longer; r != run.end; ++r) {
      r->prefix = keys.bytes(*r, limit);
    }
    sort(longer, run.end);
    addRuns(longer, run.end, limit);
  }
}

// The keys of a Value's object.
struct ValueKeys {
  const Object& members;
  std::string_view key(const KeyRecord& r) const { return members[r.at].key; }
  uint64_t bytes(const KeyRecord& r, size_t depth) const { return eightBytes(key(r), depth); }
  size_t length(const KeyRecord& r, size_t depth) const { return std::min(key(r).size(), depth + 9); }
};

void writeValue(const Value& v, Cursor& out, const WriteOptions& options) {
  switch (v.kind()) {
    case Value::Kind::Null: out.put("null", 4); return;
    case Value::Kind::Bool: v.asBool() ? out.put("true", 4) : out.put("false", 5); return;
    case Value::Kind::Number: out.put(v.numberText().data(), v.numberText().size()); return;
    case Value::Kind::String: putString(v.asString(), out, options.escapeSlash); return;
    case Value::Kind::Array: {
      out.put("[", 1);
      bool first = true;
      for (const Value& item : v.asArray()) {
        if (!first) out.put(",", 1);
        first = false;
        writeValue(item, out, options);
      }
      out.put("]", 1);
      return;
    }
    case Value::Kind::Object: {
      const Object& members = v.asObject();
      const auto member = [&](const Member& m, bool first) {
        if (!first) out.put(",", 1);
        putString(m.key, out, options.escapeSlash);
        out.put(":", 1);
        writeValue(m.value, out, options);
      };
      out.put("{", 1);
      if (options.sortKeys && members.size() > 1) {
        KeyRecords records(members.size());
        for (uint32_t i = 0; i < members.size(); ++i) records.push_back({eightBytes(members[i].key, 0), i});
        sortByKey(records, ValueKeys{members});
        for (size_t i = 0; i < records.size(); ++i) member(members[records[i].at], i == 0);
      } else {
        for (size_t i = 0; i < members.size(); ++i) member(members[i], i == 0);
      }
      out.put("}", 1);
      return;
    }
  }
}

// The keys of an object of a document.
struct TapeKeys {
  const Document& d;
  std::string_view key(const KeyRecord& r) const { return Tape::string(d, r.at); }
  // eightBytes of the key at `at`, which has at least `from` bytes, read
  // without finding the key's end first: a raw key's closing quote is found
  // among the eight bytes read.
  uint64_t bytes(const KeyRecord& r, size_t from) const {
    const uint32_t e = Tape::liveEntry(d, r.at);
    const size_t offset = payloadOf(e) + from;
    if (!isRaw(e) || std::endian::native != std::endian::little || offset + 8 > Tape::text(d).size()) {
      return eightBytes(Tape::string(d, r.at), from);  // a decoded key knows its length
    }
    uint64_t word;
    std::memcpy(&word, Tape::text(d).data() + offset, 8);
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    const uint64_t quotes = word ^ (kOnes * '"');
    const uint64_t found = (quotes - kOnes) & ~quotes & kHighs;  // the lowest set bit marks the first quote
    if (found != 0) {
      const int end = __builtin_ctzll(found) / 8;
      word &= end == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * end);
    }
    return __builtin_bswap64(word);
  }
  // Found from the prefix, which holds bytes [depth, depth + 8): raw keys
  // hold no NUL byte, so the zero bytes that end a raw key's prefix are past
  // its end, and a raw key that fills it ends where a quote follows.
  size_t length(const KeyRecord& r, size_t depth) const {
    const uint32_t e = Tape::liveEntry(d, r.at);
    if (!isRaw(e)) return std::min(Tape::string(d, r.at).size(), depth + 9);
    if ((r.prefix & 0xFF) == 0) return depth + (r.prefix == 0 ? 0 : 8 - __builtin_ctzll(r.prefix) / 8);
    return Tape::text(d)[payloadOf(e) + depth + 8] == '"' ? depth + 8 : depth + 9;
  }
};

// Writes `size` bytes from `from`, which has at least `readable` bytes: a
// run of up to 16 with 16 readable by one 16-byte copy.
inline void putCopy(const char* from, size_t size, size_t readable, Cursor& out) {
  if (size <= 16 && readable >= 16) {
    out.ensure(16);
    std::memcpy(out.here(), from, 16);
    out.advance(size);
  } else {
    out.put(from, size);
  }
}

inline void putNumber(const Document& d, uint32_t e, Cursor& out) {
  const std::string_view text = Tape::text(d);
  const size_t begin = payloadOf(e);
  size_t end = begin + 1;
  while (end < text.size() && isNumberByte(text[end])) ++end;
  putCopy(text.data() + begin, end - begin, text.size() - begin, out);
}

// A string that is not raw, or a raw one that needs a "/" escaped.
[[gnu::noinline]] void putTapeStringEscaped(std::string_view text, Cursor& out, const WriteOptions& options) {
  putString(text, out, options.escapeSlash);
}

[[gnu::always_inline]] inline void putTapeString(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options) {
  const std::string_view text = Tape::string(d, at);
  // A raw string holds no quote, backslash or control character: only a
  // "/" may need an escape. Otherwise it is written as it stands in the
  // text, quotes and all; a short one by one 16-byte copy.
  if (isRaw(Tape::liveEntry(d, at)) &&
      (!options.escapeSlash || std::memchr(text.data(), '/', text.size()) == nullptr)) {
    const char* const quoted = text.data() - 1;
    const std::string_view all = Tape::text(d);
    putCopy(quoted, text.size() + 2, static_cast<size_t>(all.data() + all.size() - quoted), out);
    return;
  }
  putTapeStringEscaped(text, out, options);
}

void writeContainer(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options);

// Writes the value at `at` straight from the tape: a scalar here, so that an
// array's or object's elements cost no call, and a container by
// writeContainer.
[[gnu::always_inline]] inline void writeTape(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options) {
  const uint32_t e = Tape::entryAt(d, at);
  switch (tagOf(e)) {
    case kNull: out.put("null", 4); return;
    case kFalse: out.put("false", 5); return;
    case kTrue: out.put("true", 4); return;
    case kNumber: putNumber(d, e, out); return;
    case kRawString:
    case kDecodedString:
    case kDeadRawKey:
    case kDeadDecodedKey:
    case kMovedKey: putTapeString(d, at, out, options); return;
    default: writeContainer(d, at, out, options);
  }
}

// The members of the object at `at`, in key order.
void writeSortedMembers(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options) {
  const uint32_t stop = Tape::end(d, at);
  // A member takes at least two tape entries: the room reserved is never
  // outgrown, and what is not used is never touched.
  KeyRecords records((stop - at) / 2);
  for (uint32_t m = Tape::firstMember(d, at + 1, stop); m < stop; m = Tape::nextMember(d, m, stop)) {
    const uint32_t key = Tape::liveKey(d, m);
    records.push_back({TapeKeys{d}.bytes({0, key}, 0), key});
  }
  sortByKey(records, TapeKeys{d});
  if (tagOf(Tape::entryAt(d, at)) == kLargeObject) {
    // Duplicate keys not yet found (see Tape::settle) stand together now:
    // of each run of one key, the last one in the document gives the value.
    size_t kept = 0;
    for (size_t i = 0; i < records.size();) {
      size_t last = i, j = i + 1;
      for (; j < records.size() && records[j].prefix == records[i].prefix &&
             Tape::string(d, records[j].at) == Tape::string(d, records[i].at);
           ++j) {
        if (records[j].at > records[last].at) last = j;
      }
      records[kept++] = records[last];
      i = j;
    }
    records.shrink(kept);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const KeyRecord& m = records[i];
    if (i) out.put(",", 1);
    putTapeString(d, m.at, out, options);
    out.put(":", 1);
    writeTape(d, m.at + 1, out, options);
  }
}

// Writes the array or object at `at` straight from the tape.
void writeContainer(const Document& d, uint32_t at, Cursor& out, const WriteOptions& options) {
  const uint32_t e = Tape::entryAt(d, at);
  switch (tagOf(e)) {
    case kArray: {
      out.put("[", 1);
      const uint32_t stop = payloadOf(e);
      for (uint32_t i = at + 1; i < stop; i = Tape::end(d, i)) {
        if (i != at + 1) out.put(",", 1);
        writeTape(d, i, out, options);
      }
      out.put("]", 1);
      return;
    }
    case kObject:
    case kLargeObject: {
      out.put("{", 1);
      if (options.sortKeys) {
        // Sorting brings a key's duplicates together, so a large object's
        // need not be found first. But a sorted write takes 16 bytes a
        // member and the search for duplicates 8: an object with more
        // members than a seventh of the text's bytes (`"ab":0,` is seven)
        // has keys so short that most must be duplicates, and has them
        // found first, so that only the others are gathered.
        if (tagOf(e) == kLargeObject && (payloadOf(e) - at) / 2 > Tape::text(d).size() / 7) Tape::settle(d, at);
        writeSortedMembers(d, at, out, options);
      } else {
        Tape::settle(d, at);
        const uint32_t stop = payloadOf(e);
        bool first = true;
        for (uint32_t m = Tape::firstMember(d, at + 1, stop); m < stop; m = Tape::nextMember(d, m, stop)) {
          if (!first) out.put(",", 1);
          first = false;
          const uint32_t key = Tape::liveKey(d, m);
          putTapeString(d, key, out, options);
          out.put(":", 1);
          writeTape(d, key + 1, out, options);
        }
      }
      out.put("}", 1);
      return;
    }
    default: return;  // a scalar: writeTape's
  }
}

}  // namespace

void Tape::write(Node node, std::string& out, const WriteOptions& options) {
  Cursor cursor(out);
  writeTape(*node.document_, node.at_, cursor, options);
  cursor.finish();
}

void write(const Value& value, std::string& out, WriteOptions options) {
  Cursor cursor(out);
  writeValue(value, cursor, options);
  cursor.finish();
}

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

void writeString(std::string_view text, std::string& out, bool escapeSlash) {
  Cursor cursor(out);
  putString(text, cursor, escapeSlash);
  cursor.finish();
}

void writeStringBytewise(std::string_view text, std::string& out, bool escapeSlash) {
  Cursor cursor(out);
  cursor.ensure(1);
  cursor.put('"');
  escape<false>(text, cursor, escapeSlash);
  cursor.ensure(1);
  cursor.put('"');
  cursor.finish();
}

}  // namespace tavix::json
