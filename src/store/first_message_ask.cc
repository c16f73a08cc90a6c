// The first-message ask: for each conversation, a small record of the first
// turn the store saw in the current capture generation, and the decision
// whether this hook reply asks the model to call capture_first_message.
//
// A seen, non-automatic first prompt is asked for once on the first tool event
// of its turn, and again on the first tool event of at most two later turns,
// until the ask is answered or a later prompt repeats the request. A missed
// (or automatic) first prompt is asked for on the first tool event of that
// turn and again at its Stop, unless answered or the stop hook is active.
//
// The decision reads and writes nothing: it answers the record's replacement,
// which the recording writes whole once the event line is saved, so that an
// event that fails leaves the record as it was.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "text/unicode_text.h"
#include "store/first_message_ask.h"
#include "store/hook_capture_store.h"
#include "store/prompt.h"

namespace tavix {
namespace {

// The argument's text when it is usable: a non-empty string that is not a
// placeholder the hook left unexpanded ("${" ... "}"). Taken as received.
std::optional<std::string_view> fieldText(json::Node arguments, std::string_view key) {
  const std::optional<std::string_view> value = arguments.findString(key);
  if (!value || value->empty()) return std::nullopt;
  if (text::startsWithAtBoundary(*value, "${") &&
      text::findAtBoundary(*value, "}", value->size() - 1) == value->size() - 1) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> field(json::Node arguments, std::string_view key) {
  const std::optional<std::string_view> value = fieldText(arguments, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The stop hook is already active when "stop_hook_active" is the boolean true
// or, when it is not a boolean at all, the text "true".
bool stopHookActive(json::Node arguments) {
  if (const std::optional<json::Node> value = arguments.find("stop_hook_active"); value && value->isBool()) {
    return value->asBool();
  }
  return fieldText(arguments, "stop_hook_active") == std::string_view("true");
}

Asking freshRecord(const std::string& generation, std::optional<std::string> promptKey,
                   std::optional<std::string> bridge) {
  Asking record;
  record.generation = generation;
  record.promptKey = std::move(promptKey);
  record.bridge = std::move(bridge);
  return record;
}

}  // namespace

PreparedPrompt PreparedPrompt::of(CaptureTool tool, json::Node arguments) {
  if (tool != CaptureTool::event) return PreparedPrompt();
  return of(tool, arguments, arguments.findString("hook_event_name"));
}

PreparedPrompt PreparedPrompt::of(CaptureTool tool, json::Node arguments, std::optional<std::string_view> event) {
  PreparedPrompt prepared;
  if (tool != CaptureTool::event) return prepared;
  if (!event || hookEventNameFromRaw(*event) != HookEventName::prompt) return prepared;
  const std::optional<std::string_view> prompt = fieldText(arguments, "prompt");
  if (!prompt) return prepared;
  try {
    prepared.visible = Prompt::visibleRange(*prompt);
  } catch (...) {
    prepared.visibleFailure = std::current_exception();
    return prepared;
  }
  try {
    if (!prepared.visible.empty()) prepared.digest = HookCaptureStore::requestDigest(prepared.visible);
  } catch (...) {
    prepared.digestFailure = std::current_exception();
  }
  return prepared;
}

AskDecision decideAsk(std::optional<Asking> current, const AskEvent& event) {
  const CaptureTool tool = event.tool;
  const json::Node arguments = event.arguments;
  const PreparedPrompt& prompt = event.prompt;
  const std::string& generation = event.generation;
  const std::string& session = event.session;
  AskDecision decision;
  // Every save is its record's last use.
  auto save = [&](Asking&& record) { decision.record = std::move(record); };
  auto none = [&] { return std::move(decision); };
  auto asking = [&](std::string&& text, bool later) {
    decision.ask = FirstMessageAsk{std::move(text), later};
    return std::move(decision);
  };
  // A record of an older generation counts as none; it stays on disk until a
  // write replaces it.
  if (current && current->generation != generation) current.reset();

  // The model's answer marks the ask as answered, whatever it carries.
  if (tool == CaptureTool::firstMessage) {
    if (current) {
      current->answered = true;
      save(std::move(*current));
    }
    return none();
  }
  if (tool != CaptureTool::event) return none();

  // Subagents' events never ask.
  if (std::optional<std::string_view> agent = fieldText(arguments, "agent_id");
      agent && *agent != "null" && *agent != "undefined") {
    return none();
  }
  std::optional<std::string_view> eventName = fieldText(arguments, "hook_event_name");
  if (!eventName) return none();
  std::optional<HookEventName> kind = hookEventNameFromRaw(*eventName);
  if (!kind) return none();

  std::optional<std::string> promptId = field(arguments, "prompt_id");
  std::optional<std::string> bridge = field(arguments, "tavix_bridge");

  if (*kind == HookEventName::prompt) {
    // A prompt never asks: it makes the record, or notes a repeated request.
    // Its visible text and digest were worked out before the lock.
    if (prompt.visibleFailure) std::rethrow_exception(prompt.visibleFailure);
    if (prompt.visible.empty()) return none();
    if (!current) {
      Asking record = freshRecord(generation, promptId, bridge);
      // The record is written while the arguments still hold the prompt.
      if (!Prompt::isAutomatic(prompt.visible)) {
        record.request = RecordText::viewOf(prompt.visible);
        // A record must read back, or the conversation would never be
        // asked: a request too long for that is not kept, and the turn goes
        // on as one whose prompt the store missed. (Written, a text is at
        // least as long as it is: a longer one needs no measuring.)
        const size_t limit = static_cast<size_t>(HookCaptureStore::kRecordReadLimit);
        if (prompt.visible.size() > limit || record.jsonSize() > limit) record.request.reset();
      }
      save(std::move(record));
      return none();
    }
    if (!current->request) return none();
    if (promptId == current->promptKey) return none();  // the first prompt again
    if (prompt.digestFailure) std::rethrow_exception(prompt.digestFailure);
    if (prompt.digest == HookCaptureStore::requestDigest(*current->request)) {
      current->repeated = true;
      save(std::move(*current));
    }
    return none();
  }

  // Turn events: PostToolUse, PostToolBatch, MessageDisplay, Stop, StopFailure.
  const bool toolEvent = *kind == HookEventName::tool || *kind == HookEventName::batch;
  Asking record;
  if (current) {
    record = std::move(*current);
  } else {
    // A turn whose prompt the store missed; written only if a step below writes.
    if (!(toolEvent || *kind == HookEventName::stop) || !promptId) return none();
    record = freshRecord(generation, promptId, bridge);
  }
  if (!record.promptKey || !promptId) return none();
  if (bridge && record.bridge && *bridge != *record.bridge) return none();

  if (*promptId == *record.promptKey) {
    // The first turn.
    if (record.stopped) return none();
    if (toolEvent) {
      if (record.asked) return none();
      std::optional<std::string> text = HookCaptureStore::firstMessageInstruction(session, *record.promptKey, record.request, true);
      if (!text) return none();
      record.asked = true;
      save(std::move(record));
      return asking(std::move(*text), false);
    }
    switch (*kind) {
      case HookEventName::stop: {
        record.stopped = true;
        if (record.request || record.answered || stopHookActive(arguments)) {
          save(std::move(record));
          return none();
        }
        std::optional<std::string> text =
            HookCaptureStore::firstMessageInstruction(session, *record.promptKey, record.request, false);
        if (!text) return none();  // not even "stopped" is saved then
        record.asked = true;
        save(std::move(record));
        return asking(std::move(*text), false);
      }
      case HookEventName::failure:
        record.stopped = true;
        save(std::move(record));
        return none();
      default:  // MessageDisplay
        return none();
    }
  }

  // A later turn: asked again for a seen request, at most two turns, once each.
  if (!record.request || record.answered || record.repeated == true) return none();
  if (!toolEvent) return none();
  std::vector<std::string> laterTurns = record.laterTurns.value_or(std::vector<std::string>());
  if (std::find(laterTurns.begin(), laterTurns.end(), *promptId) != laterTurns.end()) return none();
  if (laterTurns.size() >= 2) return none();
  std::optional<std::string> text = HookCaptureStore::firstMessageInstruction(session, *record.promptKey, record.request, true);
  if (!text) return none();
  laterTurns.push_back(*promptId);
  record.laterTurns = std::move(laterTurns);
  save(std::move(record));
  return asking(std::move(*text), true);
}

}  // namespace tavix
