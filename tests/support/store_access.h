#pragma once
// Reaches the capture store's private operations from tests (the store names
// HookCaptureStoreAccess its friend). One definition for every test program:
// include this header rather than defining the struct again.

#include "store/hook_capture_store.h"

namespace tavix {

struct HookCaptureStoreAccess {
  static void prune(HookCaptureStore& store, double now) { store.prune(now); }
};

}  // namespace tavix
