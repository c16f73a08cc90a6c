/*
 * Writes a tool result and a hook output directly as JSON bytes. Members go in sorted key order,
 * and texts pass through json::writeString with "/" escaped as "\/", so the bytes equal what the
 * sorted value writer would produce.
 */
#include "protocol/tool_result.h"

#include "json/json.h"

namespace tavix::tool_result {

void write(std::string_view text, bool isError, std::string& out) {
  out.append("{\"content\":[{\"text\":");
  json::writeString(text, out, true);
  out.append(",\"type\":\"text\"}]");
  // "isError" sorts after "content", so it comes after the closed content array.
  if (isError) out.append(",\"isError\":true");
  out.push_back('}');
}

void writeHookOutput(const std::optional<std::string>& instruction, bool batch, std::string& out) {
  if (!instruction) {
    // assign, not append: what `out` held before is replaced, while write only appends.
    out.assign("{\"continue\":true}");
  } else if (batch) {
    out.assign("{\"hookSpecificOutput\":{\"additionalContext\":");
    json::writeString(*instruction, out, true);
    out.append(",\"hookEventName\":\"PostToolBatch\"}}");
  } else {
    out.assign("{\"decision\":\"block\",\"reason\":");
    json::writeString(*instruction, out, true);
    out.push_back('}');
  }
}

}  // namespace tavix::tool_result
