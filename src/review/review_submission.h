#pragma once
// A review request sent through the submit_review tool, validated, with the
// digest that identifies it (and names the conversation it is filed under).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tavix {

class ReviewSubmission {
 public:
  // One piece of supporting context: who it came from ("user", "assistant",
  // "tool call" or "tool result") and its text as received.
  struct ContextEntry {
    std::string role;
    std::string text;
    bool operator==(const ContextEntry&) const = default;
  };

  // Validates the tool call's argument object and builds the submission.
  // Throws ReviewError with one of the messages below; the first rule that
  // fails decides which. Nothing is trimmed, truncated or dropped.
  static ReviewSubmission fromArguments(json::Node arguments);
  static ReviewSubmission fromArguments(const json::Value& arguments);
  // The digest of the submission fromArguments would build, validated the
  // same way, without copying its texts: for a caller that needs only the
  // digest.
  static std::string digestOf(json::Node arguments);

  // The person's question and the answer, exactly as received (not trimmed).
  const std::string& request() const { return request_; }
  const std::string& answer() const { return answer_; }
  // In the order received; empty when none was sent. At most 20 entries.
  const std::vector<ContextEntry>& context() const { return context_; }
  // 64 lower-case hexadecimal characters: the SHA-256 of the submission's
  // canonical JSON text (the object of its three members, compact, keys
  // sorted, "/" escaped). Equal submissions have equal digests.
  const std::string& digest() const { return digest_; }

  static constexpr std::string_view kQuestionAndAnswerMessage =
      "Supply the original question and completed answer, each between 1 and 60,000 characters.";
  static constexpr std::string_view kContextCountMessage =
      "Supply at most 20 supporting context entries.";
  static constexpr std::string_view kContextEntryMessage =
      "Context must contain visible user, assistant, tool call or tool result text, each "
      "between 1 and 60,000 characters.";
  static constexpr std::string_view kTotalMessage =
      "This review exceeds the 400,000-character capture limit. Select less supporting "
      "context; keep the original question and answer intact.";

  // Limits; characters are grapheme clusters.
  static constexpr size_t kMaxTextCharacters = 60'000;
  static constexpr size_t kMaxTextBytes = 240'000;
  static constexpr size_t kMaxContextEntries = 20;
  static constexpr size_t kMaxTotalCharacters = 400'000;

 private:
  ReviewSubmission() = default;

  // The submission's texts as views of the arguments, validated, and its digest.
  struct Validated;
  static Validated validate(json::Node arguments);

  // Characters a text was found to have: exactly, or at most.
  struct Characters {
    size_t count;
    bool exact;
  };
  // Whether one text is acceptable: something other than white space, at
  // most kMaxTextCharacters characters and at most kMaxTextBytes bytes.
  // When the answer needed the text's characters counted, the count is kept
  // in *characters so the total need not count them again.
  static bool validText(std::string_view text, std::optional<Characters>* characters = nullptr);

  std::string request_;
  std::string answer_;
  std::vector<ContextEntry> context_;
  std::string digest_;
};

}  // namespace tavix
