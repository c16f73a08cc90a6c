#pragma once
// The program's JSON value, reader and writer.
//
// A value keeps numbers as their source text, so an echoed id or a stored
// argument is written back byte for byte as it was received. Objects keep
// their members in received order; a duplicate key keeps one member, at the
// first one's place with the last one's value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavix::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  // Defined below, where Member is complete (objects hold Members, which
  // hold Values).
  Value();  // null
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value null();
  static Value boolean(bool b);
  // A number from its JSON source text; the text must be a valid JSON number.
  static Value numberText(std::string text);
  // A number written in its shortest form that reads back as the same double.
  // The value must be finite.
  static Value number(double d);
  static Value number(int64_t i);
  static Value string(std::string s);
  static Value array();  // empty
  static Value array(Array items);
  static Value object();  // empty
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for another kind throws std::bad_variant_access.
  bool asBool() const { return std::get<bool>(data_); }
  const std::string& numberText() const { return std::get<NumberText>(data_).text; }
  std::optional<double> asDouble() const;  // the number's value, if it is a number
  const std::string& asString() const { return std::get<std::string>(data_); }
  std::string& asString() { return std::get<std::string>(data_); }
  const Array& asArray() const { return std::get<Array>(data_); }
  Array& asArray() { return std::get<Array>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

  // Object helpers (the value must be an object for set/erase; find answers
  // nullptr for any other kind).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member's value if it is a string.
  const std::string* findString(std::string_view key) const;
  // Replaces the value of an existing member in place, or appends a member.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  bool operator==(const Value& other) const;

 private:
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Value's special members, here where Member is complete.
inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

class Document;

// A read-only view of one value of a Document, as cheap to copy as a pointer.
// It reads like a Value: numbers as their source text, members in received
// order, a duplicate key as one member (the first one's place, the last
// one's value). Valid while its Document holds the same document. The
// duplicate keys of an object of many members are found the first time its
// members are read, which writes to the document's tape: a document is read
// by one thread at a time.
class Node {
 public:
  using Kind = Value::Kind;
  struct Member;
  class Elements;
  class Members;

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors for the node's own kind (the answer for another kind is
  // false, empty or nothing).
  bool asBool() const;
  std::string_view numberText() const;
  std::optional<double> asDouble() const;  // the number's value, if it is a number
  std::string_view asString() const;
  // An array's elements, an object's members (both empty for other kinds).
  Elements elements() const;
  Members members() const;
  // How many elements or members there are (a walk over them).
  size_t size() const;

  // The member's value (nothing for a missing key or a node that is no object).
  std::optional<Node> find(std::string_view key) const;
  // The member's value if it is a string.
  std::optional<std::string_view> findString(std::string_view key) const;

  // An owning copy.
  Value toValue() const;

 private:
  friend class Document;
  friend struct Tape;
  Node(const Document* document, uint32_t at) : document_(document), at_(at) {}
  uint32_t end() const;  // the tape position past this node
  const Document* document_ = nullptr;
  uint32_t at_ = 0;
};

struct Node::Member {
  std::string_view key;
  Node value;
};

class Node::Elements {
 public:
  class iterator {
   public:
    Node operator*() const { return Node(document_, at_); }
    iterator& operator++() {
      at_ = Node(document_, at_).end();
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class Elements;
    iterator(const Document* document, uint32_t at) : document_(document), at_(at) {}
    const Document* document_;
    uint32_t at_;
  };
  iterator begin() const { return iterator(document_, begin_); }
  iterator end() const { return iterator(document_, end_); }

 private:
  friend class Node;
  Elements(const Document* document, uint32_t begin, uint32_t end) : document_(document), begin_(begin), end_(end) {}
  const Document* document_;
  uint32_t begin_, end_;
};

class Node::Members {
 public:
  class iterator {
   public:
    Member operator*() const;
    iterator& operator++();
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class Members;
    iterator(const Document* document, uint32_t at, uint32_t end) : document_(document), at_(at), end_(end) {
      skipDead();
    }
    void skipDead();
    const Document* document_;
    uint32_t at_, end_;
  };
  iterator begin() const { return iterator(document_, begin_, end_); }
  iterator end() const { return iterator(document_, end_, end_); }

 private:
  friend class Node;
  Members(const Document* document, uint32_t begin, uint32_t end) : document_(document), begin_(begin), end_(end) {}
  const Document* document_;
  uint32_t begin_, end_;
};

// One JSON document read by a Reader, held compactly: a tape of four bytes
// per value (and per member key) that points into the text read, plus one
// buffer for the strings that had escapes to decode. A million small members
// cost a few megabytes, not a heap block each. The text must stay in place
// and unchanged while the document is used.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // The document's value; only after a successful read.
  Node root() const { return Node(this, 0); }

  // A document of its own that holds the value (written, then read back),
  // for callers that hold a Value.
  static Document from(const Value& value);

 private:
  friend class Reader;
  friend class Node;
  friend class Parser;
  friend struct Tape;
  // The tape's entries: storage reserved ahead, `size` of it in use.
  struct Entries {
    std::unique_ptr<uint32_t[]> data;
    size_t size = 0;
    size_t capacity = 0;
  };
  std::unique_ptr<std::string> owned_;  // the text, when the document keeps its own
  std::string_view text_;
  Entries tape_;
  std::string strings_;  // decoded strings: a four-byte length, then the bytes
};

// A reusable, validating reader: RFC 8259 JSON only, valid UTF-8 only,
// nesting at most 1024 deep, texts below 128 MiB. Keep one per thread and
// reuse it; it keeps its buffers between documents.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the text into `document`, which then points into the text. False
  // when the text is not one JSON document (the document is then empty).
  bool read(std::string_view text, Document& document);
  // The value of the text as an owning Value, or nothing when it is not one
  // JSON document.
  std::optional<Value> parse(std::string_view text);

 private:
  Document scratch_;
};

// Parses one document with a reader of the calling thread; throws JsonError.
Value parse(std::string_view text);

struct WriteOptions {
  bool sortKeys = false;     // object keys in ascending byte (code point) order
  bool escapeSlash = false;  // "/" written as "\/"
};

// Compact JSON: no white space between tokens, non-ASCII as UTF-8, control
// characters as their short escape where JSON has one and \u00XX otherwise.
void write(const Value& value, std::string& out, WriteOptions options = {});
std::string toString(const Value& value, WriteOptions options = {});
// The same for a node of a document: the text a write of its toValue() gives.
void write(Node node, std::string& out, WriteOptions options = {});
std::string toString(Node node, WriteOptions options = {});
// A JSON string literal, quotes included.
void writeString(std::string_view text, std::string& out, bool escapeSlash);

}  // namespace tavix::json
