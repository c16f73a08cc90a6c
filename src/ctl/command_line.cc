/*
 * Checks a command line word by word against the CLI11 options and positionals of either the
 * top-level app or the command at hand, and throws UsageError with a message in the program's own
 * words. checkArguments resolves each dash word through findOption, then checks it as a flag, a
 * group of short flags or an option with a value. Every other word is counted against the room the
 * positionals leave, and required positionals still unfilled at the end are reported. Suggestions
 * come from editDistance and prefixes over long names; before a command, the message also names
 * the commands that own an unknown option. helpPointer and isHelpWord support the caller's help
 * handling, and eventCount parses the count of events.
 */
#include "ctl/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "ctl/ctl_common.h"
#include "ctl/text_layout.h"

namespace tavix::CaptureCtl {
namespace {

// An option's names as a person reads them: "-n, --lines".
std::string optionNames(const CLI::Option* option) {
  // Short names come first, then long ones, each joined with ", ": an option with short name n and
  // long name lines gives "-n, --lines".
  std::string names;
  for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  return names;
}

// The option of `app` that a word names: "-n", "--lines" (without "=value").
CLI::Option* findOption(CLI::App* app, std::string_view word) {
  for (CLI::Option* option : app->get_options()) {
    // A word starting with "--" is matched only against long names, and a two-character "-x" only
    // against short ones. Any other word, such as "-n5", matches nothing, so callers pass just the
    // dash and first letter of a short word.
    if (word.starts_with("--")) {
      for (const std::string& name : option->get_lnames()) {
        if (word.substr(2) == name) return option;
      }
    } else if (word.size() == 2 && word[0] == '-') {
      for (const std::string& name : option->get_snames()) {
        if (word.substr(1) == name) return option;
      }
    }
  }
  return nullptr;
}

}  // namespace

std::string helpPointer(const std::string& command) {
  // With no command, the pointer is to the program's top-level help rather than to a command's
  // options.
  if (command.empty()) return std::string("Run \"") + kProgram + " --help\" for the commands.";
  return std::string("Run \"") + kProgram + " help " + command + "\" for the options of " + command + ".";
}

bool isHelpWord(std::string_view word) { return word == "-h" || word == "--help" || word == "--help-all"; }

void checkArguments(const std::vector<std::string>& arguments, size_t first, CLI::App* top, CLI::App* command) {
  // The "name: " prefix goes on messages only when a command is at hand; before one the message
  // stands alone and UsageError gets the empty command.
  const std::string commandName = command ? command->get_name() : "";
  CLI::App* app = command ? command : top;
  auto fail = [&](const std::string& message) {
    throw UsageError(commandName, (command ? commandName + ": " : "") + message);
  };
  // Only true positionals count toward the room for arguments; options that also have a
  // nonpositional form are left out.
  std::vector<CLI::Option*> positionals = app->get_options([](CLI::Option* o) { return o->get_positional() && !o->nonpositional(); });
  size_t positionalCount = 0;
  bool onlyPositionals = false;
  for (size_t i = first; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // After the first "--", every later word, even one that begins with a dash, is counted as an
    // argument.
    if (!onlyPositionals && word == "--") {
      onlyPositionals = true;
      continue;
    }
    // A lone "-" fails the size check, so it is counted as an argument, not an option.
    if (!onlyPositionals && word.size() > 1 && word[0] == '-') {
      const bool isLong = word.starts_with("--");
      const size_t equals = isLong ? word.find('=') : std::string::npos;
      // For a short word only the dash and first letter name the option; the rest of the word is
      // either more flags or an attached value.
      const std::string name = isLong ? word.substr(0, equals) : word.substr(0, 2);
      CLI::Option* option = findOption(app, name);
      if (option == nullptr) {
        std::string message = "unknown option " + typedText(word.substr(0, equals));
        // Near misses among this command's options; before a command, the
        // commands that have it.
        std::vector<std::string> near;
        for (CLI::Option* known : app->get_options()) {
          for (const std::string& longName : known->get_lnames()) {
            std::string candidate = "--" + longName;
            // A long word of more than three characters that begins a known name counts as near,
            // so "--lin" suggests "--lines". Otherwise a name within edit distance 2 does. Only
            // the first one found is named, and short words get no suggestion.
            bool prefix = isLong && name.size() > 3 && candidate.starts_with(name);
            if (isLong && (editDistance(name, candidate) <= 2 || prefix)) near.push_back(candidate);
          }
        }
        if (!near.empty()) message += "; did you mean " + typedText(near.front()) + "?";
        // Before any command, the message lists the commands that accept the word as "a", "a and
        // b" or "a, b and c", and shows it given after the first of them.
        if (!command) {
          std::vector<std::string> owners;
          for (CLI::App* sub : top->get_subcommands(std::function<bool(CLI::App*)>{})) {
            if (findOption(sub, name)) owners.push_back(sub->get_name());
          }
          if (!owners.empty()) {
            message += ", which is an option of ";
            for (size_t k = 0; k < owners.size(); ++k) {
              message += (k == 0 ? "" : k + 1 == owners.size() ? " and " : ", ") + owners[k];
            }
            message += ": give it after the command, as in \"" + std::string(kProgram) + " " + owners.front() + " " +
                       name + "\"";
          }
        }
        fail(message);
      }
      // An expected maximum of 0 marks an option that takes no value.
      const bool isFlag = option->get_expected_max() == 0;
      if (isFlag) {
        if (equals != std::string::npos) fail(typedText(name) + " takes no value");
        // Short flags may share one dash ("-fy"); each must be a flag here.
        for (size_t k = 2; !isLong && k < word.size(); ++k) {
          CLI::Option* next = findOption(app, std::string("-") + word[k]);
          if (next == nullptr) fail("unknown option " + typedText(std::string("-") + word[k]) + " in " + typedText(word));
          if (next->get_expected_max() != 0) {
            fail(typedText(std::string("-") + word[k]) + " takes a value and cannot share a dash with " +
                 typedText(name));
          }
        }
        continue;
      }
      // An option with a value: "--lines=5", "-n5", or the next word.
      const bool attached = isLong ? equals != std::string::npos : word.size() > 2;
      if (!attached) {
        const bool next = i + 1 < arguments.size();
        const std::string& value = next ? arguments[i + 1] : word;
        // A next word that begins with a dash followed by a non-digit is taken as an option, so
        // "-3" can be a value and "-x" cannot. A lone "-" is accepted as a value.
        const bool looksLikeOption = next && value.size() > 1 && value[0] == '-' &&
                                     !std::isdigit(static_cast<unsigned char>(value[1]));
        if (!next || looksLikeOption) {
          fail(typedText(name) + " needs a value: " + optionNames(option) + " " + option->get_type_name());
        }
        // The value word is consumed here so that it is not counted as a positional.
        ++i;
      }
      continue;
    }
    ++positionalCount;
    // A negative items maximum adds nothing to the room.
    size_t room = 0;  // how many arguments the command takes (some take a list)
    for (CLI::Option* positional : positionals) {
      room += static_cast<size_t>(std::max(0, positional->get_items_expected_max()));
    }
    if (positionalCount > room) {
      // Before a command, a surplus word is skipped here because another check reports it.
      if (!command) continue;  // a word that names no command is reported before this
      fail(typedText(word) + " is one argument too many: " + commandName + " takes " +
           (positionals.empty() ? std::string("no arguments") : "one " + positionals.front()->get_name(true)));
    }
  }
  // Positionals are filled in order, so only those past the count given can be missing; the first
  // required one among them fails.
  for (size_t k = std::min(positionalCount, positionals.size()); k < positionals.size(); ++k) {
    if (positionals[k]->get_required()) {
      fail(positionals[k]->get_name(true) + " is missing, as in \"" + kProgram + " " + commandName + " " +
           positionals[k]->get_name(true) + "\"");
    }
  }
}

// std::from_chars rejects a sign, so "-1" and "+1" fail as invalid. Trailing text such as "12x"
// fails the end check, "" fails the empty check, and a number beyond size_t fails as too large.
size_t eventCount(const std::string& option, const std::string& text) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    throw UsageError("events", "events: the number of events (" + option + ") is a whole number, 0 or more; " +
                                   typedText(text) + " is not one");
  }
  if (error == std::errc::result_out_of_range) {
    throw UsageError("events", "events: the number of events (" + option + ") " + typedText(text) + " is too large");
  }
  return value;
}

}  // namespace tavix::CaptureCtl
