#pragma once
// Checks on what a test left on disk, looked at without following links.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace tavix::testing {

// The permission bits of the path itself (a failing lstat is a test failure).
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether anything, a dangling link too, stands at the path.
inline bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tavix::testing
