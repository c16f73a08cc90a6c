// tools/call: checks the call, files it with one store recording, and turns
// the store's answer into the tool result the model sees.

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "protocol/capture_protocol.h"
#include "protocol/tool_result.h"
#include "review/review_submission.h"

namespace tavix {

namespace {

const std::string kCaptureFailure = "Tavix could not save this capture event. Check Tavix\u2019s capture settings.";
const std::string kReviewRefusal = "Enable Claude capture in Tavix before submitting a review.";
const std::string kMissingFieldsStart =
    "Tavix could not save this capture event: it needs tavix_session_key and hook_event_name, and received ";

// The session key as sent, when it is a non-empty string of at most 512 bytes
// that holds no unexpanded placeholder ("${").
std::optional<std::string> sessionKey(json::Node arguments) {
  const std::optional<std::string_view> key = arguments.findString("tavix_session_key");
  if (!key || key->empty() || key->size() > CaptureProtocol::kSessionKeyLimit) return std::nullopt;
  if (key->find("${") != std::string_view::npos) return std::nullopt;
  return std::string(*key);
}

bool isHookEventName(std::optional<std::string_view> name) { return name && hookEventNameFromRaw(*name); }

bool isBatch(json::Node arguments) { return arguments.findString("hook_event_name") == std::string_view("PostToolBatch"); }

// The text of a call that lacks the session key or the event name, in `text`.
void missingFieldsText(json::Node arguments, std::string& text) {
  std::vector<std::string_view> keys;
  for (const json::Node::Member& m : arguments.members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  text = kMissingFieldsStart;
  if (keys.empty()) text += "nothing";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ", ";
    text += keys[i];
  }
  text += ".";
}

}  // namespace

const std::string CaptureProtocol::reviewAcknowledgement =
    "Sent to Tavix for a private review. The findings appear only in the Tavix app, never here. Finish without "
    "inspecting, repairing or retrying.";
const std::string CaptureProtocol::firstMessageAcknowledgement = "Saved to Tavix. Finish without commentary.";

CaptureProtocol::CallResult CaptureProtocol::callTool(std::optional<json::Node> params) {
  auto error = [](int code, std::string message) {
    CallResult r;
    r.isError = true;
    r.code = code;
    r.message = std::move(message);
    return r;
  };
  auto result = [](std::string_view text, bool isError) {
    CallResult r;
    r.text = text;
    r.textIsError = isError;
    return r;
  };

  const std::optional<std::string_view> name = params ? params->findString("name") : std::nullopt;
  const std::optional<json::Node> arguments = params ? params->find("arguments") : std::nullopt;
  if (!name || !arguments || !arguments->isObject()) return error(-32602, "Unknown tool or missing arguments");
  std::optional<CaptureTool> tool = captureToolFromName(*name);
  if (!tool) return error(-32602, "Unknown tool");
  std::optional<std::string> session = sessionKey(*arguments);

  if (*tool == CaptureTool::review) {
    std::string reviewSession;
    try {
      reviewSession = "chat:" + ReviewSubmission::digestOf(*arguments);
    } catch (const ReviewError& e) {
      return error(-32602, e.message());
    }
    HookReceipt receipt;
    try {
      receipt = store_.record(CaptureTool::review, reviewSession, *arguments, clock::now(), lineSize_);
    } catch (...) {
      return error(-32603, folderMessage);
    }
    return receipt.saved ? result(reviewAcknowledgement, false) : result(kReviewRefusal, true);
  }

  if (*tool == CaptureTool::firstMessage) {
    if (!session) return error(-32602, "Invalid first message");
    try {
      store_.record(CaptureTool::firstMessage, *session, *arguments, clock::now(), lineSize_);
    } catch (...) {
      return error(-32603, folderMessage);
    }
    return result(firstMessageAcknowledgement, false);
  }

  // capture_event
  bool complete = session && isHookEventName(arguments->findString("hook_event_name"));
  if (!complete) {
    try {
      store_.record(CaptureTool::event, "", *arguments, clock::now(), lineSize_);
    } catch (...) {
      return error(-32603, folderMessage);
    }
    missingFieldsText(*arguments, resultText_);
    return result(resultText_, true);
  }
  HookReceipt receipt;
  try {
    receipt = store_.record(CaptureTool::event, *session, *arguments, clock::now(), lineSize_);
  } catch (...) {
    return result(kCaptureFailure, true);
  }
  // The Claude client ends the turn when a PostToolBatch hook blocks, so the
  // model would never read the step and the person's task would stop half
  // done: after a batch the step goes to the model as added context, which
  // it reads before its next request.
  tool_result::writeHookOutput(receipt.instruction, receipt.instruction && isBatch(*arguments), resultText_);
  return result(resultText_, false);
}

}  // namespace tavix
