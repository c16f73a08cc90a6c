// Differential check of the store's records: a text read by the quick
// reading of the plain form must give what the JSON reader gives for the
// same text (the record, or the same error). A leading space makes any text
// one that the quick reading leaves to the reader.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json_error.h"
#include "store/asking.h"
#include "store/capture_policy.h"

namespace {

template <class Record>
std::string outcome(const std::string& text) {
  try {
    return Record::fromJSON(text).toJSON();
  } catch (const tavix::JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

template <class Record>
void check(const std::string& text) {
  if (outcome<Record>(text) != outcome<Record>(" " + text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check<tavix::CapturePolicy>(text);
  check<tavix::CaptureConnection>(text);
  check<tavix::Asking>(text);
  return 0;
}
