// The three tools the receiver offers, as tools/list describes them. The texts
// are instructions to the model and are reproduced exactly.

#include <initializer_list>

#include "digest/capture_digest.h"
#include "identity/platform.h"
#include "protocol/capture_protocol.h"
#include "review/review_submission.h"
#include "store/hook_capture_store.h"

namespace tavix {

namespace {

using json::Value;

// Each schema helper returns a fresh Value, so a result can be nested into any number of parents
// without sharing state.
Value str(std::string s) { return Value::string(std::move(s)); }
Value num(int64_t n) { return Value::number(n); }
// A limit the receiver's own checks use, as a schema number.
Value limit(size_t n) { return Value::number(static_cast<int64_t>(n)); }
Value boolean(bool b) { return Value::boolean(b); }

// Members keep the order listed here; the reply form sorts keys when tools/list is serialised, so
// this order never reaches the wire. Values are copied, since initializer_list elements are const
// and cannot be moved.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  json::Object out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.push_back(json::Member{key, value});
  return Value::object(std::move(out));
}

// Builds the string arrays used for "enum" and "required" lists, in the order given.
Value strings(std::initializer_list<const char*> items) {
  json::Array out;
  for (const char* item : items) out.push_back(str(item));
  return Value::array(std::move(out));
}

// The tool's wire name comes from toolName for the CaptureTool, not from a literal.
Value name(CaptureTool tool) { return str(std::string(toolName(tool))); }

// The enum lists the text of each kHookEventNames entry in table order, so adding an event there
// changes the advertised schema with no edit here.
Value hookEventNames() {
  json::Array out;
  for (const auto& [event, text] : kHookEventNames) out.push_back(str(std::string(text)));
  return Value::array(std::move(out));
}

// None of the three tools is read-only or destructive; only the idempotent and open-world hints
// differ: the event tool uses (false, false), the review tool (true, true), the first-message tool
// (true, false).
Value annotations(bool idempotent, bool openWorld) {
  return obj({{"readOnlyHint", boolean(false)},
              {"destructiveHint", boolean(false)},
              {"idempotentHint", boolean(idempotent)},
              {"openWorldHint", boolean(openWorld)}});
}

// The session key as the receiver accepts it: not empty, at most
// CaptureProtocol::kSessionKeyLimit long.
Value sessionKey() {
  // Matches the length range that sessionKey in tool_calls.cc enforces. That check also refuses
  // keys containing "${", which this schema does not express.
  return obj({{"type", str("string")}, {"minLength", num(1)}, {"maxLength", limit(CaptureProtocol::kSessionKeyLimit)}});
}

// Spliced into every description. tools/list serialises the catalogue once per process, so this
// name is read once on that path.
std::string deviceName() { return std::string(Platform::current().deviceName()); }

}  // namespace

// No argument is required and unknown members are allowed. An incomplete call therefore still
// reaches callTool, which files it and answers with the missing-fields text instead of a schema
// rejection.
Value CaptureProtocol::tool() {
  std::string description =
      "Receive automatic Claude hook events for Tavix. Saves prompts, tool inputs/results and visible assistant "
      "text locally on this " +
      deviceName() +
      " only while capture is enabled in the Tavix app. The Tavix app separately sends completed turns for review "
      "when the person enables reviews. No transcript or artifact reads, network access, commands, review findings "
      "or repair instructions. Tavix's hooks call this tool automatically. Besides them, call it only once in a "
      "task, when the link-for-review skill says to, so that the person is asked to approve Tavix's tools; Tavix "
      "ignores that call. Never call it to simulate capture.";
  // additionalProperties stays true because hooks forward whatever fields their event carries;
  // only the three Tavix-specific members are described.
  Value schema = obj({
      {"type", str("object")},
      {"properties",
       obj({
           {"hook_event_name",
            obj({{"type", str("string")},
                 {"enum", hookEventNames()}})},
           {"tavix_session_key", sessionKey()},
           {"tavix_bridge", obj({{"type", str("string")}, {"enum", strings({"remote-devices", "claude-device"})}})},
       })},
      {"additionalProperties", boolean(true)},
  });
  return obj({{"name", name(CaptureTool::event)},
              {"description", str(description)},
              {"inputSchema", schema},
              {"annotations", annotations(false, false)}});
}

// Only request and answer are required, and nothing else may be sent. The text limits come from
// ReviewSubmission, the same source as ReviewSubmission::digestOf's checks in callTool.
Value CaptureProtocol::reviewTool() {
  std::string description =
      "Review a completed answer in ordinary Claude Chat, only when the person explicitly asks for a Tavix review. "
      "Send the original question and completed answer verbatim, with relevant visible earlier messages and tool "
      "inputs/results as context. Do not substitute the request to review for the original question, rewrite the "
      "answer, invent evidence, read files or include hidden thinking. This saves the submitted text on this " +
      deviceName() +
      ", and the running Tavix app sends it for review. Findings appear only in the Tavix app; you receive only an "
      "acknowledgement. Finish without inspecting findings, repairing the answer, polling or retrying. Cowork "
      "already captures and reviews through automatic hooks; do not call this tool there to duplicate a review.";
  // A lambda rather than one Value, so request, answer and each context entry get their own schema
  // object.
  auto text = [] {
    return obj({{"type", str("string")},
                {"minLength", num(1)},
                {"maxLength", limit(ReviewSubmission::kMaxTextCharacters)}});
  };
  // Each context entry must carry exactly a role from the four listed and a text under the same
  // length limit as request and answer.
  Value entry = obj({
      {"type", str("object")},
      {"required", strings({"role", "text"})},
      {"additionalProperties", boolean(false)},
      {"properties",
       obj({
           {"role", obj({{"type", str("string")}, {"enum", strings({"user", "assistant", "tool call", "tool result"})}})},
           {"text", text()},
       })},
  });
  // maxItems uses ReviewSubmission::kMaxContextEntries, so the schema and the submission check
  // share one bound.
  Value schema = obj({
      {"type", str("object")},
      {"properties", obj({
                         {"request", text()},
                         {"answer", text()},
                         {"context", obj({{"type", str("array")},
                                          {"maxItems", limit(ReviewSubmission::kMaxContextEntries)},
                                          {"items", entry}})},
                     })},
      {"required", strings({"request", "answer"})},
      {"additionalProperties", boolean(false)},
  });
  return obj({{"name", name(CaptureTool::review)},
              {"description", str(description)},
              {"inputSchema", schema},
              {"annotations", annotations(true, true)}});
}

// Requires tavix_session_key and message. The transcript_* members describe themselves as
// hook-filled, which tells the model to leave them out.
Value CaptureProtocol::firstMessageTool() {
  std::string description =
      "Save the message from the person that a Tavix step asks for, only when it asks. That happens once, at the "
      "first turn Tavix sees in a conversation. Copy the message exactly as they wrote it. Tavix's hook replaces "
      "your copy with the exact text from the transcript when it can. Saved on this " +
      deviceName() + " only; you receive only an acknowledgement.";
  // Shared description for every field the hook fills; hookField captures it by reference, and
  // each call copies it into a new string Value.
  const char* hookSet = "Set by Tavix's hook. Leave out.";
  auto limited = [](int64_t max) { return obj({{"type", str("string")}, {"maxLength", num(max)}}); };
  auto hookField = [&](int64_t max) {
    return obj({{"type", str("string")}, {"maxLength", num(max)}, {"description", str(hookSet)}});
  };
  // Unlike limit(), these maxLength values are plain numbers written here, except the key and
  // digest limits taken from HookCaptureStore and CaptureDigest.
  Value properties = obj({
      {"tavix_session_key", sessionKey()},
      {"tavix_prompt_key", limited(HookCaptureStore::kPromptKeyLimit)},
      {"tavix_request_digest",
       obj({{"type", str("string")},
            {"maxLength", num(CaptureDigest::kLength)},
            {"description", str("Copy from the Tavix step, if it gives one.")}})},
      {"message",
       obj({{"type", str("string")},
            {"maxLength", num(60000)},
            {"description", str("The person's first message, copied exactly.")}})},
      {"transcript_message", hookField(200000)},
      {"transcript_digest", hookField(CaptureDigest::kLength)},
      {"transcript_status", hookField(200)},
      {"transcript_earlier",
       obj({{"type", str("string")}, {"enum", strings({"yes", "no"})}, {"description", str(hookSet)}})},
      {"transcript_turns", hookField(12)},
      {"transcript_history", hookField(4194304)},
      {"transcript_history_images_dropped", hookField(12)},
      {"transcript_history_extras_dropped", hookField(12)},
      {"transcript_history_lines_dropped", hookField(12)},
      {"transcript_guidance", hookField(200000)},
      {"transcript_guidance_digest", hookField(CaptureDigest::kLength)},
      {"transcript_conversation", hookField(CaptureDigest::kLength)},
      {"transcript_remote_session", hookField(100)},
  });
  // additionalProperties is false here, unlike the event tool, so only the listed members are
  // accepted.
  Value schema = obj({
      {"type", str("object")},
      {"properties", properties},
      {"required", strings({"tavix_session_key", "message"})},
      {"additionalProperties", boolean(false)},
  });
  // Idempotent because a repeated save of the same message is acknowledged the same way; not
  // open-world.
  return obj({{"name", name(CaptureTool::firstMessage)},
              {"description", str(description)},
              {"inputSchema", schema},
              {"annotations", annotations(true, false)}});
}

}  // namespace tavix
