/*
 * Writes owner-only files and turns JSON records into file bytes and back. PrivateFiles::write
 * creates the target's folder before its atomic write. writeJSONValue picks the compact or
 * indented form and hands the bytes to that write. readJSONValue turns any read or parse exception
 * into nothing. restrictToOwner reads the current permission bits first, so an item already at the
 * mode gets no change call.
 */
#include "store/private_files.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/files.h"

namespace tavix {

void PrivateFiles::restrictToOwner(const std::string& path, mode_t mode) {
  if (files::requireLinkAttributes(path).permissions == mode) return;
  files::setPermissionsNoFollow(path, mode);
}

void PrivateFiles::write(std::string_view bytes, const std::string& path) {
  // The parent chain must exist before the atomic write can create its temporary file and rename
  // it into place.
  files::createDirectories(files::parentPath(path), 0700);
  files::atomicWritePrivate(path, bytes);
}

void writePrivately(std::string_view bytes, const std::string& path) { PrivateFiles::write(bytes, path); }

namespace {

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeReadable(const json::Value& value, std::string& out, int depth) {
  // Empty arrays and objects fall through to json::write, so they print inline as [] and {}.
  if (value.isArray() && !value.asArray().empty()) {
    out += '[';
    bool first = true;
    for (const json::Value& item : value.asArray()) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      writeReadable(item, out, depth + 1);
    }
    indent(out, depth);
    out += ']';
  } else if (value.isObject() && !value.asObject().empty()) {
    std::vector<const json::Member*> members;
    for (const json::Member& member : value.asObject()) members.push_back(&member);
    // Members are written one by one rather than through json::write, so the key order is fixed
    // here by byte comparison.
    std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    out += '{';
    bool first = true;
    for (const json::Member* member : members) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      json::writeString(member->key, out, true);
      out += " : ";
      writeReadable(member->value, out, depth + 1);
    }
    indent(out, depth);
    out += '}';
  } else {
    json::write(value, out, {.sortKeys = true, .escapeSlash = true});
  }
}

}  // namespace

std::string readableJSON(const json::Value& value) {
  std::string out;
  writeReadable(value, out, 0);
  return out;
}

std::optional<json::Value> readJSONValue(const std::string& path) {
  try {
    return json::parse(files::readFile(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeJSONValue(const json::Value& value, const std::string& path, bool readable) {
  std::string bytes = readable ? readableJSON(value) : json::toString(value, {.sortKeys = false, .escapeSlash = true});
  PrivateFiles::write(bytes, path);
}

}  // namespace tavix
