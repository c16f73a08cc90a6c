#pragma once
// Owner-only files outside the locked store operations: permission
// restriction, atomic private writes and lenient JSON records. None of these
// takes the capture lock.

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "json/json.h"

namespace tavix {

namespace PrivateFiles {

// Sets the item's permission bits to exactly `mode` unless they already are;
// the item is looked at and changed without following a symbolic link (a link
// there fails). Throws PosixError.
void restrictToOwner(const std::string& path, mode_t mode);

// Creates the target's folder (0700, with missing parents), then replaces the
// target atomically with the bytes, owner-only (0600). Throws FileWriteError
// when the temporary file cannot be created or renamed (it is then removed).
void write(std::string_view bytes, const std::string& path);

}  // namespace PrivateFiles

// The same as PrivateFiles::write.
void writePrivately(std::string_view bytes, const std::string& path);

// The JSON text of writeJSON's readable form: two-space indentation, keys
// sorted, "/" escaped, " : " between a key and its value.
std::string readableJSON(const json::Value& value);

// The record in the file, or nothing on any failure (no file, unreadable,
// not JSON, not the record's shape). No file-type check and no size limit.
template <class Record>
std::optional<Record> readJSON(const std::string& path);

// Writes the record with PrivateFiles::write: `readable` gives indented JSON
// with sorted keys; otherwise compact JSON with "/" escaped.
template <class Record>
void writeJSON(const Record& record, const std::string& path, bool readable);

// Implementation of the templates.
std::optional<json::Value> readJSONValue(const std::string& path);
void writeJSONValue(const json::Value& value, const std::string& path, bool readable);

template <class Record>
std::optional<Record> readJSON(const std::string& path) {
  std::optional<json::Value> value = readJSONValue(path);
  if (!value) return std::nullopt;
  try {
    return Record::fromJSON(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class Record>
void writeJSON(const Record& record, const std::string& path, bool readable) {
  writeJSONValue(record.toJSON(), path, readable);
}

}  // namespace tavix
