#include "review/review_submission.h"

#include <array>
#include <optional>
#include <utility>

#include "digest/sha256.h"
#include "platform/errors.h"
#include "text/unicode_text.h"

namespace tavix {
namespace {

constexpr std::array<std::string_view, 3> kArgumentKeys = {"request", "answer", "context"};
constexpr std::array<std::string_view, 4> kRoles = {"user", "assistant", "tool call",
                                                    "tool result"};

[[noreturn]] void reject(std::string_view message) { throw ReviewError(std::string(message)); }

bool isArgumentKey(std::string_view key) {
  for (std::string_view accepted : kArgumentKeys) {
    if (key == accepted) return true;
  }
  return false;
}

bool isRole(std::string_view role) {
  for (std::string_view accepted : kRoles) {
    if (role == accepted) return true;
  }
  return false;
}

// Hashes the text the digest is taken of: the object {"request", "answer",
// "context": [{"role", "text"}...]} as compact JSON with its keys sorted and
// "/" escaped, as the JSON writer writes it. The keys are fixed, so they are
// written directly in sorted order; each string goes through the writer's own
// escaping a piece at a time into one small buffer, which the hasher reads.
// (Escaping goes byte by byte, so the pieces' escapes, put together, are the
// whole text's.) The text, megabytes for a long review, is never held whole.
class CanonicalDigest {
 public:
  CanonicalDigest() { buffer_.reserve(kPiece * 6 + 2); }  // at most six bytes per byte, and quotes
  void raw(std::string_view text) { hasher_.update(text); }
  void string(std::string_view text) {
    hasher_.update("\"");
    for (size_t at = 0; at < text.size(); at += kPiece) {
      buffer_.clear();
      json::writeString(text.substr(at, kPiece), buffer_, true);
      hasher_.update(std::string_view(buffer_).substr(1, buffer_.size() - 2));
    }
    hasher_.update("\"");
  }
  std::string finish() { return SHA256Digest::hex(hasher_.finish()); }

 private:
  static constexpr size_t kPiece = 16 * 1024;
  SHA256Digest::Hasher hasher_;
  std::string buffer_;
};

}  // namespace

bool ReviewSubmission::validText(std::string_view text, std::optional<Characters>* characters) {
  // Every way to fail gives the same answer, so the cheap checks go first.
  // A grapheme cluster takes at least one byte, so a text of at most
  // kMaxTextCharacters bytes cannot have too many characters and needs no
  // count; nor does one whose bound (a pass over its code points) is within
  // the limit. Only a text that the bound puts over it is segmented.
  if (text.size() > kMaxTextBytes) return false;
  if (text::trimWhiteSpace(text).empty()) return false;
  if (text.size() <= kMaxTextCharacters) return true;
  Characters found{text::graphemeCountBound(text), false};
  if (found.count > kMaxTextCharacters) found = {text::graphemeCount(text), true};
  if (characters != nullptr) *characters = found;
  return found.count <= kMaxTextCharacters;
}

ReviewSubmission ReviewSubmission::fromArguments(const json::Value& arguments) {
  const json::Document document = json::Document::from(arguments);
  return fromArguments(document.root());
}

struct ReviewSubmission::Validated {
  std::string_view request, answer;
  std::vector<std::pair<std::string_view, std::string_view>> context;  // role, text
  std::string digest;
};

ReviewSubmission::Validated ReviewSubmission::validate(json::Node arguments) {
  // Anything but an object has no question or answer to offer.
  if (!arguments.isObject()) reject(kQuestionAndAnswerMessage);
  for (const json::Node::Member& member : arguments.members()) {
    if (!isArgumentKey(member.key)) reject(kQuestionAndAnswerMessage);
  }

  // Every accepted text (request, answer, then each context text) with its
  // characters where validText had to find them, for the total.
  struct AcceptedText {
    std::string_view text;
    std::optional<Characters> characters;
  };
  std::vector<AcceptedText> texts;
  texts.reserve(2 + kMaxContextEntries);
  const auto accept = [&texts](std::optional<std::string_view> text) {
    std::optional<Characters> characters;
    if (!text || !validText(*text, &characters)) return false;
    texts.push_back({*text, characters});
    return true;
  };

  const std::optional<std::string_view> request = arguments.findString("request");
  if (!accept(request)) reject(kQuestionAndAnswerMessage);
  const std::optional<std::string_view> answer = arguments.findString("answer");
  if (!accept(answer)) reject(kQuestionAndAnswerMessage);

  // The shape of the whole list is checked before any entry is looked at;
  // a list longer than the limit is refused without reading further.
  std::vector<json::Node> entries;
  if (const std::optional<json::Node> context = arguments.find("context")) {
    if (!context->isArray()) reject(kContextCountMessage);
    for (json::Node entry : context->elements()) {
      if (entries.size() == kMaxContextEntries) reject(kContextCountMessage);
      entries.push_back(entry);
    }
    for (json::Node entry : entries) {
      if (!entry.isObject()) reject(kContextCountMessage);
    }
  }

  Validated validated;
  validated.request = *request;
  validated.answer = *answer;
  validated.context.reserve(entries.size());
  for (json::Node entry : entries) {
    // Exactly the two keys: two members, and both of them found.
    const std::optional<std::string_view> role = entry.findString("role");
    if (entry.size() != 2 || !role || !isRole(*role) || !accept(entry.findString("text"))) {
      reject(kContextEntryMessage);
    }
    validated.context.emplace_back(*role, texts.back().text);
  }

  // Every text has at least as many bytes as characters, so when the bytes
  // stay within the limit the characters do too and nothing is counted. Nor
  // is anything segmented when the texts' bounds stay within it.
  size_t totalBytes = 0;
  for (const AcceptedText& accepted : texts) totalBytes += accepted.text.size();
  if (totalBytes > kMaxTotalCharacters) {
    size_t atMost = 0;
    for (const AcceptedText& accepted : texts) {
      atMost += accepted.characters ? accepted.characters->count : text::graphemeCountBound(accepted.text);
    }
    if (atMost > kMaxTotalCharacters) {
      size_t total = 0;
      for (const AcceptedText& accepted : texts) {
        const bool exact = accepted.characters && accepted.characters->exact;
        total += exact ? accepted.characters->count : text::graphemeCount(accepted.text);
      }
      if (total > kMaxTotalCharacters) reject(kTotalMessage);
    }
  }

  CanonicalDigest digest;
  digest.raw(R"({"answer":)");
  digest.string(validated.answer);
  digest.raw(R"(,"context":[)");
  for (size_t i = 0; i < validated.context.size(); ++i) {
    digest.raw(i == 0 ? R"({"role":)" : R"(,{"role":)");
    digest.string(validated.context[i].first);
    digest.raw(R"(,"text":)");
    digest.string(validated.context[i].second);
    digest.raw("}");
  }
  digest.raw(R"(],"request":)");
  digest.string(validated.request);
  digest.raw("}");
  validated.digest = digest.finish();
  return validated;
}

ReviewSubmission ReviewSubmission::fromArguments(json::Node arguments) {
  Validated validated = validate(arguments);
  // Only an accepted submission copies its texts.
  ReviewSubmission submission;
  submission.request_ = std::string(validated.request);
  submission.answer_ = std::string(validated.answer);
  submission.context_.reserve(validated.context.size());
  for (const auto& [role, text] : validated.context) {
    submission.context_.push_back(ContextEntry{std::string(role), std::string(text)});
  }
  submission.digest_ = std::move(validated.digest);
  return submission;
}

std::string ReviewSubmission::digestOf(json::Node arguments) { return validate(arguments).digest; }

}  // namespace tavix
