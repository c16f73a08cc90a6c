#include "ctl/ctl_common.h"

#include "ctl/captured_events.h"

namespace tavix::CaptureCtl {

std::string shown(std::string_view name) { return CapturedEvents::shownName(name); }

std::string field(std::string_view text) { return CapturedEvents::oneLine(text, 200); }

std::string shownMessage(std::string_view message) {
  std::string result;
  for (;;) {
    size_t lf = message.find('\n');
    result += shown(message.substr(0, lf));
    if (lf == std::string_view::npos) return result;
    result += '\n';
    message.remove_prefix(lf + 1);
  }
}

std::string typedText(std::string_view typed) { return "\"" + shown(typed) + "\""; }

std::string plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void checkOutput(Console& console) {
  console.out.flush();
  if (console.out) return;
  if (console.readerGone()) throw ReaderGone{};
  throw Failure("couldn't write to standard output");
}

}  // namespace tavix::CaptureCtl
