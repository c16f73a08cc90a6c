#pragma once
// The running process: its environment, working directory and the current
// user's home folder, plus lexical path standardisation.

#include <cstddef>
#include <map>
#include <string>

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

}  // namespace tavix::process
