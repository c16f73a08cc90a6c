#pragma once
// The JSON reader: one pass over the text into a compact tape that points
// into it, read through Node views.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_error.h"
#include "json/value.h"

namespace tavix::json {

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
  // Storage reserved ahead and never filled before it is written, `size` of
  // it in use. A moved-from one is empty, so that a document read into again
  // after a move makes storage of its own.
  template <class T>
  struct Storage {
    std::unique_ptr<T[]> data;
    size_t size = 0;
    size_t capacity = 0;
    Storage() = default;
    Storage(Storage&& other) noexcept
        : data(std::move(other.data)), size(std::exchange(other.size, 0)), capacity(std::exchange(other.capacity, 0)) {}
    Storage& operator=(Storage&& other) noexcept {
      data = std::move(other.data);
      size = std::exchange(other.size, 0);
      capacity = std::exchange(other.capacity, 0);
      return *this;
    }
  };
  // The tape's entries.
  using Entries = Storage<uint32_t>;
  // The decoded strings, each a four-byte length and then its bytes.
  using Bytes = Storage<char>;
  // The reader's marks of the keys it compares (see Parser::key).
  using Marks = Storage<uint64_t>;
  std::unique_ptr<std::string> owned_;  // the text, when the document keeps its own
  std::string_view text_;
  Entries tape_;
  Bytes strings_;
  Marks keys_;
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

}  // namespace tavix::json
