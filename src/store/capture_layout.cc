#include "store/capture_layout.h"

#include <cerrno>

namespace tavix::capture_layout {

std::string eventFileName(std::string_view digest) { return std::string(digest) + '.' + kEventExtension; }

std::string askRecordFileName(std::string_view digest) { return std::string(digest) + '.' + kRecordExtension; }

bool hasExtension(std::string_view name, std::string_view extension) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == extension;
}

std::string_view stemOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool isOurs(const files::Attributes& attributes) {
  return attributes.owner == files::effectiveUser() &&
         (attributes.type == files::FileType::Directory || attributes.links == 1);
}

bool notAFolder(int code) {
  // A link fails with ELOOP (EMLINK on some systems, EFTYPE on others),
  // anything else that is not a folder with ENOTDIR.
  return code == ELOOP || code == ENOTDIR || code == EMLINK
#ifdef EFTYPE
         || code == EFTYPE
#endif
      ;
}

}  // namespace tavix::capture_layout
