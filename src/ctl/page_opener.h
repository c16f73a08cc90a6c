#pragma once
// "page --open": the page in a private temporary file, shown by the system's
// opener (open on macOS, xdg-open elsewhere), as people open a transcript.

#include <string>
#include <string_view>

#include "platform/files.h"

namespace tavix::CaptureCtl {

// A new file for the page in the temporary folder ($TMPDIR, else /tmp),
// named tavix-page-XXXXXX.html, created owner-only (0600) and exclusively,
// whatever the file-creation mask.
class PageFile {
 public:
  static PageFile make();
  // Appends bytes (short writes continued, EINTR retried).
  void write(std::string_view bytes);
  // Closes it; a failure to write it whole is thrown here at the latest.
  void close();
  const std::string& path() const { return path_; }

 private:
  PageFile(std::string path, files::Descriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  files::Descriptor fd_;
};

// "open" on macOS, "xdg-open" elsewhere.
const char* systemOpener();

// Runs the system's opener on the file (found on PATH) and waits for it;
// throws Failure saying why when it cannot be started or does not succeed.
void openWithSystemOpener(const std::string& path);

}  // namespace tavix::CaptureCtl
