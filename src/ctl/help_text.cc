/*
 * Builds the help text shown after the command list from the given capture folder path, the
 * retention limits kKeptConversations and kKeptDays, and kProgram.
 */
#include "ctl/help_text.h"

#include "ctl/ctl_common.h"

namespace tavix::CaptureCtl::Help {

std::string footer(const std::string& root) {
  // The root is inserted as given, unquoted; the counts are formatted with std::to_string, so the
  // text follows the constants if they change.
  return "Capture folder: $TESSARY_CAPTURE_ROOT when set, otherwise the folder \"Capture\" in Tavix's support "
         "folder; here " + root + ".\n"
         "The receiver keeps the " + std::to_string(kKeptConversations) + " most recent conversations of the last " +
         std::to_string(kKeptDays) + " days: when it files a prompt, it removes older ones.\n"
         "A conversation is named by its session key or the key's first 4 or more characters (as the client shows "
         "it), or by the first 4 or more digits of its digest, as \"events\" shows them.\n"
         "Run \"" + std::string(kProgram) + " help COMMAND\" for the options of one command.\n"
         "Exit status: 0 done; 1 no (plugin-older: not older; clear, enable, disable: not confirmed) or, for secrets, "
         "some found; 2 error, with "
         "the capture folder left as it was; 130 interrupted at a question.";
}

}  // namespace tavix::CaptureCtl::Help
