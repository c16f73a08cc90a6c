#pragma once
// Reading a receiver's standard output back: one JSON reply per line.

#include <string>
#include <vector>

#include "json/json.h"

namespace tavix::testing {

// The replies of a run, one per line, read as JSON.
inline std::vector<json::Value> replies(const std::string& out) {
  std::vector<json::Value> list;
  size_t start = 0;
  for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
    list.push_back(json::parse(out.substr(start, lf - start)));
  }
  return list;
}

// Whether the reply is an error, or a tool call's result that says it failed.
inline bool isError(const json::Value& reply) {
  if (reply.find("error")) return true;
  const json::Value* result = reply.find("result");
  const json::Value* flag = result ? result->find("isError") : nullptr;
  return flag && flag->isBool() && flag->asBool();
}

}  // namespace tavix::testing
