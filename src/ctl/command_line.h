#pragma once
// The command line checked before the parser reads it, so that every
// mistake is explained in tavix-capturectl's own words, with "did you mean"
// where a word is near a known one.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::CaptureCtl {

// A command line that the program cannot take, in its own words. `command`
// is the command at hand ("" before one), whose help the message points to.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string command, const std::string& message)
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// Where to read more after a usage error.
std::string helpPointer(const std::string& command);

// Whether a word asks for help.
bool isHelpWord(std::string_view word);

// Checks a command line against the options and arguments the program
// takes, so that every mistake is explained in this program's words (the
// parser then only reads what is known to be right). `top` is the program,
// `command` the command at hand (nullptr before one).
void checkArguments(const std::vector<std::string>& arguments, size_t first, CLI::App* top, CLI::App* command);

// A count of events given on the command line: a whole number, 0 or more.
size_t eventCount(const std::string& option, const std::string& text);

}  // namespace tavix::CaptureCtl
