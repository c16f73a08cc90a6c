#include "protocol/capture_protocol.h"

#include <cstdlib>
#include <optional>

#include "identity/platform.h"
#include "protocol/tool_result.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "text/unicode_text.h"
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
// written directly in sorted order. `id` is the request's id (null when
// there is none).
void writeId(std::optional<json::Node> id, std::string& reply) {
  if (id) {
    json::write(*id, reply, kReplyForm);
  } else {
    reply.append("null");
  }
}

void writeSuccess(std::optional<json::Node> id, const Value& result, std::string& reply) {
  reply.assign("{\"id\":");
  writeId(id, reply);
  reply.append(",\"jsonrpc\":\"2.0\",\"result\":");
  json::write(result, reply, kReplyForm);
  reply.push_back('}');
}

void writeError(std::optional<json::Node> id, int code, std::string_view message, std::string& reply) {
  reply.assign("{\"error\":{\"code\":");
  reply.append(std::to_string(code));
  reply.append(",\"message\":");
  json::writeString(message, reply, true);
  reply.append("},\"id\":");
  writeId(id, reply);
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
  // The request's id once it is read: a failure after that is answered with it.
  std::optional<json::Node> id;
  try {
    // Room for an error reply, kept from the first request on, so that the
    // answer to a request that ran out of memory needs none.
    if (reply.capacity() < kReplyRoom) reply.reserve(kReplyRoom);
    const bool read = reader_.read(line, request_);
    lineSize_ = line.size();
    if (!read || !request_.root().isObject()) {
      writeError(std::nullopt, -32700, "Parse error", reply);
      return true;
    }
    id = request_.root().find("id");
    if (!id) return false;  // a notification is never answered
    // A long request may echo a long id (an array, an object or a long
    // text): the reply is then made in one block. Other ids are short, and
    // their replies need no room made ahead.
    const bool longId = id->isArray() || id->isObject() || (id->isString() && id->asString().size() > kReplyRoom);
    if (line.size() > (size_t{1} << 16) && longId) reply.reserve(line.size() + 256);
    return dispatch(request_.root(), *id, reply);
  } catch (...) {
    // Nothing may escape, and every request is answered: what failed here
    // (memory that ran out, most often) is an internal error.
    return internalError(id, reply);
  }
}

bool CaptureProtocol::internalError(std::optional<json::Node> id, std::string& reply) noexcept {
  try {
    writeError(id, -32603, CaptureProtocol::folderMessage, reply);
    return true;
  } catch (...) {
  }
  // An id too long to echo in the memory left: the error goes without it.
  try {
    writeError(std::nullopt, -32603, CaptureProtocol::folderMessage, reply);
    return true;
  } catch (...) {
    return false;
  }
}

bool CaptureProtocol::dispatch(json::Node request, json::Node id, std::string& reply) {
  const std::optional<std::string_view> version = request.findString("jsonrpc");
  if (!version || *version != "2.0") {
    writeError(id, -32600, "Invalid request", reply);
    return true;
  }
  const std::optional<std::string_view> method = request.findString("method");
  if (!method) {
    writeError(id, -32600, "Invalid request", reply);
    return true;
  }
  // "params" when it is an object; otherwise none (read as an empty object).
  std::optional<json::Node> params = request.find("params");
  if (params && !params->isObject()) params.reset();

  if (*method == "initialize") {
    try {
      store_.markConnected(pluginVersion(), clock::now());
    } catch (...) {
      writeError(id, -32603, CaptureProtocol::folderMessage, reply);
      return true;
    }
    std::string_view chosen = kFallbackVersion;
    if (const std::optional<std::string_view> asked = params ? params->findString("protocolVersion") : std::nullopt) {
      for (std::string_view supported : kSupportedVersions) {
        if (*asked == supported) chosen = supported;
      }
    }
    std::optional<std::string> serverVersion = pluginVersion();
    // Built member by member: clang 14 leaks the members already made of a
    // nested braced list when a later one fails to allocate.
    json::Object tools;
    tools.push_back({"listChanged", Value::boolean(false)});
    json::Object capabilities;
    capabilities.push_back({"tools", Value::object(std::move(tools))});
    json::Object serverInfo;
    serverInfo.push_back({"name", Value::string(std::string(Platform(Platform::mac).pluginServerName()))});
    serverInfo.push_back({"version", Value::string(serverVersion.value_or(std::string(kDevelopmentVersion)))});
    json::Object members;
    members.push_back({"protocolVersion", Value::string(std::string(chosen))});
    members.push_back({"capabilities", Value::object(std::move(capabilities))});
    members.push_back({"serverInfo", Value::object(std::move(serverInfo))});
    writeSuccess(id, Value::object(std::move(members)), reply);
    return true;
  }
  if (*method == "ping") {
    reply.assign("{\"id\":");
    writeId(id, reply);
    reply.append(",\"jsonrpc\":\"2.0\",\"result\":{}}");
    return true;
  }
  if (*method == "tools/list") {
    reply.assign("{\"id\":");
    writeId(id, reply);
    reply.append(",\"jsonrpc\":\"2.0\",\"result\":");
    reply.append(toolsListResult());
    reply.push_back('}');
    return true;
  }
  if (*method == "tools/call") {
    const CallResult result = callTool(params);
    if (result.isError) {
      writeError(id, result.code, result.message, reply);
    } else {
      reply.assign("{\"id\":");
      writeId(id, reply);
      reply.append(",\"jsonrpc\":\"2.0\",\"result\":");
      tool_result::write(result.text, result.textIsError, reply);
      reply.push_back('}');
    }
    // The text's memory serves the next request, unless a long one (the
    // missing-fields text of a call with very many arguments) grew it.
    if (resultText_.capacity() > kReplyRoom) std::string().swap(resultText_);
    return true;
  }
  writeError(id, -32601, "Method not found", reply);
  return true;
}

}  // namespace tavix
