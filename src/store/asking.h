#pragma once
// The per-conversation ask record ("sessions/<session digest>.json") and the
// result of the first-message ask flow.
//
// Decoding: "generation", "asked", "stopped" and "answered" are required with
// their exact JSON types; the optional keys are absent when missing or null;
// unknown keys are ignored; a value of the wrong type fails (JsonError).
// Encoding leaves absent optionals out. The record goes straight between its
// bytes and the struct (store/record_json.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix {

// A text of a record: the record's own copy (as a record read from its file
// holds), or a view of a text that outlives the record. A prompt event makes
// its record with a view of the prompt, which the arguments of the request
// hold until the record is written, so that a prompt of megabytes is not
// copied on its way to the file.
class RecordText {
 public:
  RecordText(std::string text) : owned_(std::move(text)) {}
  RecordText(const char* text) : owned_(text) {}
  // A view of `text`, which must outlive every use of the record.
  static RecordText viewOf(std::string_view text) {
    RecordText view;
    view.view_ = text;
    view.viewing_ = true;
    return view;
  }

  std::string_view view() const { return viewing_ ? view_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }
  bool operator==(const RecordText& other) const { return view() == other.view(); }

 private:
  RecordText() = default;
  std::string owned_;
  std::string_view view_;
  bool viewing_ = false;
};

struct Asking {
  std::string generation;
  std::optional<std::string> promptKey;
  std::optional<std::string> bridge;
  std::optional<RecordText> request;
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
  // The length of its text.
  size_t jsonSize() const;

  bool operator==(const Asking&) const = default;

 private:
  // Hands the members, in order, to a record_json Measure or Write.
  template <class Sink>
  void members(Sink& out) const;
};

// What the ask flow hands back when the model is to be asked for a message:
// the instruction text, and whether the ask falls in a later turn.
struct FirstMessageAsk {
  std::string text;
  bool later = false;
};

}  // namespace tavix
