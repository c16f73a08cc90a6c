// Retention: after a prompt event or a review the capture folder keeps only
// the 50 most recently modified event files of the last seven days, and the
// ask records of the conversations it kept. Files are only listed and
// removed, never opened.

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "store/hook_capture_store.h"

namespace tavix {
namespace {

constexpr size_t kMostEventFiles = 50;
constexpr double kGreatestAge = 604'800;  // seven days, in seconds

// The part of a name after its last full stop, and the part before it.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}
std::string_view stemOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}
bool hasExtension(std::string_view name, std::string_view extension) {
  return name.rfind('.') != std::string_view::npos && extensionOf(name) == extension;
}

struct EventFile {
  std::string name;
  double modified;
};

}  // namespace

// Runs inside the caller's capture lock and takes none itself. The first
// failure (a listing or a removal) ends the run; removals made before it stay.
void HookCaptureStore::prune(double now) {
  const std::string events = eventsDirectory();
  const std::string sessions = sessionsDirectory();

  std::vector<EventFile> files;
  for (auto& entry : files::listDirectory(events, /*withModificationTimes=*/true)) {
    if (!hasExtension(entry.name, "jsonl")) continue;
    // A file whose time cannot be read sorts as the oldest of all.
    double modified = entry.modified.value_or(-std::numeric_limits<double>::infinity());
    files.push_back({std::move(entry.name), modified});
  }
  // Newest first; equal times keep the listing's order.
  std::stable_sort(files.begin(), files.end(),
                   [](const EventFile& a, const EventFile& b) { return a.modified > b.modified; });

  const double cutOff = now - kGreatestAge;
  std::unordered_set<std::string> kept;
  for (size_t position = 0; position < files.size(); ++position) {
    const EventFile& file = files[position];
    if (position >= kMostEventFiles || file.modified < cutOff) {
      files::removeAll(events + "/" + file.name);
    } else {
      kept.emplace(stemOf(file.name));
    }
  }

  for (const auto& entry : files::listDirectory(sessions, /*withModificationTimes=*/false)) {
    if (!hasExtension(entry.name, "json")) continue;
    if (kept.count(std::string(stemOf(entry.name))) == 0) files::removeAll(sessions + "/" + entry.name);
  }
}

}  // namespace tavix
