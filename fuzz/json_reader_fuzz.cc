// Differential check of our JSON reader against simdjson's DOM parser, which
// validates the whole document: both must accept exactly the same texts
// (nesting deeper than 1024 levels aside), and what we read must survive a
// write and a second read unchanged.

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static tavix::json::Reader reader;
  static simdjson::dom::parser dom;
  std::optional<tavix::json::Value> ours = reader.parse(text);
  simdjson::dom::element element;
  auto error = dom.parse(text).get(element);
  bool domAccepts = !error;
  bool tooDeep = error == simdjson::DEPTH_ERROR;
  // simdjson's DOM refuses numbers beyond its range (1e400, huge integers)
  // that we keep as text.
  bool bigInteger = error == simdjson::NUMBER_ERROR;
  if (ours.has_value() != domAccepts && !tooDeep && !(ours && bigInteger)) std::abort();
  if (!ours) return 0;
  for (bool sorted : {false, true}) {
    for (bool slash : {false, true}) {
      std::string written = tavix::json::toString(*ours, {.sortKeys = sorted, .escapeSlash = slash});
      std::optional<tavix::json::Value> again = reader.parse(written);
      if (!again) std::abort();
      if (!sorted && !(*again == *ours)) std::abort();
    }
  }
  return 0;
}
