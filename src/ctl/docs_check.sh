#!/usr/bin/env bash
# Checks the made manual pages and completion: both pages format without a
# warning, and the completion, run in bash and zsh, offers the program's
# commands and each command's options.
#   docs_check.sh MADE-DOCS-FOLDER SOURCE-DOC-FOLDER PATH-TO-tavix-capturectl
set -uo pipefail
docs=$1
source_docs=$2
ctl=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in "$docs/tavix-capturectl.1" "$source_docs/tavix-capture.1"; do
  warnings=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# The page carries every command's own help, and not the builder's folder.
rendered=$(MANWIDTH=100 man -l "$docs/tavix-capturectl.1" 2>/dev/null)
commands=$(env -u TESSARY_CAPTURE_ROOT "$ctl" --help | awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "no commands in the help"
for command in $commands; do
  grep -q "tavix-capturectl $command" <<<"$rendered" || [ "$command" = help ] || fail "the page lacks \"$command\""
done
grep -q "$HOME" <<<"$rendered" && fail "the page names the builder's home folder"

# bash: what a Tab offers after the words typed so far.
complete_bash() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tavix_capturectl; echo "${COMPREPLY[*]}"' \
    _ "$docs/tavix-capturectl.bash" tavix-capturectl "$@"
}
while IFS='|' read -r typed expected; do
  # shellcheck disable=SC2086
  got=$(complete_bash $typed)
  [ "$got" = "$expected" ] || fail "bash: after \"$typed\" offered \"$got\", expected \"$expected\""
done <<'TABLE'
ev|events
plugin|plugin-older
events --fo|--follow
events -s abcd --j|--json
status --|--help --json
help del|delete
TABLE
got=$(complete_bash "")
for command in $commands; do
  grep -qw -- "$command" <<<"$got" || fail "bash: \"$command\" is not offered first"
done

if command -v zsh >/dev/null; then
  zsh -n "$docs/_tavix-capturectl" || fail "zsh: the completion does not parse"
  # The completion run by zsh's own completion system, in a pseudo-terminal-free
  # way: compadd and _describe are stood in for, and what they were given is printed.
  offered=$(zsh -f -c '
    compadd() { shift; print -r -- "$@"; }
    _describe() { local -a list; list=("${(@P)2}"); print -rl -- "${list[@]}"; }
    source "$1"
    words=(tavix-capturectl events -); CURRENT=3; _tavix-capturectl
    words=(tavix-capturectl st); CURRENT=2; _tavix-capturectl' _ "$docs/_tavix-capturectl" 2>&1)
  grep -q -- "--follow" <<<"$offered" || fail "zsh: events options not offered: $offered"
  grep -q "^status:Show whether" <<<"$offered" || fail "zsh: commands not offered: $offered"
  grep -q "^delete:Remove one conversation's" <<<"$offered" || fail "zsh: a summary lost its apostrophe"
else
  fail "zsh is not installed (scripts/packages.txt lists it)"
fi

if [ "$failures" -eq 0 ]; then echo "docs and completion: all checks passed"; fi
[ "$failures" -eq 0 ]
