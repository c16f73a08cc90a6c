#!/usr/bin/env bash
# Checks the made manual pages and completion: both pages format without a
# warning and have the sections a manual page is expected to have, the
# companion's page carries every command and option; the completion, run
# through bash's completion functions (with the bash-completion package
# loaded, as a login shell has it) and through zsh, offers the commands, each
# command's options, the conversations of a real capture folder and file
# names.
#   docs_check.sh MADE-DOCS-FOLDER SOURCE-DOC-FOLDER PATH-TO-tavix-capturectl
set -uo pipefail
docs=$1
source_docs=$2
ctl=$(realpath "$3")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in "$docs/tavix-capturectl.1" "$source_docs/tavix-capture.1"; do
  warnings=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$page has no $section section"
  done
done
# The page carries every command with each of its options, its description
# is prose (not the help's "Usage:" lines), and it names no builder's folder.
rendered=$(MANWIDTH=100 man -l "$docs/tavix-capturectl.1" 2>/dev/null)
commands=$(env -u TESSARY_CAPTURE_ROOT "$ctl" --help | awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "no commands in the help"
for command in $commands; do
  grep -q "tavix-capturectl $command" <<<"$rendered" || fail "the page lacks \"$command\""
  [ "$command" = help ] && continue
  section=$(awk -v name="   $command" '$0 == name {on = 1; next} on && /^   [a-z]/ {exit} on {print}' <<<"$rendered")
  for option in $("$ctl" help "$command" | awk '/^Options:/ {on = 1; next} on && /^$/ {exit} on && /^  -/ {print $1}' | tr , ' '); do
    [ "$option" = -h ] || [ "$option" = --help ] && continue
    grep -q -- "$option" <<<"$section" || fail "the page's \"$command\" lacks $option"
  done
done
grep -q "Usage:" <<<"$rendered" && fail "the page shows the help's Usage lines"
grep -q "$HOME" <<<"$rendered" && fail "the page names the builder's home folder"

# A capture folder with two conversations, as the completion reads it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TESSARY_CAPTURE_ROOT=$work/Capture
"$ctl" enable >/dev/null || fail "enable failed"
file_event() {
  local digest
  digest=$(printf '%s' "$1" | sha256sum | cut -c1-64)
  printf '{"at":760000000,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit","tavix_session_key":"%s","prompt":"%s"}}\n' \
    "$1" "$2" >"$TESSARY_CAPTURE_ROOT/events/$digest.jsonl"
}
file_event f47744e6-1111-4222-8333-444455556666 "about parsers"
file_event 0c9a2d11-1111-4222-8333-444455556666 "about manuals"
digest_of() { printf '%s' "$1" | sha256sum | cut -c1-8; }
first=$(digest_of f47744e6-1111-4222-8333-444455556666)
second=$(digest_of 0c9a2d11-1111-4222-8333-444455556666)
every_name=$(printf '%s\n' "$first" "$second" f47744e6 0c9a2d11 | sort | paste -sd " ")
mkdir "$work/here" && touch "$work/here/page.html" "$work/here/pager.txt" "$work/here/other"

# bash: what a Tab offers after the words typed so far (the last one is the
# word completed), through the bash-completion package's own functions.
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || fail "bash-completion is not installed (scripts/packages.txt lists it)"
complete_bash() {
  (cd "$work/here" && bash -c '
    source "$1"; source "$2"; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tavix_capturectl tavix-capturectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' \
    _ "$bash_completion" "$docs/tavix-capturectl.bash" "$ctl" "$@")
}
while IFS='|' read -r typed expected; do
  # shellcheck disable=SC2086
  got=$(eval "complete_bash $typed")
  [ "$got" = "$expected" ] || fail "bash: after \"$typed\" offered \"$got\", expected \"$expected\""
done <<TABLE
ev|events
plugin|plugin-older
events --fo|--follow
events -s abcd --j|--json
events --gr|--grep
status --|--help --json
help del|delete
delete f4|f47744e6
delete ''|$every_name
delete --|--dry-run --help
events -s 0c|0c9a2d11
events --session ${first:0:4}|$first
page ''|$every_name
page -o pa|page.html pager.txt
page --output pag|page.html pager.txt
page --output=pag|page.html pager.txt
events --since ''|
events -n ''|
TABLE
got=$(complete_bash "")
for command in $commands; do
  grep -qw -- "$command" <<<"$got" || fail "bash: \"$command\" is not offered first"
done

if command -v zsh >/dev/null; then
  zsh -n "$docs/_tavix-capturectl" || fail "zsh: the completion does not parse"
  # The completion run by zsh, with the completion system's functions stood
  # in for: what compadd, _describe and _files were given is printed.
  offered=$(cd "$work/here" && zsh -f -c '
    compadd() { shift; print -r -- "$@"; }
    _describe() { local -a list; list=("${(@P)2}"); print -rl -- "${list[@]}"; }
    _files() { print -r -- "(file names)"; }
    ctl=$2
    source "$1"
    words=($ctl events -); CURRENT=3; PREFIX=-; _tavix-capturectl
    words=($ctl st); CURRENT=2; PREFIX=st; _tavix-capturectl
    words=($ctl delete ""); CURRENT=3; PREFIX=; _tavix-capturectl
    words=($ctl page -o ""); CURRENT=4; PREFIX=; _tavix-capturectl' _ "$docs/_tavix-capturectl" "$ctl" 2>&1)
  grep -q -- "--follow" <<<"$offered" || fail "zsh: events options not offered: $offered"
  grep -q -- "--grep" <<<"$offered" || fail "zsh: events options not offered: $offered"
  grep -q "^status:Show whether" <<<"$offered" || fail "zsh: commands not offered: $offered"
  grep -q "^delete:Remove one conversation's" <<<"$offered" || fail "zsh: a summary lost its apostrophe"
  grep -q "^$first:about parsers$" <<<"$offered" || fail "zsh: a conversation's digest not offered: $offered"
  grep -q "^f47744e6:about parsers$" <<<"$offered" || fail "zsh: a conversation's key not offered: $offered"
  grep -q "^(file names)$" <<<"$offered" || fail "zsh: no file names after -o: $offered"
else
  fail "zsh is not installed (scripts/packages.txt lists it)"
fi

if [ "$failures" -eq 0 ]; then echo "docs and completion: all checks passed"; fi
[ "$failures" -eq 0 ]
