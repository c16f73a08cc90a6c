/*
 * Lists possible secrets in the captured events. Each chosen conversation's stored lines are read
 * in turn, and findSecrets marks spans in each line. Each span becomes either a padded row under
 * its conversation's heading or one JSON record per output line. The folder is held for the whole
 * read and the pager is started before any output. A summary follows text output, and the answer
 * is kNo when anything was found, else kDone.
 */
#include "ctl/secret_listing.h"

#include <algorithm>
#include <map>
#include <optional>

#include "ctl/capture_folder.h"
#include "ctl/captured_events.h"
#include "ctl/conversation_lookup.h"
#include "ctl/secret_scanner.h"
#include "ctl/times.h"
#include "json/json.h"
#include "text/unicode_text.h"

namespace tavix::CaptureCtl {
namespace {

// Columns of a row: the event's time, its kind, the rule.
constexpr size_t kTimeColumns = 19;
constexpr size_t kKindColumns = 16;
constexpr size_t kRuleColumns = 23;

// Pads by display width, not bytes, so "abc" padded to 6 gains three spaces. Text already as wide
// as the column or wider is returned unchanged.
std::string pad(const std::string& text, size_t columns) {
  size_t width = text::displayWidth(text);
  return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace

int secrets(const HookCaptureStore& store, const SecretsOptions& options, Console& console) {
  // The folder is held by descriptor while it is read, as for "page".
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present()) requireFolder(store);
  const std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(folder.events);
  std::vector<CapturedEvents::Conversation> chosen;
  // With no sessions named, every listed conversation is scanned. Otherwise each name is resolved
  // in the order given, and two names for the same digest scan it once.
  if (options.sessions.empty()) chosen = listed;
  for (const std::string& session : options.sessions) {
    const std::string digest = resolveConversation(store, folder, session, /*mayWait=*/false, nullptr);
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.digest == digest; });
    if (found == listed.end()) throw Failure("no events of the conversation " + session + " in " + store.root());
    if (std::none_of(chosen.begin(), chosen.end(), [&](const auto& c) { return c.digest == digest; })) {
      chosen.push_back(*found);
    }
  }
  std::vector<std::string> digests;
  // Prefix lengths come from all listed digests, not only the chosen ones, so a conversation's
  // shortened digest does not change with which conversations are asked for.
  for (const auto& conversation : listed) digests.push_back(conversation.digest);
  std::map<std::string, size_t> lengths = shortLengths(digests);
  if (!options.json && !options.noPager) console.page();

  // A width of 0 means standard output is not a terminal, and lines are then left whole.
  auto fit = [&](const std::string& line) {
    return console.width > 0 ? CapturedEvents::fitColumns(line, console.width) : line;
  };
  int64_t total = 0, conversationsWith = 0;
  std::vector<SecretMatch> found;
  for (const auto& conversation : chosen) {
    bool headed = false;
    CapturedEvents::EventCursor cursor;
    cursor.readNew(folder.events, conversation, [&](std::string_view line) {
      // The stop request is checked once per stored line, so a long scan ends between lines
      // through Interrupted thrown out of the cursor.
      if (console.stopRequested()) throw Interrupted{};
      found.clear();
      findSecrets(line, found);
      if (found.empty()) return;
      const CapturedEvents::EventSummary event = CapturedEvents::summarise(line, 0);
      // A conversation's heading is written at its first match, so conversations without secrets
      // print nothing. From the second heading on, a blank line separates the groups.
      if (!headed) {
        headed = true;
        ++conversationsWith;
        if (!options.json) {
          if (conversationsWith > 1) console.out << "\n";
          std::string heading = "Conversation " + shown(conversation.digest.substr(0, lengths[conversation.digest]));
          std::string label = conversationLabel(folder.events, conversation.digest,
                                                console.width > 0 ? console.width : kExcerptCharacters);
          if (!label.empty()) heading += ": " + label;
          console.out << fit(heading) << "\n";
        }
      }
      for (const SecretMatch& match : found) {
        ++total;
        // The secret as it stands in the stored line (JSON-escaped), made
        // safe for a terminal.
        const std::string_view secret = line.substr(match.begin, match.end - match.begin);
        // match.begin and match.end index the stored line, so the secret is still JSON-escaped
        // here. It is masked unless --show was given.
        const std::string value = CapturedEvents::shownName(options.show ? std::string(secret) : maskedSecret(secret));
        if (options.json) {
          std::optional<std::string> time = event.at ? isoTime(*event.at) : std::nullopt;
          json::Value record = json::Value::object({
              {"session", json::Value::string(text::repairUtf8(conversation.digest))},
              {"time", time ? json::Value::string(*time) : json::Value::null()},
              {"event", json::Value::string(text::repairUtf8(event.kind))},
              {"rule", json::Value::string(std::string(match.rule))},
              {"secret", json::Value::string(text::repairUtf8(options.show ? secret : maskedSecret(secret)))},
              {"masked", json::Value::boolean(!options.show)},
          });
          console.out << CapturedEvents::terminalSafeJSON(json::toString(record)) << "\n";
        } else {
          // A row is two spaces, then the local time padded to 19 columns, the kind cut to one
          // line and to 16 columns, and the rule padded to 23, each separated by two spaces.
          std::string row = "  " + pad(event.at ? localTime(*event.at) : "(no time)", kTimeColumns) + "  " +
                            pad(CapturedEvents::fitColumns(CapturedEvents::oneLine(event.kind, kKindColumns),
                                                           kKindColumns),
                                kKindColumns) +
                            "  " + pad(std::string(match.rule), kRuleColumns) + "  ";
          // A secret asked for whole is never cut; a masked one is short.
          console.out << (options.show ? row + value : fit(row + value)) << "\n";
        }
        // Writes fail with EPIPE once a reader has left, because SIGPIPE is ignored. The failed
        // stream state is handed to checkOutput.
        if (!console.out) checkOutput(console);
      }
    });
  }
  if (!options.json) {
    if (total == 0) {
      // With nothing found, the count is of the conversations scanned, not of those with matches.
      console.out << "No possible secrets in " << plural(static_cast<int64_t>(chosen.size()), "conversation", "conversations")
                  << ".\n";
    } else {
      console.out << "\n"
                  << plural(total, "possible secret", "possible secrets") << " in "
                  << plural(conversationsWith, "conversation", "conversations") << "."
                  << (options.show ? "" : " Run with --show to see them whole.") << "\n";
    }
  }
  return total > 0 ? kNo : kDone;
}

}  // namespace tavix::CaptureCtl
