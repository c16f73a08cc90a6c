#pragma once
// The error types of the program. The protocol layer is the one place that
// catches them and turns them into replies.

#include <exception>
#include <string>

namespace tavix {

// A failure whose text a person may read (validation messages, the store's
// file-type and size checks). Its description is exactly the message.
class ReviewError : public std::exception {
 public:
  explicit ReviewError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The store's own words for an item of the wrong kind in the capture folder
// (a link, a folder where a file belongs, a pipe): the receiver answers with
// them and the companion names the item before them.
inline constexpr const char* kUnexpectedFileType = "Tavix\u2019s capture folder contains an unexpected file type.";

// A failed system call: carries the errno code and names what failed.
class PosixError : public std::exception {
 public:
  PosixError(int code, std::string context);
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int code_;
  std::string what_;
};

// The generic "could not write the file" error (code 512), raised when a new
// file cannot be created or a temporary file cannot be renamed into place.
class FileWriteError : public std::exception {
 public:
  static constexpr int kCode = 512;
  explicit FileWriteError(std::string context);
  int code() const noexcept { return kCode; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace tavix
