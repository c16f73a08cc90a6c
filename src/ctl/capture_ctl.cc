/*
 * Builds the command-line parser for the capture tool, checks the words itself before the parser
 * sees them, then runs the one command given against the capture store named by the environment.
 * The order matters: "--complete-names" is answered first; an empty line gets the help on the
 * error stream; unknown commands and bad words are reported with suggestions by the pre-check;
 * only then does CLI11 parse, turning help and version requests into exceptions. Once parsed, at
 * most one subcommand's branch runs and sets the exit code. Usage errors, a vanished reader, an
 * interrupt and other exceptions each map to their own exit code and message.
 */
#include "ctl/capture_ctl.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>

#include "ctl/command_line.h"
#include "ctl/commands.h"
#include "ctl/conversation_lookup.h"
#include "ctl/doctor.h"
#include "ctl/event_listing.h"
#include "ctl/help_text.h"
#include "ctl/secret_listing.h"
#include "ctl/text_layout.h"
#include "identity/app_identity.h"
#include "store/hook_capture_store.h"

#ifndef TAVIX_VERSION
// Used only when the build defines no version; it is what "-V, --version" prints after the program
// name.
#define TAVIX_VERSION "development"
#endif

namespace tavix::CaptureCtl {

int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console) {
  // Built before any parsing, because the help footer and the completion names both need its root
  // folder.
  HookCaptureStore store(AppIdentity::captureFolder(environment));
  // A width of zero means standard output is no terminal, so help is wrapped at 80 columns then.
  const size_t helpWidth = console.width > 0 ? console.width : 80;
  // A help ends with a line end, also where it ends with a footer.
  auto showHelp = [&](std::ostream& out, const std::string& help) {
    std::string wrapped = wrapText(help, helpWidth);
    if (!wrapped.empty() && wrapped.back() != '\n') wrapped += '\n';
    out << wrapped;
  };

  CLI::App app{Help::kSummary, kProgram};
  // Zero or one subcommand: a second command word is refused, and an empty command line is allowed
  // here and handled below.
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + TAVIX_VERSION, "Print the version and exit");
  app.get_formatter()->column_width(30);
  app.footer(Help::footer(store.root()));
  // One variable bound to the top-level flag and to the events and secrets flags, so "--no-pager"
  // counts whether given before or after the command.
  bool noPager = false;
  app.add_flag("--no-pager", noPager, Help::kNoPager);

  CLI::App* statusCommand = app.add_subcommand("status", Help::kStatus);
  bool statusJSON = false;
  statusCommand->add_flag("--json", statusJSON, Help::kStatusJSON);

  CLI::App* enableCommand = app.add_subcommand("enable", Help::kEnable);
  bool newGeneration = false, enableYes = false;
  enableCommand->add_flag("--new-generation", newGeneration, Help::kNewGeneration);
  enableCommand->add_flag("-y,--yes", enableYes, Help::kRelativeRoot);

  CLI::App* disableCommand = app.add_subcommand("disable", Help::kDisable);
  bool disableYes = false;
  disableCommand->add_flag("-y,--yes", disableYes, Help::kRelativeRoot);

  CLI::App* clearCommand = app.add_subcommand("clear", Help::kClear);
  bool yes = false;
  clearCommand->add_flag("-y,--yes", yes, Help::kClearYes);

  CLI::App* deleteCommand = app.add_subcommand("delete", Help::kDelete);
  std::string deleteSession;
  deleteCommand->add_option("CONVERSATION", deleteSession, std::string("The conversation: ") + Help::kConversation)
      ->required();
  bool dryRun = false;
  deleteCommand->add_flag("--dry-run", dryRun, Help::kDeleteDryRun);

  CLI::App* eventsCommand = app.add_subcommand("events", Help::kEvents);
  std::string eventsSession, since, lines;
  // Options are kept as pointers so that count() can tell an option that was not given from one
  // given an empty value.
  CLI::Option* sessionOption =
      eventsCommand->add_option("-s,--session", eventsSession, std::string("Only this conversation: ") + Help::kConversation)
          ->type_name("NAME");
  CLI::Option* linesOption = eventsCommand->add_option("-n,--lines", lines, Help::kEventsLines)->type_name("N");
  CLI::Option* sinceOption = eventsCommand->add_option("--since", since, Help::kEventsSince)->type_name("TIME");
  std::string until, grep;
  std::vector<std::string> kinds;
  CLI::Option* untilOption = eventsCommand->add_option("--until", until, Help::kEventsUntil)->type_name("TIME");
  CLI::Option* grepOption = eventsCommand->add_option("-g,--grep", grep, Help::kEventsGrep)->type_name("PATTERN");
  bool ignoreCase = false, reverse = false;
  eventsCommand->add_flag("-i,--ignore-case", ignoreCase, Help::kEventsIgnoreCase);
  // One kind or a list per occurrence, as many occurrences as given.
  eventsCommand->add_option("--event", kinds, Help::kEventsKind)
      ->type_name("KIND")
      ->expected(1)
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  eventsCommand->add_flag("-r,--reverse", reverse, Help::kEventsReverse);
  bool follow = false, eventsJSON = false;
  eventsCommand->add_flag("-f,--follow", follow, Help::kEventsFollow);
  eventsCommand->add_flag("--json", eventsJSON, Help::kEventsJSON);
  eventsCommand->add_flag("--no-pager", noPager, Help::kNoPager);
  // A value given twice counts once, the last, as in most tools.
  for (CLI::Option* option : {sessionOption, linesOption, sinceOption, untilOption, grepOption}) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::App* pageCommand = app.add_subcommand("page", Help::kPage);
  PageOptions pageOptions;
  std::string pageSince, pageUntil;
  pageCommand->add_option("CONVERSATION", pageOptions.sessions, Help::kPageConversations);
  CLI::Option* pageFileOption =
      pageCommand->add_option("-o,--output", pageOptions.outputFile, Help::kPageOutput)->type_name("FILE");
  CLI::Option* pageOpenOption = pageCommand->add_flag("--open", pageOptions.open, Help::kPageOpen);
  CLI::Option* pageSinceOption = pageCommand->add_option("--since", pageSince, Help::kPageSince)->type_name("TIME");
  CLI::Option* pageUntilOption = pageCommand->add_option("--until", pageUntil, Help::kPageUntil)->type_name("TIME");
  // The positional conversations are left out: every one given is collected, not just the last.
  for (CLI::Option* option : {pageFileOption, pageSinceOption, pageUntilOption}) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::App* secretsCommand = app.add_subcommand("secrets", Help::kSecrets);
  secretsCommand->footer(Help::kSecretsFooter);
  SecretsOptions secretsOptions;
  secretsCommand->add_option("CONVERSATION", secretsOptions.sessions, Help::kSecretsConversations);
  secretsCommand->add_flag("--show", secretsOptions.show, Help::kSecretsShow);
  secretsCommand->add_flag("--json", secretsOptions.json, Help::kSecretsJSON);
  secretsCommand->add_flag("--no-pager", noPager, Help::kNoPager);

  CLI::App* olderCommand = app.add_subcommand("plugin-older", Help::kPluginOlder);
  olderCommand->footer(Help::kPluginOlderFooter);
  std::string version;
  olderCommand->add_option("VERSION", version, Help::kPluginOlderVersion)->required();

  CLI::App* doctorCommand = app.add_subcommand("doctor", Help::kDoctor);
  doctorCommand->footer(Help::kDoctorFooter);
  bool doctorJSON = false;
  doctorCommand->add_flag("--json", doctorJSON, Help::kDoctorJSON);

  CLI::App* helpCommand = app.add_subcommand("help", Help::kHelp);
  std::string helpTopic;
  helpCommand->add_option("COMMAND", helpTopic, Help::kHelpCommand);

  // In the order the commands were added; this order is the one used for the suggestions and for
  // the list in the unknown-topic error.
  std::vector<std::string> commandNames;
  for (const CLI::App* command : app.get_subcommands({})) commandNames.push_back(command->get_name());

  // The shells' completion asks for the conversations' names this way; it
  // is no command a person types, so the help leaves it out.
  if (arguments.size() == 1 && arguments[0] == "--complete-names") {
    printCompletionNames(store, console.out);
    return kDone;
  }
  // No arguments at all is a failure, unlike "help", which prints the same kind of help to
  // standard output.
  if (arguments.empty()) {
    showHelp(console.err, app.help());
    return kFailed;
  }
  try {
    // The command is the first word that is not an option (no option before
    // it takes a value). A word that names no command would otherwise be
    // reported as an unexpected argument.
    size_t commandAt = 0;
    // Skips leading options; a lone "-" is a word and "--" ends the search. For "--no-pager events
    // -n 5" the command is at 1; for "-V" alone the index reaches the end and no command is set.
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
          // A prefix counts only from two letters, so "st" suggests status; "evnts" is one edit
          // from events and is suggested by distance.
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
    // A help word anywhere before "--" skips the pre-check, so "events --bogus --help" shows the
    // help instead of an error; words after "--" are arguments, not help requests.
    bool askedForHelp = false;
    for (const std::string& word : arguments) {
      if (word == "--") break;
      askedForHelp = askedForHelp || isHelpWord(word);
    }
    if (!askedForHelp) {
      // The words before the command are checked against the top level alone, and the words after
      // it against the command, starting just past its name.
      checkArguments(std::vector<std::string>(arguments.begin(), arguments.begin() + commandAt), 0, &app, nullptr);
      if (command) checkArguments(arguments, commandAt + 1, &app, command);
    }
  } catch (const UsageError& e) {
    // The error names the command it came from, so the pointer leads to that command's help.
    console.err << kProgram << ": " << e.what() << "\n" << helpPointer(e.command()) << "\n";
    return kFailed;
  }

  // CLI11 takes the first entry as the program name and skips it; the pointers stay valid while
  // the arguments vector lives.
  std::vector<const char*> argv{kProgram};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    // CLI11 reports help and version requests by throwing, so each gets its own catch below.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    showHelp(console.out, app.help());
    return kDone;
  } catch (const CLI::CallForAllHelp&) {
    showHelp(console.out, app.help("", CLI::AppFormatMode::All));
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
    // Answered before the capture-folder check, so help still works when the folder setting is
    // empty.
    if (helpCommand->parsed()) {
      if (helpTopic.empty()) {
        showHelp(console.out, app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal));
        return kDone;
      }
      if (std::find(commandNames.begin(), commandNames.end(), helpTopic) == commandNames.end()) {
        // Lists every command, comma-separated, e.g. "the commands are: status, enable, disable,
        // clear, delete, events, page, secrets, plugin-older, doctor, help".
        throw UsageError("", "no command " + typedText(helpTopic) + "; the commands are: " + [&] {
          std::string list;
          for (const std::string& name : commandNames) list += (list.empty() ? "" : ", ") + name;
          return list;
        }());
      }
      showHelp(console.out, app.get_subcommand(helpTopic)->help(kProgram));
      return kDone;
    }
    // Only top-level options and no command: the help goes to the error stream as a failure.
    if (app.get_subcommands().empty()) {
      showHelp(console.err, app.help());
      return kFailed;
    }
    // An empty setting names no capture folder (the receiver refuses it as
    // well): only doctor, which says so among its checks, goes on.
    if (!store.namesFolder() && !doctorCommand->parsed()) {
      throw Failure(std::string(AppIdentity::kCaptureRootVariable) +
                    " is set but empty, which names no capture folder: set it to an absolute path, or unset it to "
                    "use the default folder");
    }
    if (statusCommand->parsed()) result = status(store, statusJSON, console);
    if (enableCommand->parsed()) result = enable(store, newGeneration, enableYes, environment, console);
    if (disableCommand->parsed()) result = disable(store, disableYes, environment, console);
    if (clearCommand->parsed()) result = clear(store, yes, environment, console);
    if (deleteCommand->parsed()) {
      // "--dry-run" only describes what would be deleted; otherwise the conversation is deleted.
      result = dryRun ? describeDeletion(store, deleteSession, console) : deleteConversation(store, deleteSession, console);
    }
    if (eventsCommand->parsed()) {
      EventsOptions options;
      if (sessionOption->count() > 0) options.session = eventsSession;
      // The count is read from text only when given, and the option's name goes along for the
      // error message.
      if (linesOption->count() > 0) options.lines = eventCount("-n, --lines", lines);
      if (sinceOption->count() > 0) options.since = since;
      if (untilOption->count() > 0) options.until = until;
      if (grepOption->count() > 0) options.grep = grep;
      // A follower shows events as they come, oldest first, with no end.
      if (follow && reverse) throw UsageError("events", "events: --reverse and --follow cannot go together");
      if (follow && untilOption->count() > 0) {
        throw UsageError("events", "events: --until and --follow cannot go together");
      }
      if (ignoreCase && grepOption->count() == 0) {
        throw UsageError("events", "events: -i, --ignore-case goes with --grep PATTERN");
      }
      options.ignoreCase = ignoreCase;
      options.kinds = kinds;
      options.reverse = reverse;
      options.follow = follow;
      options.json = eventsJSON;
      options.noPager = noPager;
      result = events(store, options, console);
    }
    if (pageCommand->parsed()) {
      // "--open" writes a temporary file of its own, so an output file given with it is refused.
      if (pageOpenOption->count() > 0 && pageFileOption->count() > 0) {
        throw UsageError("page", "page: --open writes the page to a private temporary file of its own; give either "
                                 "--open or -o FILE");
      }
      if (pageSinceOption->count() > 0) pageOptions.since = pageSince;
      if (pageUntilOption->count() > 0) pageOptions.until = pageUntil;
      // The page is HTML for a browser; on a terminal it would be screens of
      // markup. (The width is known only when standard output is a terminal.)
      if (pageOptions.outputFile.empty() && !pageOptions.open && console.width > 0) {
        throw UsageError("page", std::string("page: standard output is a terminal, and the page is HTML for a browser; "
                                             "show it in one with \"") + kProgram + " page --open\", or write it to a "
                                     "file with \"" + kProgram + " page -o page.html\" (or \"" + kProgram +
                                     " page > page.html\") and open that");
      }
      result = page(store, pageOptions, console);
    }
    if (secretsCommand->parsed()) {
      secretsOptions.noPager = noPager;
      result = secrets(store, secretsOptions, console);
    }
    if (olderCommand->parsed()) {
      // A required positional is satisfied by an empty word such as "", so emptiness is checked
      // here.
      if (version.empty()) {
        throw UsageError("plugin-older", std::string("plugin-older: VERSION is empty; give the version to compare with, "
                                                     "as in \"") + kProgram + " plugin-older 1.10.0\"");
      }
      result = pluginOlder(store, version, console);
    }
    if (doctorCommand->parsed()) {
      // The places the doctor examines are derived from the same environment the store was built
      // from.
      result = Doctor::run(store, Doctor::defaultPlaces(environment), doctorJSON, console);
    }
    // Runs inside the try after the command, so anything it throws gets the same exit codes and
    // messages as the command's own failures.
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
    // Any other exception ends in a failure, its text passed through shownMessage before printing.
    console.err << kProgram << ": " << shownMessage(e.what()) << "\n";
    return kFailed;
  }
}

}  // namespace tavix::CaptureCtl

