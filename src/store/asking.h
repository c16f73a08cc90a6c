#pragma once
// The per-conversation ask record ("sessions/<session digest>.json") and the
// result of the first-message ask flow.
//
// Decoding: "generation", "asked", "stopped" and "answered" are required with
// their exact JSON types; the optional keys are absent when missing or null;
// unknown keys are ignored; a value of the wrong type fails (JsonError).
// Encoding leaves absent optionals out. The record goes straight between its
// bytes and the struct (store/record_json.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

struct Asking {
  std::string generation;
  std::optional<std::string> promptKey;
  std::optional<std::string> bridge;
  std::optional<std::string> request;
  bool asked = false;
  bool stopped = false;
  bool answered = false;
  std::optional<std::vector<std::string>> laterTurns;
  std::optional<bool> repeated;

  // The record in the text; JsonError when it is none.
  static Asking fromJSON(std::string_view text);
  // The record's text, in a string of exactly its length.
  std::string toJSON() const;
  // The same in `out` (its contents replaced).
  void toJSON(std::string& out) const;

  bool operator==(const Asking&) const = default;
};

// What the ask flow hands back when the model is to be asked for a message:
// the instruction text, and whether the ask falls in a later turn.
struct FirstMessageAsk {
  std::string text;
  bool later = false;
};

}  // namespace tavix
