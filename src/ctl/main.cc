// tavix-capturectl: switches Tavix capture on and off and shows what the
// receiver has captured. Run "tavix-capturectl --help" for the commands.

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ctl/capture_ctl.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void requestStop(int signal) { stopSignal = signal; }

// Interrupting "events --follow" ends it normally; without SA_RESTART the
// poll's sleep and a question's read are cut short, so it ends at once. A
// closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) are stops as well: a page
// being written then ends at its next piece with its temporary file removed,
// and a change to the capture folder finishes under its lock, where the
// signal's default action would end it halfway.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

// Asks on the terminal; nobody can be asked when standard input is not one.
// Ctrl-C instead of an answer ends the command on a fresh line.
std::optional<bool> confirmOnTerminal(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  std::cerr << question << " [y/N] " << std::flush;
  // Waits in short steps, so that a Ctrl-C that comes before the read
  // starts is seen as well.
  for (;;) {
    if (stopSignal == SIGINT) {
      std::cerr << "\n";
      throw tavix::CaptureCtl::Interrupted{};
    }
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (tavix::files::waitForEvents(&input, 1, 100) > 0) break;
  }
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    if (stopSignal == SIGINT) throw tavix::CaptureCtl::Interrupted{};
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// The terminal's width when standard output is one: $COLUMNS when it holds a
// positive number (as a shell sets it), else what the terminal says, else 80.
size_t terminalWidth() {
  if (!isatty(STDOUT_FILENO)) return 0;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long value = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && value > 0 && value < 100000) return static_cast<size_t>(value);
  }
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The pager, as git runs it: $TAVIX_PAGER, else $PAGER, else "less", run by
// the shell with LESS=FRX unless LESS is set (quit when it fits one screen,
// pass colours, keep the screen). An empty pager or "cat" means none.
pid_t pager = -1;

// Whether an executable of that name is in one of $PATH's folders.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// A pager command made of plain words ("less", "less -R", "sed s/^/> /")
// is run directly, so that one that cannot start is known before any output
// goes to it; anything with shell syntax (quotes, variables, pipes, an
// assignment in front) is run by the shell. Nothing when it needs the shell.
std::optional<std::vector<std::string>> plainWords(std::string_view command) {
  std::vector<std::string> words(1);
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-_./:,+@%^=", c) == nullptr) return std::nullopt;
    words.back() += c;
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty() || words.front().find('=') != std::string::npos) return std::nullopt;
  return words;
}

void startPager() {
  if (pager > 0 || !isatty(STDOUT_FILENO)) return;
  const char* variable = "TAVIX_PAGER";
  const char* command = std::getenv(variable);
  if (command == nullptr) command = std::getenv(variable = "PAGER");
  if (command == nullptr) {
    if (!onPath("less")) return;
    command = "less";
  }
  if (*command == '\0' || std::strcmp(command, "cat") == 0) return;
  std::optional<std::vector<std::string>> words = plainWords(command);
  std::vector<std::string> arguments = words ? *words : std::vector<std::string>{"sh", "-c", command};
  std::cout.flush();
  tavix::process::HandOver started =
      tavix::process::handOutputTo(arguments, words.has_value(), {{"LESS", "FRX"}, {"LV", "-c"}});
  if (started.error != 0) {
    // The output goes to the terminal instead, and the reason to standard error.
    std::cerr << "tavix-capturectl: the pager \"" << command << "\" (" << variable
              << ") could not be started: " << std::strerror(started.error) << "; showing the output without it\n";
    return;
  }
  if (started.pid > 0) pager = started.pid;
}

// Lets the pager read the rest and waits until the person leaves it.
void finishPager() {
  if (pager <= 0) return;
  std::cout.flush();
  tavix::process::closeStandardOutput();
  // The person's Ctrl-C is for the pager while it runs.
  signal(SIGINT, SIG_IGN);
  tavix::process::waitForExit(pager);
  pager = -1;
}

// A pipe whose reader has closed it reports an error condition to poll.
bool standardOutputReaderGone() {
  struct pollfd descriptor = {STDOUT_FILENO, 0, 0};
  return errno == EPIPE || (tavix::files::waitForEvents(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLERR) != 0);
}

// Waits up to `interval` for standard output to report that its reader has
// gone: a pipe whose reader closed it reports an error, a terminal or socket
// a hang-up. A file or device reports neither, and the wait runs its course.
bool waitWatchingOutput(std::chrono::milliseconds interval) {
  struct pollfd descriptor = {STDOUT_FILENO, 0, 0};
  if (tavix::files::waitForEvents(&descriptor, 1, static_cast<int>(interval.count())) != 1) return false;  // time out, or a signal
  return (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (a pipe into "head") makes writes fail with
  // EPIPE, which ends the output quietly, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  installStopHandlers();

  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  tavix::CaptureCtl::Console console{
      std::cout,
      std::cerr,
      [] { return tavix::clock::now(); },
      confirmOnTerminal,
      [] { return stopSignal != 0; },
  };
  console.width = terminalWidth();
  console.page = startPager;
  console.readerGone = standardOutputReaderGone;
  console.waitWatchingOutput = waitWatchingOutput;
  int status = tavix::CaptureCtl::run(arguments, tavix::process::currentEnvironment(), console);
  finishPager();
  return status;
}
