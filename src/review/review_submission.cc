#include "review/review_submission.h"

#include <array>
#include <optional>
#include <utility>

#include "digest/capture_digest.h"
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

// The text the digest is taken of: the object {"request", "answer",
// "context": [{"role", "text"}...]} as compact JSON with its keys sorted and
// "/" escaped. The keys are fixed, so they are written directly in sorted
// order; the strings go through the JSON writer's own escaping. This is the
// same text the writer gives for the whole object with sorted keys, without
// first copying every text (up to megabytes) into a JSON value.
std::string canonicalText(const std::string& request, const std::string& answer,
                          const std::vector<ReviewSubmission::ContextEntry>& context) {
  constexpr bool kEscapeSlash = true;
  size_t size = request.size() + answer.size() + 64;
  for (const ReviewSubmission::ContextEntry& entry : context) {
    size += entry.role.size() + entry.text.size() + 32;
  }
  std::string out;
  out.reserve(size + size / 8);
  out += R"({"answer":)";
  json::writeString(answer, out, kEscapeSlash);
  out += R"(,"context":[)";
  for (size_t i = 0; i < context.size(); ++i) {
    out += i == 0 ? R"({"role":)" : R"(,{"role":)";
    json::writeString(context[i].role, out, kEscapeSlash);
    out += R"(,"text":)";
    json::writeString(context[i].text, out, kEscapeSlash);
    out += '}';
  }
  out += R"(],"request":)";
  json::writeString(request, out, kEscapeSlash);
  out += '}';
  return out;
}

}  // namespace

bool ReviewSubmission::validText(std::string_view text, std::optional<size_t>* characters) {
  // Every way to fail gives the same answer, so the cheap checks go first.
  // A grapheme cluster takes at least one byte, so a text of at most
  // kMaxTextCharacters bytes cannot have too many characters and needs no
  // count.
  if (text.size() > kMaxTextBytes) return false;
  if (text::trimWhiteSpace(text).empty()) return false;
  if (text.size() <= kMaxTextCharacters) return true;
  const size_t count = text::graphemeCount(text);
  if (characters != nullptr) *characters = count;
  return count <= kMaxTextCharacters;
}

ReviewSubmission ReviewSubmission::fromArguments(const json::Value& arguments) {
  const json::Document document = json::Document::from(arguments);
  return fromArguments(document.root());
}

ReviewSubmission ReviewSubmission::fromArguments(json::Node arguments) {
  // Anything but an object has no question or answer to offer.
  if (!arguments.isObject()) reject(kQuestionAndAnswerMessage);
  for (const json::Node::Member& member : arguments.members()) {
    if (!isArgumentKey(member.key)) reject(kQuestionAndAnswerMessage);
  }

  // Every accepted text (request, answer, then each context text) with its
  // character count where validText had to make one, for the total.
  struct AcceptedText {
    std::string_view text;
    std::optional<size_t> characters;
  };
  std::vector<AcceptedText> texts;
  texts.reserve(2 + kMaxContextEntries);
  const auto accept = [&texts](std::optional<std::string_view> text) {
    std::optional<size_t> characters;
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

  std::vector<std::string_view> roles;
  roles.reserve(entries.size());
  for (json::Node entry : entries) {
    // Exactly the two keys: two members, and both of them found.
    const std::optional<std::string_view> role = entry.findString("role");
    if (entry.size() != 2 || !role || !isRole(*role) || !accept(entry.findString("text"))) {
      reject(kContextEntryMessage);
    }
    roles.push_back(*role);
  }

  // Every text has at least as many bytes as characters, so when the bytes
  // stay within the limit the characters do too and nothing is counted.
  size_t totalBytes = 0;
  for (const AcceptedText& accepted : texts) totalBytes += accepted.text.size();
  if (totalBytes > kMaxTotalCharacters) {
    size_t total = 0;
    for (const AcceptedText& accepted : texts) {
      total += accepted.characters ? *accepted.characters : text::graphemeCount(accepted.text);
    }
    if (total > kMaxTotalCharacters) reject(kTotalMessage);
  }

  // Only an accepted submission copies its texts.
  std::vector<ContextEntry> context;
  context.reserve(roles.size());
  for (size_t i = 0; i < roles.size(); ++i) {
    context.push_back(ContextEntry{std::string(roles[i]), std::string(texts[2 + i].text)});
  }
  return ReviewSubmission(std::string(*request), std::string(*answer), std::move(context));
}

ReviewSubmission::ReviewSubmission(std::string request, std::string answer,
                                   std::vector<ContextEntry> context)
    : request_(std::move(request)), answer_(std::move(answer)), context_(std::move(context)) {
  digest_ = CaptureDigest::string(canonicalText(request_, answer_, context_));
}

}  // namespace tavix
