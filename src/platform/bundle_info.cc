#include "platform/bundle_info.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"

namespace tavix {
namespace {

// An Info.plist is a few kilobytes; anything this large is not one (and
// libplist takes 32-bit lengths).
constexpr off_t kPlistLimit = 16 << 20;

// "a/b/c" gives "c", a path with no slash is returned whole, and a trailing slash gives an empty
// view.
std::string_view lastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", but "/a" gives an empty view rather than "/". The parent chain in
// forExecutable thus runs out in empty views, and those fail its name checks.
std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? std::string_view() : path.substr(0, slash);
}

// The whole regular file at the path, or nothing. O_NONBLOCK keeps a FIFO in
// its place from hanging the open.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return after a successful open, the successful read included.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat info;
  // The checks run on the open descriptor, so they apply to the file actually opened; open follows
  // a symlink. Folders and FIFOs are refused here.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPlistLimit) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried rather than treated as failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The limit is checked again while reading, because the file can grow after fstat.
    if (bytes.size() > static_cast<size_t>(kPlistLimit)) return std::nullopt;
  }
  return bytes;
}

#ifndef __APPLE__
// The path of the running executable, as Linux's process file system gives it.
std::string executableOfThisProcess() {
  // readlink writes no terminator and truncates silently, so a result that fills the buffer may be
  // cut short. The buffer doubles (1024, 2048, … up to 65536) before the function gives up.
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t got = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return {};
    if (static_cast<size_t>(got) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(got));
    if (buffer.size() >= (1u << 16)) return {};
    buffer.resize(buffer.size() * 2);
  }
}
#endif

}  // namespace

BundleInfo BundleInfo::fromPlist(std::string_view bytes) {
  // The size bound also keeps the 32-bit cast below from losing length.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(kPlistLimit)) return {};
  plist_t root = nullptr;
  // The result code is ignored; a null root is taken as the failure.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return {};
  // Freeing the root frees the whole tree, including the value nodes reached while iterating, so
  // those are not freed one by one.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return {};

  std::map<std::string, Value> values;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  if (iter == nullptr) return {};
  std::unique_ptr<void, void (*)(void*)> iterOwner(iter, std::free);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    // A null value marks the end of the dictionary; any key handed back with it is still freed.
    if (value == nullptr) {
      std::free(key);
      break;
    }
    std::unique_ptr<char, void (*)(void*)> keyOwner(key, std::free);
    if (key == nullptr) continue;
    Value entry;
    if (plist_get_node_type(value) == PLIST_STRING) {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(value, &length);
      // Only string nodes get text; for every other kind, entry stays an empty optional.
      entry = text == nullptr ? std::string() : std::string(text, static_cast<size_t>(length));
    }
    // emplace keeps the first entry for a key and never overwrites it.
    values.emplace(key, std::move(entry));
  }
  return BundleInfo(std::move(values));
}

BundleInfo BundleInfo::forExecutable(const std::string& executablePath) {
  std::string path;
  try {
    // A relative path is resolved against the working directory, so ".." and "." parts are gone
    // before the parent checks. A PosixError from this step gives the empty dictionary.
    path = executablePath.starts_with('/') ? process::standardisePath(executablePath, "/")
                                           : process::standardisePath(executablePath, process::currentDirectory());
  } catch (const PosixError&) {
    return {};
  }
  // For "/x/X.app/Contents/MacOS/tool" this gives "/x/X.app/Contents/MacOS", then
  // "/x/X.app/Contents", then "/x/X.app".
  std::string_view macOS = parentOf(path);
  std::string_view contents = parentOf(macOS);
  std::string_view bundle = parentOf(contents);
  // Only the three folder names are checked; the executable's own name can be anything.
  if (lastSegment(macOS) != "MacOS" || lastSegment(contents) != "Contents" || !lastSegment(bundle).ends_with(".app")) {
    return {};
  }
  std::optional<std::string> bytes = readRegularFile(std::string(contents) + "/Info.plist");
  if (!bytes) return {};
  return fromPlist(*bytes);
}

#ifdef __APPLE__
namespace {

// The running application's own information dictionary, from the system's
// bundle services; only string values are kept as texts.
BundleInfo mainBundleDictionary() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFDictionaryRef dictionary = bundle ? CFBundleGetInfoDictionary(bundle) : nullptr;
  if (!dictionary) return {};
  std::map<std::string, BundleInfo::Value> values;
  CFIndex count = CFDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), items(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), items.data());
  auto text = [](CFStringRef s) -> std::optional<std::string> {
    // The maximum UTF-8 size plus one byte for the terminator.
    CFIndex length = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(length), '\0');
    if (!CFStringGetCString(s, buffer.data(), length, kCFStringEncodingUTF8)) return std::nullopt;
    // Trims the buffer at the first NUL, so a string holding a NUL keeps only the text before it.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
  };
  for (CFIndex i = 0; i < count; ++i) {
    // Keys that are not strings, or that fail to convert, are skipped.
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID()) continue;
    std::optional<std::string> key = text(static_cast<CFStringRef>(keys[i]));
    if (!key) continue;
    if (CFGetTypeID(items[i]) == CFStringGetTypeID()) {
      // A string value that fails to convert is also stored as a present but empty optional.
      values[*key] = text(static_cast<CFStringRef>(items[i]));
    } else {
      values[*key] = std::nullopt;  // present, but not a string
    }
  }
  return BundleInfo(std::move(values));
}

}  // namespace
#endif

const BundleInfo& BundleInfo::main() {
  // The lambda runs once, on the first call; every later call returns the same object.
  static const BundleInfo info = [] {
#ifdef __APPLE__
    return mainBundleDictionary();
#else
    std::string executable = executableOfThisProcess();
    // An unreadable /proc/self/exe gives the empty dictionary without resolving an empty path.
    return executable.empty() ? BundleInfo() : forExecutable(executable);
#endif
  }();
  return info;
}

// Gives nullopt both for an absent key and for a non-string value; contains() tells the two apart.
std::optional<std::string> BundleInfo::string(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavix
