// Feeds arbitrary request lines to the protocol handler. It must never throw
// or crash, and every reply must itself be valid JSON with exactly the three
// members of a JSON-RPC reply.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "protocol/capture_protocol.h"

namespace {

tavix::HookCaptureStore& store() {
  // A capture folder that can never be created: tool calls that reach the
  // store fail fast instead of filling the disk.
  static tavix::HookCaptureStore s("/proc/tavix-fuzz/capture");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavix::CaptureProtocol protocol(store());
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string reply;
  if (!protocol.handle(line, reply)) return 0;
  tavix::json::Reader reader;
  std::optional<tavix::json::Value> parsed = reader.parse(reply);
  if (!parsed || !parsed->isObject() || parsed->asObject().size() != 3 || !parsed->find("jsonrpc") ||
      !parsed->find("id") || (!parsed->find("result") == !parsed->find("error"))) {
    std::abort();
  }
  return 0;
}
