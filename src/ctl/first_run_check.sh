#!/usr/bin/env bash
# Runs the README's first run (scripts/first-run.sh) against the built
# binaries and checks what it shows, so that the README cannot drift from the
# program: the script must succeed, status and events must show the turn it
# played, and every tavix-capturectl command the README's "Try it" section
# names must exist.
#
#   first_run_check.sh SOURCE_DIR TAVIX_CAPTURE TAVIX_CAPTURECTL
set -euo pipefail
top=$1
receiver=$2
ctl=$3

problems=0
expect() {  # expect DESCRIPTION PATTERN TEXT
  if ! grep -qE -- "$2" <<<"$3"; then
    echo "FAILED: $1 (no line matches: $2)"
    problems=$((problems + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. With a folder given: it is kept, so what the script says can be checked
#    against what it filed.
output=$(bash "$top/scripts/first-run.sh" --receiver "$receiver" --ctl "$ctl" --folder "$work/Capture" 2>&1) || {
  echo "$output"
  echo "FAILED: scripts/first-run.sh exited with status $?"
  exit 1
}
echo "$output"
expect "capture is on" '^Capture: +on$' "$output"
expect "the handshake with the plug-in version" '^Last handshake: .*, plug-in version 1\.4\.2$' "$output"
expect "the last event is the end of the turn" '^Last event: +Stop, ' "$output"
expect "one conversation of five events" '^Captured: +1 conversation, 5 events, ' "$output"
expect "what is kept" '^Kept: +the 50 most recent conversations of the last 7 days$' "$output"
expect "the column heading" '^  TIME +EVENT +WHAT$' "$output"
expect "the conversation by its short digest and first prompt" '^Conversation [0-9a-f]{8} \(session [^)]{8}\): The parser test fails' "$output"
expect "the prompt is listed" '^  [0-9-]{10} [0-9:]{8}  UserPromptSubmit +The parser test fails' "$output"
expect "the first tool event asked for the message" 'PostToolUse +Read: .*parser\.cc +\[Tavix asked' "$output"
expect "the request digest is shown whole, on one line" '"tavix_request_digest":"[0-9a-f]{64}"' "$output"
expect "the first message is listed" '  first message +The parser test fails' "$output"
expect "the second tool event is listed" 'PostToolUse +Bash: make test$' "$output"
expect "the end of the turn is listed" '  Stop +The test expected the old error text' "$output"
expect "doctor finds nothing that stops capture" '^All is well: capture is on and the hooks are sending events\.$' "$output"

lines=$(cat "$work"/Capture/events/*.jsonl | wc -l)
[ "$lines" -eq 5 ] || { echo "FAILED: the events file holds $lines lines, not 5"; problems=$((problems + 1)); }
json=$(TESSARY_CAPTURE_ROOT="$work/Capture" "$ctl" status --json)
expect "status --json counts the same" '"conversations":1,"events":5,' "$json"

# 2. As the README runs it: a temporary folder, removed at the end.
output=$(TMPDIR="$work" bash "$top/scripts/first-run.sh" --receiver "$receiver" --ctl "$ctl" 2>&1) || {
  echo "$output"
  echo "FAILED: scripts/first-run.sh with a temporary folder exited with status $?"
  exit 1
}
expect "a temporary folder is used" 'temporary, removed at the end' "$output"
if compgen -G "$work/tavix-first-run.*" >/dev/null; then
  echo "FAILED: the temporary capture folder was left behind"
  problems=$((problems + 1))
fi

# 3. The README's "Try it" section runs this script and names only commands
#    that exist.
section=$(sed -n '/<!-- try-it:start -->/,/<!-- try-it:end -->/p' "$top/README.md")
expect "the README runs the first-run script" 'scripts/first-run\.sh' "$section"
commands=$(grep -oE 'tavix-capturectl [a-z][a-z-]*' <<<"$section" | awk '{print $2}' | sort -u)
[ -n "$commands" ] || { echo "FAILED: the README names no tavix-capturectl command"; problems=$((problems + 1)); }
for command in $commands; do
  if ! "$ctl" "$command" --help >/dev/null 2>&1; then
    echo "FAILED: the README names \"tavix-capturectl $command\", which is not a command"
    problems=$((problems + 1))
  fi
done

if [ "$problems" -ne 0 ]; then
  echo "$problems problem(s)"
  exit 1
fi
echo "first run: as the README shows it"
