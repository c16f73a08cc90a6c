// Retention: after a prompt event or a review the capture folder keeps only
// the most recently modified event files of the last days (as many and as
// old as capture_layout.h says), and the ask records of the conversations it
// kept; temporary files that killed writers left in "sessions" go too. Files are only listed and removed,
// never opened. The conversation being recorded always stays, and a time
// later than now (a clock set back, files copied with their times) counts as
// now, for the order as for the age.

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "store/capture_layout.h"
#include "store/hook_capture_store.h"

namespace tavix {
namespace {

using capture_layout::hasExtension;
using capture_layout::kEventExtension;
using capture_layout::kRecordExtension;
using capture_layout::stemOf;

struct EventFile {
  std::string name;
  double modified;
};

// The event files newest first: the first `kept` stay, the rest are removed
// in that order. `keptStems` holds the stems of those that stay, sorted: a few
// dozen, looked up without making a string.
struct EventPlan {
  std::vector<EventFile> files;
  size_t kept = 0;
  std::vector<std::string_view> keptStems;  // into `files`
};

EventPlan planEvents(std::vector<files::DirectoryEntry> entries, double now, std::string_view recording) {
  EventPlan plan;
  std::vector<EventFile>& files = plan.files;
  for (auto& entry : entries) {
    if (!hasExtension(entry.name, kEventExtension)) continue;
    // A file whose time cannot be read sorts as the oldest of all; one from
    // the future is as new as now, and no newer.
    double modified = std::min(entry.modified.value_or(-std::numeric_limits<double>::infinity()), now);
    // The conversation being recorded comes first, whatever its time says:
    // its event was just saved, and its prompt must stay.
    if (!recording.empty() && entry.name == recording) modified = std::numeric_limits<double>::infinity();
    files.push_back({std::move(entry.name), modified});
  }
  // Newest first; equal times keep the listing's order.
  std::stable_sort(files.begin(), files.end(),
                   [](const EventFile& a, const EventFile& b) { return a.modified > b.modified; });
  // Those that stay are a leading run: the newest, up to the cut-off.
  const double cutOff = now - capture_layout::kKeptSeconds;
  while (plan.kept < files.size() && plan.kept < capture_layout::kKeptConversations && files[plan.kept].modified >= cutOff) {
    plan.keptStems.push_back(stemOf(files[plan.kept].name));
    ++plan.kept;
  }
  std::sort(plan.keptStems.begin(), plan.keptStems.end());
  return plan;
}

// The ask records whose conversation has no event file left.
std::vector<std::string> orphans(const std::vector<files::DirectoryEntry>& entries,
                                 const std::vector<std::string_view>& keptStems) {
  std::vector<std::string> remove;
  for (const auto& entry : entries) {
    if (!hasExtension(entry.name, kRecordExtension)) continue;
    if (!std::binary_search(keptStems.begin(), keptStems.end(), stemOf(entry.name))) remove.push_back(entry.name);
  }
  return remove;
}

// Removes the temporary files that writers killed before their rename left
// in the folder. Every writer holds the capture lock, as the caller does, so
// each one is abandoned, whatever its age. A failure leaves the rest for the
// next run: these files hold nothing anyone reads.
void removeAbandonedTemporaries(const files::Directory& folder, const std::vector<files::DirectoryEntry>& entries) {
  for (const files::DirectoryEntry& entry : entries) {
    if (!HookCaptureStore::isStoreTemporary(entry.name)) continue;
    try {
      std::optional<files::Attributes> attributes = folder.attributes(entry.name);
      if (attributes && attributes->type == files::FileType::Regular) folder.removeFile(entry.name);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

// Runs inside the caller's capture lock and takes none itself. Both folders
// are listed afresh on every run. The first failure (a listing or a removal)
// ends the run; removals made before it stay.
void HookCaptureStore::prune(const OpenFolder& folder, double now, std::string_view recording) {
  const EventPlan plan = planEvents(folder.events.list(/*withModificationTimes=*/true), now, recording);
  for (size_t i = plan.kept; i < plan.files.size(); ++i) folder.events.removeAll(plan.files[i].name);
  const std::vector<files::DirectoryEntry> records = folder.sessions.list(/*withModificationTimes=*/false);
  for (const std::string& name : orphans(records, plan.keptStems)) folder.sessions.removeAll(name);
  // (Writers now make their temporary files in the capture folder, which
  // each locked operation clears; these are from writers that did not.)
  removeAbandonedTemporaries(folder.sessions, records);
}

bool HookCaptureStore::isStoreTemporary(std::string_view name) {
  if (!files::isTemporaryName(name)) return false;
  const std::string_view target = name.substr(1, name.size() - 1 - 37);
  return hasExtension(target, capture_layout::kRecordExtension) || hasExtension(target, capture_layout::kEventExtension);
}

}  // namespace tavix
