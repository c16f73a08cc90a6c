#include "ctl/capture_ctl.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>

#include "ctl/command_line.h"
#include "ctl/commands.h"
#include "ctl/doctor.h"
#include "ctl/event_listing.h"
#include "ctl/text_layout.h"
#include "identity/app_identity.h"
#include "store/hook_capture_store.h"

#ifndef TAVIX_VERSION
#define TAVIX_VERSION "development"
#endif

namespace tavix::CaptureCtl {

int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console) {
  HookCaptureStore store(AppIdentity::captureFolder(environment));
  const size_t helpWidth = console.width > 0 ? console.width : 80;

  CLI::App app{"Switches Tavix capture on and off and shows what the receiver, tavix-capture, has captured.",
               kProgram};
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + TAVIX_VERSION, "Print the version and exit");
  app.get_formatter()->column_width(30);
  app.footer(
      "Capture folder: $TESSARY_CAPTURE_ROOT when set, otherwise the folder \"Capture\" in Tavix's support "
      "folder; here " + store.root() + ".\n"
      "The receiver keeps the " + std::to_string(kKeptConversations) + " most recent conversations of the last " +
      std::to_string(kKeptDays) + " days: when it files a prompt, it removes older ones.\n"
      "A conversation is named by its session key or the key's first 4 or more characters (as the client shows "
      "it), or by the first 4 or more digits of its digest, as \"events\" shows them.\n"
      "Run \"" + std::string(kProgram) + " help COMMAND\" for the options of one command.\n"
      "Exit status: 0 done; 1 no (plugin-older: not older; clear, enable, disable: not confirmed); 2 error, with "
      "the capture folder left as it was; 130 interrupted at a question.");
  bool noPager = false;
  const char* noPagerHelp = "Do not send long output through a pager";
  app.add_flag("--no-pager", noPager, noPagerHelp);
  const char* relativeRootHelp =
      "Do not ask before using a capture folder that $TESSARY_CAPTURE_ROOT names by a relative or empty path "
      "(needed when not on a terminal)";

  CLI::App* statusCommand = app.add_subcommand("status", "Show whether capture is on, the last handshake and event, how much is captured and what is kept");
  bool statusJSON = false;
  statusCommand->add_flag("--json", statusJSON,
                          "Print the same as one JSON object, also when the folder does not exist (\"exists\": "
                          "false). Times: \"…At\" as stored, in seconds since 2001-01-01T00:00:00Z; \"…Time\" in "
                          "ISO 8601 (UTC, to the millisecond); absent values null");

  CLI::App* enableCommand = app.add_subcommand("enable", "Switch capture on, keeping the current generation (creates the capture folder)");
  bool newGeneration = false, enableYes = false;
  enableCommand->add_flag("--new-generation", newGeneration,
                          "Start a new generation: Tavix then checks every conversation's first message afresh");
  enableCommand->add_flag("-y,--yes", enableYes, relativeRootHelp);

  CLI::App* disableCommand = app.add_subcommand("disable", "Switch capture off, keeping the generation and what was captured");
  bool disableYes = false;
  disableCommand->add_flag("-y,--yes", disableYes, relativeRootHelp);

  CLI::App* clearCommand = app.add_subcommand("clear", "Remove every captured conversation and start a new generation; capture stays on or off");
  bool yes = false;
  clearCommand->add_flag("-y,--yes", yes, "Do not ask for confirmation (needed when not on a terminal)");

  const char* conversationHelp =
      "its session key or the key's first 4 or more characters (as the client shows it), or 4 or more leading "
      "digits of its digest (as \"events\" shows it)";
  CLI::App* deleteCommand = app.add_subcommand("delete", "Remove one conversation's events and ask record");
  std::string deleteSession;
  deleteCommand->add_option("CONVERSATION", deleteSession, std::string("The conversation: ") + conversationHelp)
      ->required();

  CLI::App* eventsCommand = app.add_subcommand(
      "events", "List the captured events: newest conversation first, each headed by its abbreviated digest and first prompt");
  std::string eventsSession, since, lines;
  CLI::Option* sessionOption =
      eventsCommand->add_option("-s,--session", eventsSession, std::string("Only this conversation: ") + conversationHelp)
          ->type_name("NAME");
  CLI::Option* linesOption =
      eventsCommand
          ->add_option("-n,--lines", lines, "Only the last N events of all shown (by time filed); 10 with --follow unless given")
          ->type_name("N");
  CLI::Option* sinceOption = eventsCommand->add_option(
      "--since", since,
      "Only events filed since TIME: a duration before now (90s, 15m, 1h30m, 2d, 1w), today, yesterday, or a local "
      "time (2025-03-04, \"2025-03-04 10:12\", 10:12) or ISO 8601 with a zone")->type_name("TIME");
  bool follow = false, eventsJSON = false;
  eventsCommand->add_flag("-f,--follow", follow,
                          "After the last 10 events (or -n N), keep printing new events as they are filed, until "
                          "interrupted; a conversation whose file is removed and filed anew is read from its start; "
                          "a capture folder that does not exist yet is waited for");
  eventsCommand->add_flag(
      "--json", eventsJSON,
      "One JSON object per line: \"session\" (the conversation's digest), \"time\" (ISO 8601, UTC, to the "
      "millisecond) and \"event\" (the "
      "stored line, its value unchanged; its \"at\" is in seconds since 2001-01-01T00:00:00Z)");
  eventsCommand->add_flag("--no-pager", noPager, noPagerHelp);
  // A value given twice counts once, the last, as in most tools.
  for (CLI::Option* option : {sessionOption, linesOption, sinceOption}) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::App* pageCommand = app.add_subcommand(
      "page", "Write the captured conversations as one self-contained HTML page to read in a browser");
  std::vector<std::string> pageSessions;
  std::string pageFile;
  pageCommand->add_option("CONVERSATION", pageSessions,
                          "Only these conversations: session keys or 4 or more leading digits of their digests; all, "
                          "newest first, when none is given");
  pageCommand->add_option("-o,--output", pageFile,
                          "Write the page to FILE (owner-only, replaced once complete) instead of standard output")
      ->type_name("FILE");

  CLI::App* olderCommand = app.add_subcommand(
      "plugin-older", "Exit with 0 when the plug-in version of the last handshake is older than VERSION, 1 when not");
  olderCommand->footer(
      "Versions compare as the store compares them: runs of digits by their numeric value (1.10.0 is newer than "
      "1.9.2), everything else character by character, and a version that is a prefix of the other is older. "
      "Without a stored version the answer is 1. The desktop application relies on this comparison.");
  std::string version;
  olderCommand->add_option("VERSION", version, "The version to compare with, for example 1.10.0")->required();

  CLI::App* doctorCommand = app.add_subcommand(
      "doctor", "Look at what capture needs and name the first problem with its fix: the capture folder, "
                "policy.json, the last handshake, events since it, the receiver");
  doctorCommand->footer("Exit status: 0 all is well; 1 a problem was found; 2 doctor could not look.");
  bool doctorJSON = false;
  doctorCommand->add_flag("--json", doctorJSON,
                          "Print one JSON object: \"ok\", \"problem\" (the failing check or null) and \"checks\", "
                          "each with \"check\", \"ok\", \"found\" and, when not ok, \"problem\" and \"fix\"");

  CLI::App* helpCommand = app.add_subcommand("help", "Show the help of one command, or this help");
  std::string helpTopic;
  helpCommand->add_option("COMMAND", helpTopic, "The command");

  std::vector<std::string> commandNames;
  for (const CLI::App* command : app.get_subcommands({})) commandNames.push_back(command->get_name());

  if (arguments.empty()) {
    console.err << wrapText(app.help(), helpWidth);
    return kFailed;
  }
  try {
    // The command is the first word that is not an option (no option before
    // it takes a value). A word that names no command would otherwise be
    // reported as an unexpected argument.
    size_t commandAt = 0;
    while (commandAt < arguments.size() && arguments[commandAt].size() > 1 && arguments[commandAt][0] == '-' &&
           arguments[commandAt] != "--") {
      ++commandAt;
    }
    CLI::App* command = nullptr;
    if (commandAt < arguments.size() && arguments[commandAt] != "--") {
      const std::string& word = arguments[commandAt];
      if (std::find(commandNames.begin(), commandNames.end(), word) == commandNames.end()) {
        console.err << kProgram << ": unknown command " << typedText(word) << "\n";
        std::vector<std::string> near;
        for (const std::string& name : commandNames) {
          size_t distance = editDistance(word, name);
          bool prefix = word.size() >= 2 && name.compare(0, word.size(), word) == 0;
          if (distance <= 2 || prefix) near.push_back(name);
        }
        if (!near.empty()) {
          console.err << (near.size() == 1 ? "Did you mean this?\n" : "Did you mean one of these?\n");
          for (const std::string& name : near) console.err << "    " << name << "\n";
        }
        console.err << helpPointer("") << "\n";
        return kFailed;
      }
      command = app.get_subcommand(word);
    }
    bool askedForHelp = false;
    for (const std::string& word : arguments) {
      if (word == "--") break;
      askedForHelp = askedForHelp || isHelpWord(word);
    }
    if (!askedForHelp) {
      checkArguments(std::vector<std::string>(arguments.begin(), arguments.begin() + commandAt), 0, &app, nullptr);
      if (command) checkArguments(arguments, commandAt + 1, &app, command);
    }
  } catch (const UsageError& e) {
    console.err << kProgram << ": " << e.what() << "\n" << helpPointer(e.command()) << "\n";
    return kFailed;
  }

  std::vector<const char*> argv{kProgram};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    console.out << wrapText(app.help(), helpWidth);
    return kDone;
  } catch (const CLI::CallForAllHelp&) {
    console.out << wrapText(app.help("", CLI::AppFormatMode::All), helpWidth);
    return kDone;
  } catch (const CLI::CallForVersion& e) {
    console.out << e.what() << "\n";
    return kDone;
  } catch (const CLI::ParseError& e) {
    // What the check above lets through is read; this is a last resort.
    console.err << kProgram << ": the command line could not be read (" << e.what() << ")\n" << helpPointer("") << "\n";
    return kFailed;
  }

  try {
    int result = kFailed;
    if (helpCommand->parsed()) {
      if (helpTopic.empty()) {
        console.out << wrapText(app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal), helpWidth);
        return kDone;
      }
      if (std::find(commandNames.begin(), commandNames.end(), helpTopic) == commandNames.end()) {
        throw UsageError("", "no command " + typedText(helpTopic) + "; the commands are: " + [&] {
          std::string list;
          for (const std::string& name : commandNames) list += (list.empty() ? "" : ", ") + name;
          return list;
        }());
      }
      console.out << wrapText(app.get_subcommand(helpTopic)->help(kProgram), helpWidth);
      return kDone;
    }
    if (app.get_subcommands().empty()) {
      console.err << wrapText(app.help(), helpWidth);
      return kFailed;
    }
    if (statusCommand->parsed()) result = status(store, statusJSON, console);
    if (enableCommand->parsed()) result = enable(store, newGeneration, enableYes, environment, console);
    if (disableCommand->parsed()) result = disable(store, disableYes, environment, console);
    if (clearCommand->parsed()) result = clear(store, yes, environment, console);
    if (deleteCommand->parsed()) result = deleteConversation(store, deleteSession, console);
    if (eventsCommand->parsed()) {
      EventsOptions options;
      if (sessionOption->count() > 0) options.session = eventsSession;
      if (linesOption->count() > 0) options.lines = eventCount("-n, --lines", lines);
      if (sinceOption->count() > 0) options.since = since;
      options.follow = follow;
      options.json = eventsJSON;
      options.noPager = noPager;
      result = events(store, options, console);
    }
    if (pageCommand->parsed()) result = page(store, pageSessions, pageFile, console);
    if (olderCommand->parsed()) result = pluginOlder(store, version, console);
    if (doctorCommand->parsed()) {
      result = Doctor::run(store, Doctor::defaultPlaces(environment), doctorJSON, console);
    }
    checkOutput(console);
    return result;
  } catch (const UsageError& e) {
    console.err << kProgram << ": " << e.what() << "\n" << helpPointer(e.command()) << "\n";
    return kFailed;
  } catch (const ReaderGone&) {
    return kDone;
  } catch (const Interrupted&) {
    return kInterrupted;
  } catch (const std::exception& e) {
    console.err << kProgram << ": " << shownMessage(e.what()) << "\n";
    return kFailed;
  }
}

}  // namespace tavix::CaptureCtl

