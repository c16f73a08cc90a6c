#pragma once
// The JSON room's one failure: text that is not JSON, or JSON that does not
// have the shape a record needs.

#include <exception>
#include <string>

namespace tavix {

class JsonError : public std::exception {
 public:
  explicit JsonError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace tavix
