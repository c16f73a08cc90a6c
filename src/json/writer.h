#pragma once
// The JSON writer: compact text from a Value or from a document's Node.

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tavix::json {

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
