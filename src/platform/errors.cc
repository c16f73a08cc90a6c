/*
 * Builds error texts: the context plus strerror(code) for failed system calls, and a fixed prefix
 * before a write failure's context.
 */
#include "platform/errors.h"

#include <cstring>

namespace tavix {

PosixError::PosixError(int code, std::string context)
    : code_(code), what_(std::move(context) + ": " + std::strerror(code)) {}

FileWriteError::FileWriteError(std::string context)
    : what_("couldn't write " + std::move(context)) {}

}  // namespace tavix
