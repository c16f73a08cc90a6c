#!/usr/bin/env bash
# Makes the manual page of tavix-capturectl and its bash and zsh completion
# from the program's own help, so that they never disagree with it:
#   make-docs.sh PATH-TO-tavix-capturectl OUTPUT-FOLDER
# writes tavix-capturectl.1, tavix-capturectl.bash and _tavix-capturectl.
#
# The help is read in the "C" locale, with no capture folder named, and the
# folder it names ("here …") is left out: a page made on one machine says
# nothing about the builder's home folder.
set -euo pipefail
ctl=$1
out=$2
mkdir -p "$out"

help() {
  env -u TESSARY_CAPTURE_ROOT LC_ALL=C COLUMNS=80 "$ctl" "$@" 2>&1 | sed -E 's/; here .*\.$/./'
}

top=$(help --help)
version=$("$ctl" --version | awk '{print $NF}')

# The commands, in the order the help lists them, and each one's summary.
commands=()
while IFS= read -r name; do commands+=("$name"); done < <(
  awk '/^Subcommands:/ {on = 1; next} on && /^$/ {exit} on && /^  [a-z]/ {print $1}' <<<"$top")

# The options of one help text: "-s,--session TEXT" gives "-s --session"
# (with "=" after each that takes a value, for the completion).
options() {
  awk '/^Options:/ {on = 1; next} on && /^$/ {exit}
       on && /^  -/ {
         names_given = $1; takes = ($2 ~ /^[A-Z]+/) ? "=" : ""
         n = split(names_given, names, ",")
         for (i = 1; i <= n; i++) printf "%s%s ", names[i], takes
       }' <<<"$1"
}

# The help of a command without the footer that every help repeats.
body() {
  awk '/^Capture folder:/ {exit} {print}' <<<"$1" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

footer=$(awk '/^Capture folder:/ {on = 1} on {print}' <<<"$top")

roff() {
  # Backslashes, and "." or "'" at the start of a line, mean something to roff.
  # Characters outside ASCII become roff's named form, which every output device takes.
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" |
    perl -CSD -pe 's/([^\x00-\x7f])/sprintf("\\[u%04X]", ord $1)/ge'
}

{
  printf '.TH TAVIX-CAPTURECTL 1 "" "tavix-capture %s" "User Commands"\n' "$version"
  printf '.SH NAME\ntavix-capturectl \\- switch Tavix capture on and off and see what was captured\n'
  printf '.SH SYNOPSIS\n.B tavix-capturectl\n[\\fB\\-\\-no\\-pager\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n'
  printf '.SH DESCRIPTION\n.nf\n'
  body "$top" | roff
  printf '.fi\n.SH COMMANDS\n'
  for name in "${commands[@]}"; do
    [ "$name" = help ] && continue
    printf '.SS %s\n.nf\n' "$name"
    body "$(help help "$name")" | roff
    printf '.fi\n'
  done
  printf '.SH ENVIRONMENT, FILES AND EXIT STATUS\n.nf\n'
  roff <<<"$footer"
  printf '.fi\n.SH SEE ALSO\n.BR tavix-capture (1)\n'
} >"$out/tavix-capturectl.1"

# bash: the command word first, then the options of that command.
{
  printf '# bash completion for tavix-capturectl (made from its help)\n'
  printf '_tavix_capturectl() {\n'
  printf '  local cur=${COMP_WORDS[COMP_CWORD]} command="" i\n'
  printf '  for ((i = 1; i < COMP_CWORD; i++)); do\n'
  printf '    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n'
  printf '  done\n'
  printf '  local words\n'
  printf '  case $command in\n'
  printf '    "") words="%s %s" ;;\n' "$(options "$top" | tr -d =)" "${commands[*]}"
  for name in "${commands[@]}"; do
    if [ "$name" = help ]; then
      printf '    help) words="%s" ;;\n' "${commands[*]}"
    else
      printf '    %s) words="%s" ;;\n' "$name" "$(options "$(help help "$name")" | tr -d =)"
    fi
  done
  printf '  esac\n'
  printf '  COMPREPLY=($(compgen -W "$words" -- "$cur"))\n'
  printf '}\n'
  printf 'complete -F _tavix_capturectl tavix-capturectl\n'
} >"$out/tavix-capturectl.bash"

# zsh: the commands with their summaries, then each command's options.
summary() {
  awk -v name="$1" '/^Subcommands:/ {on = 1; next} on && /^$/ {exit}
    on && $1 == name {sub(/^  [^ ]+ +/, ""); text = $0; grab = 1; next}
    on && grab && /^      / {sub(/^ +/, " "); text = text $0; next}
    grab {exit}
    END {print text}' <<<"$top" | sed -e "s/'/'\\\\''/g" -e 's/[][]//g'
}
{
  printf '#compdef tavix-capturectl\n# zsh completion for tavix-capturectl (made from its help)\n'
  printf '_tavix-capturectl() {\n'
  printf '  local -a commands\n  commands=(\n'
  for name in "${commands[@]}"; do printf "    '%s:%s'\n" "$name" "$(summary "$name")"; done
  printf '  )\n'
  printf '  local command=${${(@)words[2,CURRENT-1]}[(r)[^-]*]}\n'
  printf '  if [[ -z $command ]]; then\n'
  printf "    _describe 'command' commands\n    return\n  fi\n"
  printf '  case $command in\n'
  for name in "${commands[@]}"; do
    if [ "$name" = help ]; then
      printf "    help) _describe 'command' commands ;;\n"
    else
      printf '    %s) compadd -- %s ;;\n' "$name" "$(options "$(help help "$name")" | tr -d =)"
    fi
  done
  printf '  esac\n}\n_tavix-capturectl "$@"\n'
} >"$out/_tavix-capturectl"
