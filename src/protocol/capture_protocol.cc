#include "protocol/capture_protocol.h"

#include <cstdlib>
#include <optional>

#include "identity/platform.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/unicode_text.h"
#include "review/review_submission.h"

namespace tavix {

namespace {

using json::Value;

constexpr std::string_view kSupportedVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr std::string_view kFallbackVersion = "2025-11-25";
constexpr const char* kPluginVersionVariable = "TESSARY_PLUGIN_VERSION";
constexpr std::string_view kDevelopmentVersion = "development";

// Replies are compact, keys sorted, "/" escaped.
constexpr json::WriteOptions kReplyForm{.sortKeys = true, .escapeSlash = true};

// The variable's text; a byte sequence that is not UTF-8 becomes U+FFFD, so
// that the reply and connection.json stay JSON.
std::optional<std::string> pluginVersion() {
  const char* value = std::getenv(kPluginVersionVariable);
  if (!value) return std::nullopt;
  return text::repairUtf8(value);
}

// The members of a reply object are "error"/"result", "id" and "jsonrpc";
// written directly in sorted order.
void writeSuccess(const Value& id, const Value& result, std::string& reply) {
  reply.assign("{\"id\":");
  json::write(id, reply, kReplyForm);
  reply.append(",\"jsonrpc\":\"2.0\",\"result\":");
  json::write(result, reply, kReplyForm);
  reply.push_back('}');
}

void writeError(const Value& id, int code, std::string_view message, std::string& reply) {
  reply.assign("{\"error\":{\"code\":");
  reply.append(std::to_string(code));
  reply.append(",\"message\":");
  json::writeString(message, reply, true);
  reply.append("},\"id\":");
  json::write(id, reply, kReplyForm);
  reply.append(",\"jsonrpc\":\"2.0\"}");
}

const std::string& toolsListResult() {
  // The catalogue never changes while the process runs; serialise it once.
  static const std::string text = [] {
    json::Array tools{CaptureProtocol::tool(), CaptureProtocol::reviewTool(), CaptureProtocol::firstMessageTool()};
    json::Object result{json::Member{"tools", Value::array(std::move(tools))}};
    return json::toString(Value::object(std::move(result)), kReplyForm);
  }();
  return text;
}

}  // namespace

const std::string CaptureProtocol::folderMessage = "Tavix\u2019s capture folder could not be opened.";

CaptureProtocol::CaptureProtocol(HookCaptureStore& store) : store_(store) {}

bool CaptureProtocol::handle(std::string_view line, std::string& reply) {
  std::string padded;
  padded.reserve(line.size() + json::kReadPadding);
  padded.assign(line);
  return handlePadded(std::string_view(padded.data(), line.size()), reply);
}

bool CaptureProtocol::handlePadded(std::string_view line, std::string& reply) {
  try {
    // "params" is built only for the methods that read it: a ping carrying a
    // large "params" is checked but not copied.
    std::optional<Value> request = reader_.parsePaddedDeferring(line, "params");
    lineSize_ = line.size();
    if (!request || !request->isObject()) {
      writeError(Value(), -32700, "Parse error", reply);
      return true;
    }
    return dispatch(*request, reply);
  } catch (...) {
    // Nothing may escape: a reply that cannot be built is not sent.
    return false;
  }
}

bool CaptureProtocol::dispatch(const Value& request, std::string& reply) {
  const Value* id = request.find("id");
  if (!id) return false;  // a notification is never answered
  const std::string* version = request.findString("jsonrpc");
  if (!version || *version != "2.0") {
    writeError(*id, -32600, "Invalid request", reply);
    return true;
  }
  const std::string* method = request.findString("method");
  if (!method) {
    writeError(*id, -32600, "Invalid request", reply);
    return true;
  }
  // "params" when it is an object; otherwise an empty object.
  auto loadParams = [&] {
    Value params = request.find("params") ? reader_.takeDeferred() : Value();
    return params.isObject() ? params : Value::object();
  };

  if (*method == "initialize") {
    Value params = loadParams();
    try {
      store_.markConnected(pluginVersion(), clock::now());
    } catch (...) {
      writeError(*id, -32603, CaptureProtocol::folderMessage, reply);
      return true;
    }
    std::string_view chosen = kFallbackVersion;
    if (const std::string* asked = params.findString("protocolVersion")) {
      for (std::string_view supported : kSupportedVersions) {
        if (*asked == supported) chosen = supported;
      }
    }
    std::optional<std::string> serverVersion = pluginVersion();
    Value result = Value::object({
        {"protocolVersion", Value::string(std::string(chosen))},
        {"capabilities",
         Value::object({{"tools", Value::object({{"listChanged", Value::boolean(false)}})}})},
        {"serverInfo", Value::object({{"name", Value::string(std::string(Platform(Platform::mac).pluginServerName()))},
                                      {"version", Value::string(serverVersion.value_or(std::string(kDevelopmentVersion)))}})},
    });
    writeSuccess(*id, result, reply);
    return true;
  }
  if (*method == "ping") {
    reply.assign("{\"id\":");
    json::write(*id, reply, kReplyForm);
    reply.append(",\"jsonrpc\":\"2.0\",\"result\":{}}");
    return true;
  }
  if (*method == "tools/list") {
    reply.assign("{\"id\":");
    json::write(*id, reply, kReplyForm);
    reply.append(",\"jsonrpc\":\"2.0\",\"result\":");
    reply.append(toolsListResult());
    reply.push_back('}');
    return true;
  }
  if (*method == "tools/call") {
    // A review with more context entries than it may have is refused for
    // that whatever the entries hold: the entries past the limit are not built.
    static const json::ArrayCap kReviewContext{{"arguments", "context"}, ReviewSubmission::kMaxContextEntries};
    Value params = Value::object();
    if (request.find("params")) {
      const bool review = reader_.deferredString("name") == std::optional<std::string>("submit_review");
      params = reader_.takeDeferred(review ? &kReviewContext : nullptr);
      if (!params.isObject()) params = Value::object();
    }
    CallResult result = callTool(params);
    if (result.isError) {
      writeError(*id, result.code, result.message, reply);
    } else {
      writeSuccess(*id, result.result, reply);
    }
    return true;
  }
  writeError(*id, -32601, "Method not found", reply);
  return true;
}

}  // namespace tavix
