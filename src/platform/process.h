#pragma once
// The running process: its environment, working directory and the current
// user's home folder, plus lexical path standardisation.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace tavix::process {

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

// The whole environment of this process. An entry without "=" is skipped; of
// two entries with the same name the first counts, as getenv(3) sees it.
Environment currentEnvironment();

// The current user's home folder: "HOME" when it holds an absolute path
// (standardised), otherwise the home folder of the current uid in the user
// database, otherwise "/".
std::string homeFolder(const Environment& env);

// The path made absolute against `workingDirectory` when it is relative, with
// "." and empty segments removed and each ".." taking away the segment before
// it ("/.." stays "/"). Purely lexical: symbolic links are not resolved. The
// empty path means the working directory. The result starts with "/" and has
// no trailing "/" (except "/" itself).
std::string standardisePath(const std::string& path, const std::string& workingDirectory);

// The process's current working directory; throws PosixError when it cannot
// be found (for example when it has been removed).
std::string currentDirectory();

// Lets the pipe open on `fd` hold `bytes` before a writer blocks, where the
// system allows a pipe's capacity to be set (Linux); elsewhere, or when `fd`
// is not a pipe or the user's pipe allowance is spent, nothing changes.
void enlargePipe(int fd, size_t bytes);

// Opens each closed standard descriptor (0, 1, 2) on /dev/null, so that the
// next file the process opens cannot take its number. Standard input and
// output are opened read-only (writing to that output fails as writing to a
// closed one does, rather than vanishing), standard error write-only. The
// descriptors stay open across exec. One that cannot be opened stays closed.
void openClosedStandardDescriptors();

// A program this process started, its standard input, output and error on
// pipes whose other ends this process holds (close-on-exec).
struct Child {
  pid_t pid = -1;
  files::Descriptor input;   // written to, read by the child
  files::Descriptor output;  // the child's standard output
  files::Descriptor errors;  // the child's standard error
};

// Starts the executable at `path` with `arguments` (the first being its
// name) and this process's environment. Throws PosixError: with the context
// "pipe" when a pipe cannot be made, with the path when the program cannot
// be started.
Child startWithPipes(const std::string& path, const std::vector<std::string>& arguments);

// Waits until the child ends (EINTR retried) and answers its wait status;
// nothing when it cannot be waited for.
std::optional<int> waitForExit(pid_t pid);

// Ends the child at once (SIGKILL); it is still to be waited for.
void killChild(pid_t pid);

// What became of a program started to read this process's output.
struct HandOver {
  pid_t pid = -1;  // the program, when it started
  int error = 0;   // why it could not be started (its exec failed), else 0
};

// Starts a program reading from a new pipe and, once it has started, makes
// that pipe this process's standard output: from then on, what is written
// there goes to it. `arguments[0]` is looked up in $PATH when `searchPath`,
// else `arguments` go to /bin/sh; `defaults` are set in its environment
// where they are not set already. A program whose start fails is waited for
// and its errno answered, and standard output stays as it was; when no pipe
// or process can be had, nothing is started and nothing said (pid -1, error 0).
HandOver handOutputTo(const std::vector<std::string>& arguments, bool searchPath,
                      const std::vector<std::pair<std::string, std::string>>& defaults);

// Closes standard output, so that the program reading it sees its end.
void closeStandardOutput();

}  // namespace tavix::process
