#pragma once
// The words of tavix-capturectl's help: what the program and each command
// and option do. capture_ctl.cc wires them to the commands; the manual page
// and the shell completion are made from the help they give.

#include <string>

namespace tavix::CaptureCtl::Help {

// What the program does, atop its help.
inline constexpr const char* kSummary =
    "Switches Tavix capture on and off and shows what the receiver, tavix-capture, has captured.";

// --no-pager.
inline constexpr const char* kNoPager =
    "Do not send long output through a pager";

// -y, --yes of enable and disable.
inline constexpr const char* kRelativeRoot =
    "Do not ask before using a capture folder that $TESSARY_CAPTURE_ROOT names by a relative path "
    "(needed when not on a terminal)";

// status.
inline constexpr const char* kStatus =
    "Show whether capture is on, the last handshake and event, how much is captured and what is kept";

// status --json.
inline constexpr const char* kStatusJSON =
    "Print the same as one JSON object, also when the folder does not exist (\"exists\": "
    "false). Times: \"…At\" as stored, in seconds since 2001-01-01T00:00:00Z; \"…Time\" in "
    "ISO 8601 (UTC, to the millisecond); absent values null";

// enable.
inline constexpr const char* kEnable =
    "Switch capture on, keeping the current generation (creates the capture folder)";

// enable --new-generation.
inline constexpr const char* kNewGeneration =
    "Start a new generation: Tavix then checks every conversation's first message afresh";

// disable.
inline constexpr const char* kDisable =
    "Switch capture off, keeping the generation and what was captured";

// clear.
inline constexpr const char* kClear =
    "Remove every captured conversation and start a new generation; capture stays on or off";

// clear -y, --yes.
inline constexpr const char* kClearYes =
    "Do not ask for confirmation (needed when not on a terminal)";

// How a conversation is named, after "The conversation: " or "Only this conversation: ".
inline constexpr const char* kConversation =
    "its session key or the key's first 4 or more characters (as the client shows it), or 4 or more leading "
    "digits of its digest (as \"events\" shows it)";

// delete.
inline constexpr const char* kDelete =
    "Remove one conversation's events and ask record";

// delete --dry-run.
inline constexpr const char* kDeleteDryRun =
    "Say what would be removed (the event file with its count of events and size, the ask record) and remove nothing";

// events.
inline constexpr const char* kEvents =
    "List the captured events: newest conversation first, each headed by its abbreviated digest, the beginning of "
    "its session key and its first prompt";

// events -n, --lines.
inline constexpr const char* kEventsLines =
    "Only the last N events of all shown (by time filed); 10 with --follow unless given";

// events --since.
inline constexpr const char* kEventsSince =
    "Only events filed since TIME: a duration before now (90s, 15m, 1h30m, 2d, 1w), today, yesterday, or a local "
    "time (2025-03-04, \"2025-03-04 10:12\", 10:12) or ISO 8601 with a zone";

// events --until.
inline constexpr const char* kEventsUntil =
    "Only events filed until TIME (written as for --since)";

// events -g, --grep.
inline constexpr const char* kEventsGrep =
    "Only events with a text that PATTERN matches: a regular expression (RE2 syntax) sought in each text of the "
    "event: prompt, tool input and output, message, event name";

// events -i, --ignore-case.
inline constexpr const char* kEventsIgnoreCase =
    "With --grep, match letters in either case";

// events --event.
inline constexpr const char* kEventsKind =
    "Only events of this kind, as the EVENT column names it (UserPromptSubmit, PostToolUse, Stop, \"first message\", "
    "review, ...), in any case; give it again, or a comma-separated list, for several";

// events -r, --reverse.
inline constexpr const char* kEventsReverse =
    "Each conversation's events from its newest to its oldest (conversations are listed newest first either way)";

// events -f, --follow.
inline constexpr const char* kEventsFollow =
    "After the last 10 events (or -n N), keep printing new events as they are filed, until "
    "interrupted or its reader goes away; a conversation whose file is removed and filed anew is read from its "
    "start; a capture folder that does not exist yet is waited for";

// events --json.
inline constexpr const char* kEventsJSON =
    "One JSON object per line: \"session\" (the conversation's digest), \"sessionKey\" (its session key, or "
    "null when its events carry none), \"time\" (ISO 8601, UTC, to the millisecond) and \"event\" (the "
    "stored line, its value unchanged; its \"at\" is in seconds since 2001-01-01T00:00:00Z)";

// page.
inline constexpr const char* kPage =
    "Write the captured conversations as one self-contained HTML page to read in a browser";

// page CONVERSATION.
inline constexpr const char* kPageConversations =
    "Only these conversations: session keys or 4 or more leading digits of their digests; all, "
    "newest first, when none is given";

// page -o, --output.
inline constexpr const char* kPageOutput =
    "Write the page to FILE instead of standard output: a regular file is replaced once the page is complete "
    "(owner-only); a pipe, a device or a link (such as /dev/stdout) is written in place";

// secrets.
inline constexpr const char* kSecrets =
    "List what looks like a credential in the captured conversations (cloud keys, private keys, service tokens, "
    "passwords in URLs and assignments, web tokens), each masked";

// secrets CONVERSATION.
inline constexpr const char* kSecretsConversations =
    "Only these conversations: session keys or 4 or more leading digits of their digests; all, newest first, "
    "when none is given";

// secrets --show.
inline constexpr const char* kSecretsShow =
    "Show each secret whole, as the event stores it (JSON-escaped), instead of its first characters and \"…\"";

// secrets --json.
inline constexpr const char* kSecretsJSON =
    "One JSON object per secret and line: \"session\" (the conversation's digest), \"time\" (ISO 8601, UTC, to "
    "the millisecond), \"event\", \"rule\", \"secret\" (masked unless --show) and \"masked\"";

// secrets, after its options.
inline constexpr const char* kSecretsFooter =
    "Exit status: 0 none found; 1 possible secrets found (for scripts and hooks); 2 error. Look-alikes (commit "
    "hashes, UUIDs, digests, Tavix's own keys) are not listed; a secret may still hide in a form no rule knows.";

// page --open.
inline constexpr const char* kPageOpen =
    "Write the page to a private (owner-only) temporary file and open it with the system's opener (open on "
    "macOS, xdg-open elsewhere)";

// page --since.
inline constexpr const char* kPageSince =
    "Only conversations with events since TIME (written as for events --since)";

// page --until.
inline constexpr const char* kPageUntil = "Only conversations with events until TIME (written as for --since)";

// plugin-older.
inline constexpr const char* kPluginOlder =
    "Exit with 0 when the plug-in version of the last handshake is older than VERSION, 1 when not";

// plugin-older, after its options.
inline constexpr const char* kPluginOlderFooter =
    "Versions compare as the store compares them: runs of digits by their numeric value (1.10.0 is newer than "
    "1.9.2), everything else character by character, and a version that is a prefix of the other is older. "
    "Without a stored version the answer is 1. The desktop application relies on this comparison.";

// plugin-older VERSION.
inline constexpr const char* kPluginOlderVersion =
    "The version to compare with, for example 1.10.0";

// doctor.
inline constexpr const char* kDoctor =
    "Look at everything capture needs and name every problem, the most basic first, each with its fix: "
    "TESSARY_CAPTURE_ROOT, the capture folder, policy.json, the receiver, a failed start the Claude client "
    "remembers, the last handshake, and the hooks' events";

// doctor, after its options.
inline constexpr const char* kDoctorFooter =
    "Exit status: 0 all is well; 1 a problem was found; 2 doctor could not look.";

// doctor --json.
inline constexpr const char* kDoctorJSON =
    "Print one JSON object: \"ok\", \"waiting\" (all is well, no conversation since the last handshake), "
    "\"problem\" (the first failing check or null), \"problems\" (every failing check) and \"checks\", "
    "each with \"check\", \"ok\", \"found\" and, when not ok, \"problem\" and \"fix\"";

// help.
inline constexpr const char* kHelp =
    "Show the help of one command, or this help";

// help COMMAND.
inline constexpr const char* kHelpCommand =
    "The command";

// After the program's commands: where the capture folder is (here, `root`),
// what is kept, how conversations are named, the exit statuses.
std::string footer(const std::string& root);

}  // namespace tavix::CaptureCtl::Help
