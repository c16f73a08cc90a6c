#pragma once
// The handler of one JSON-RPC request line: parses it, checks the envelope,
// answers initialize, ping, tools/list and tools/call, and turns every problem
// into an error reply or into silence.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "store/hook_capture_store.h"

namespace tavix {

class CaptureProtocol {
 public:
  explicit CaptureProtocol(HookCaptureStore& store);

  // Handles one request line (its LF excluded). Returns false when nothing is
  // to be sent; otherwise `reply` holds the serialised reply (no LF). Never throws.
  // The line must stay in place until the call returns (the request is read
  // where it stands).
  //
  // A failure inside (memory that runs out, most often) is answered with the
  // error -32603, with the request's id when it was read, else with null.
  bool handle(std::string_view line, std::string& reply);

  // The reply to a request line that could not even be held for lack of
  // memory: -32603 with the id null, its id being unknown. Never throws;
  // false when even that reply cannot be made.
  static bool unreadRequest(std::string& reply) noexcept { return internalError(std::nullopt, reply); }

  // The three tool descriptions of tools/list.
  static json::Value tool();
  static json::Value reviewTool();
  static json::Value firstMessageTool();

  static const std::string reviewAcknowledgement;
  static const std::string firstMessageAcknowledgement;
  // The -32603 message of a capture folder that failed.
  static const std::string folderMessage;

  // The most bytes a usable session key holds.
  static constexpr size_t kSessionKeyLimit = 512;

 private:
  // A tools/call outcome: a JSON-RPC error (code, message) or a tool result
  // (its text, and whether it reports an error).
  struct CallResult {
    bool isError = false;
    int code = 0;
    std::string message;
    // A constant, or resultText_: valid until the next call.
    std::string_view text;
    bool textIsError = false;
  };
  // Room kept in the reply for an error reply.
  static constexpr size_t kReplyRoom = 4096;

  bool dispatch(json::Node request, json::Node id, std::string& reply);
  // Writes the -32603 reply with the id, or with null when the id does not
  // fit in the memory left. False when neither can be written.
  static bool internalError(std::optional<json::Node> id, std::string& reply) noexcept;
  CallResult callTool(std::optional<json::Node> params);

  HookCaptureStore& store_;
  json::Reader reader_;
  json::Document request_;  // the request being handled
  // A tool result's text made for the request (its memory kept from one
  // request to the next).
  std::string resultText_;
  // The length of the request line being handled: it bounds the length of
  // the call's arguments written as JSON, which lets the store make an event
  // line in one allocation.
  size_t lineSize_ = 0;
};

}  // namespace tavix
