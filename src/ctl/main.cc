// tavix-capturectl: switches Tavix capture on and off and shows what the
// receiver has captured. Run "tavix-capturectl --help" for the commands.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/capture_ctl.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void requestStop(int signal) { stopSignal = signal; }

// Interrupting "events --follow" ends it normally; without SA_RESTART the
// poll's sleep is cut short, so it ends at once.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Asks on the terminal; nobody can be asked when standard input is not one.
std::optional<bool> confirmOnTerminal(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away (a pipe into "head") makes writes fail, which
  // ends the command, instead of killing it silently.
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
  return tavix::CaptureCtl::run(arguments, tavix::process::currentEnvironment(), console);
}
