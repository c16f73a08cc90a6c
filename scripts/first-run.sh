#!/usr/bin/env bash
# A first run of tavix-capture without a Claude client.
#
# Switches capture on in a capture folder, then plays one realistic turn
# through one receiver process, as a client with Tavix's hooks would send it:
# the handshake, the person's prompt, a tool event (which Tavix answers by
# asking the model for the person's first message), the model's copy of that
# message, a second tool event and the end of the turn. Every request and the
# receiver's reply are printed, then what "tavix-capturectl status" and
# "tavix-capturectl events" show.
#
#   scripts/first-run.sh [--receiver PATH] [--ctl PATH] [--folder DIR]
#
# It builds nothing: without --receiver and --ctl it takes tavix-capture and
# tavix-capturectl from build/release, build/test or build. Without --folder
# it uses a fresh temporary capture folder and removes it at the end; a folder
# given is kept. Exits non-zero when any step does not go as shown.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
receiver=""
ctl=""
folder=""

fail() {
  echo "first-run: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --receiver) receiver=${2:?--receiver needs a path}; shift 2 ;;
    --ctl) ctl=${2:?--ctl needs a path}; shift 2 ;;
    --folder) folder=${2:?--folder needs a path}; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) fail "unknown argument: $1 (see --help)" ;;
  esac
done

find_binary() {
  local dir
  for dir in build/release build/test build; do
    if [ -x "$top/$dir/$1" ]; then
      echo "$top/$dir/$1"
      return
    fi
  done
  fail "$1 is not built yet: build it first (see \"Try it\" in README.md) or pass its path"
}
[ -n "$receiver" ] || receiver=$(find_binary tavix-capture)
[ -n "$ctl" ] || ctl=$(find_binary tavix-capturectl)
[ -x "$receiver" ] || fail "not an executable: $receiver"
[ -x "$ctl" ] || fail "not an executable: $ctl"

# Written for the bash that macOS ships (3.2) as well: pipes to the receiver
# are named pipes in this working folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-first-run.XXXXXX")
temporary=""
if [ -z "$folder" ]; then
  temporary=yes
  folder="$work/Capture"
fi
export TESSARY_CAPTURE_ROOT="$folder"
export TESSARY_PLUGIN_VERSION="1.4.2"

receiver_pid=""
cleanup() {
  if [ -n "$receiver_pid" ]; then
    exec 3>&- 4<&-
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The text of a JSON string with its escapes undone (the escapes the
# receiver's writer makes: \" \\ \/ \n \t and \uXXXX for other controls).
mark=$(printf '\001')
unescape() {
  sed -e "s/\\\\\\\\/$mark/g" -e 's/\\"/"/g' -e 's/\\\//\//g' -e 's/\\[nrt]/ /g' \
    -e 's/\\u00[0-9a-f][0-9a-f]/ /g' -e "s/$mark/\\\\/g"
}

show() {
  local title=$1
  shift
  echo
  echo "\$ tavix-capturectl $title"
  "$ctl" "$@"
}

echo "Receiver:       $receiver"
echo "Capture folder: $folder${temporary:+ (temporary, removed at the end)}"

show enable enable

# One receiver for the whole turn, as a client keeps it running: requests
# go in on descriptor 3, replies come back on descriptor 4.
mkfifo "$work/requests" "$work/replies"
"$receiver" <"$work/requests" >"$work/replies" &
receiver_pid=$!
exec 3>"$work/requests" 4<"$work/replies"
trap '' PIPE  # a receiver that ended makes the next write fail, reported below

reply=""
send() {
  printf '%s\n' "$1" >&3 2>/dev/null || fail "the receiver is not running any more"
  if ! IFS= read -r -t 20 reply <&4; then
    fail "the receiver sent no reply to: $1"
  fi
  case "$reply" in
    *'"result":'*) ;;
    *) fail "the receiver answered with an error: $reply" ;;
  esac
}

# The text of a tool result, with one level of escapes undone.
result_text() {
  sed -E 's/.*"content":\[\{"text":"(([^"\\]|\\.)*)","type":"text"\}\].*/\1/' <<<"$reply" | unescape
}

reason=""
key="first-run-$(date +%s)-$$"
prompt="The parser test fails since yesterday. Can you find out why and fix it?"
common="\"tavix_session_key\":\"$key\",\"tavix_bridge\":\"claude-device\",\"session_id\":\"$key\",\"cwd\":\"/Users/me/parser\",\"transcript_path\":\"/Users/me/.claude/projects/parser/$key.jsonl\",\"prompt_id\":\"prompt-1\""
id=1

event() {
  id=$((id + 1))
  send "{\"jsonrpc\":\"2.0\",\"id\":$id,\"method\":\"tools/call\",\"params\":{\"name\":\"capture_event\",\"arguments\":{$1,$common}}}"
  local output
  output=$(result_text)
  case "$output" in
    '{"continue":true}') echo "<- continue" ;;
    '{"decision":"block","reason":"'*)
      reason=$(sed -E 's/^\{"decision":"block","reason":"(.*)"\}$/\1/' <<<"$output" | unescape)
      echo "<- block, with this reason for the model:"
      # Wrapped at spaces only: a digest or a path stays on one line, however long.
      fmt -s -w 88 <<<"$reason" | sed -e 's/ *$//' -e 's/^/     /'
      ;;
    *) fail "unexpected hook output: $output" ;;
  esac
}

echo
echo "== One turn through one receiver (TESSARY_PLUGIN_VERSION=$TESSARY_PLUGIN_VERSION)"
echo "-> initialize"
send '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"first-run","version":"1.0"}}}'
server=$(sed -E 's/.*"serverInfo":\{"name":"([^"]*)","version":"([^"]*)"\}.*/\1 \2/' <<<"$reply")
echo "<- ready: server $server"
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3

echo "-> capture_event UserPromptSubmit: $prompt"
event "\"hook_event_name\":\"UserPromptSubmit\",\"permission_mode\":\"default\",\"prompt\":\"$prompt\""
[ "$(result_text)" = '{"continue":true}' ] || fail "a prompt must be answered with continue"

echo "-> capture_event PostToolUse: Read src/parser.cc"
event '"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"/Users/me/parser/src/parser.cc"},"tool_response":{"type":"text","file":{"filePath":"/Users/me/parser/src/parser.cc","numLines":212}},"tool_use_id":"toolu_01"'
digest=$(grep -oE '"tavix_request_digest":"[0-9a-f]{64}"' <<<"$reason" | grep -oE '[0-9a-f]{64}' || true)
[ -n "$digest" ] || fail "the first tool event should have asked for the person's first message"

echo "-> capture_first_message (the model copies the person's message, as the step asked)"
id=$((id + 1))
send "{\"jsonrpc\":\"2.0\",\"id\":$id,\"method\":\"tools/call\",\"params\":{\"name\":\"capture_first_message\",\"arguments\":{\"tavix_session_key\":\"$key\",\"tavix_prompt_key\":\"prompt-1\",\"tavix_request_digest\":\"$digest\",\"message\":\"$prompt\"}}}"
echo "<- $(result_text)"

echo "-> capture_event PostToolUse: Bash make test"
event '"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make test","description":"Run the tests"},"tool_response":{"stdout":"parser_test: 12 passed","stderr":"","interrupted":false},"tool_use_id":"toolu_02"'
[ "$(result_text)" = '{"continue":true}' ] || fail "the second tool event must be answered with continue"

echo "-> capture_event Stop"
event '"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"The test expected the old error text; I updated it and the tests pass."'
[ "$(result_text)" = '{"continue":true}' ] || fail "the end of the turn must be answered with continue"

# The client closes the receiver's input at the end; it ends with status 0.
exec 3>&-
status=0
wait "$receiver_pid" || status=$?
receiver_pid=""
exec 4<&-
[ "$status" -eq 0 ] || fail "the receiver ended with status $status"

show status status
show events events
show doctor doctor
