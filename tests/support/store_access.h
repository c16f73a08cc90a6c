#pragma once
// Reaches the capture store's private operations from tests (the store names
// HookCaptureStoreAccess its friend). One definition for every test program:
// include this header rather than defining the struct again.

#include <optional>
#include <string>

#include "json/json.h"
#include "store/hook_capture_store.h"

namespace tavix {

struct HookCaptureStoreAccess {
  static void prune(HookCaptureStore& store, double now) { store.prune(now); }
  static std::optional<FirstMessageAsk> ask(HookCaptureStore& store, CaptureTool tool,
                                            const std::string& session, const std::string& name,
                                            const json::Value& arguments, const std::string& generation) {
    return store.ask(tool, session, name, arguments, generation);
  }
};

}  // namespace tavix
