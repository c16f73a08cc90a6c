#!/usr/bin/env bash
# Makes the manual page of tavix-capturectl and its bash and zsh completion
# from the program's own help, so that they never disagree with it:
#   make-docs.sh PATH-TO-tavix-capturectl OUTPUT-FOLDER
# writes tavix-capturectl.1, tavix-capturectl.bash and _tavix-capturectl.
#
# The help is read in the "C" locale, with no capture folder named, and the
# folder it names ("here …") is left out: a page made on one machine says
# nothing about the builder's home folder. The sections that are not in the
# help (the environment, the files, examples) are written here.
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
         term = substr($0, 3); sub(/  .*/, "", term)  # the names and the value, before the description
         takes = (term ~ / /) ? "=" : ""
         n = split($1, names, ",")
         for (i = 1; i <= n; i++) printf "%s%s ", names[i], takes
       }' <<<"$1"
}

# The options of one help text that take a value of this type ("NAME",
# "FILE"), or of any other type with "other": "-s --session ".
options_taking() {
  awk -v type="$2" '/^Options:/ {on = 1; next} on && /^$/ {exit}
       on && /^  -/ {
         term = substr($0, 3); sub(/  .*/, "", term)
         if (term !~ / /) next  # a flag
         if ((type == "other") == ($2 == "NAME" || $2 == "FILE")) next
         if (type != "other" && $2 != type) next
         n = split($1, names, ",")
         for (i = 1; i <= n; i++) printf "%s ", names[i]
       }' <<<"$1"
}

# Whether a command takes conversations as its arguments.
takes_conversations() { grep -q '^  CONVERSATION ' <<<"$1"; }

# The entries of a section ("Options:", "Positionals:") as "TERM<TAB>TEXT"
# lines, each description's wrapped lines joined.
entries() {
  awk -v section="$2" '$0 == section {on = 1; next} on && /^$/ {exit}
       on && /^  [^ ]/ {
         if (term != "") print term "\t" text
         line = substr($0, 3); split(line, parts, /  +/)
         term = parts[1]; text = substr(line, length(parts[1]) + 1); sub(/^ +/, "", text); next
       }
       on { t = $0; sub(/^ +/, "", t); text = text " " t }
       END { if (term != "") print term "\t" text }' <<<"$1"
}

# What a command does: the lines before "Usage:", joined.
summary_of() { awk '/^Usage:/ {exit} {printf "%s%s", (NR > 1 ? " " : ""), $0}' <<<"$1"; }

# A command's own closing text, between its options and the footer that
# every help repeats.
closing_of() {
  awk '/^Options:/ {on = 1; next} on == 1 && /^$/ {on = 2; next}
       on == 2 && /^Capture folder:/ {exit} on == 2 {printf "%s%s", (n++ ? " " : ""), $0}' <<<"$1"
}

# The paragraph of the help's footer that begins with these words (the
# footer's paragraphs are its lines, wrapped).
footer_paragraph() {
  awk -v start="$1" '
    /^(Capture folder:|The receiver keeps|A conversation is named|Run "|Exit status:)/ {on = index($0, start) == 1}
    on {printf "%s%s", (n++ ? " " : ""), $0}' <<<"$top"
}

roff() {
  # Backslashes, "-", and "." or "'" at the start of a line, mean something to
  # roff. Characters outside ASCII become roff's named form, which every
  # output device takes.
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" |
    perl -CSD -pe 's/([^\x00-\x7f])/sprintf("\\[u%04X]", ord $1)/ge'
}

# An option's or argument's term in bold, its value's type in italics:
# "-s,--session NAME" gives "\fB\-s\fR, \fB\-\-session\fR \fINAME\fR".
term() {
  local names=${1%% *} rest="" word
  [[ $1 == *" "* ]] && rest=${1#* }
  local shown="" name
  IFS=, read -ra split <<<"$names"
  for name in "${split[@]}"; do
    shown+="${shown:+, }\\fB$(roff <<<"$name")\\fR"
  done
  for word in $rest; do
    case $word in
      REQUIRED) ;;
      TEXT) ;;
      ...) shown+=" ..." ;;
      *) shown+=" \\fI$(roff <<<"$word")\\fR" ;;
    esac
  done
  printf '%s' "$shown"
}

{
  printf '.TH TAVIX-CAPTURECTL 1 "" "tavix-capture %s" "User Commands"\n' "$version"
  printf '.SH NAME\ntavix-capturectl \\- switch Tavix capture on and off and see what was captured\n'
  printf '.SH SYNOPSIS\n'
  printf '.B tavix-capturectl\n[\\fB\\-\\-no\\-pager\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n'
  for name in "${commands[@]}"; do
    usage=$(help help "$name" | awk '/^Usage:/ {sub(/^Usage: tavix-capturectl /, ""); print; exit}')
    arguments=${usage#"$name"}
    printf '.br\n.B tavix-capturectl %s\n%s\n' "$name" "$(roff <<<"${arguments# }")"
  done
  printf '.SH DESCRIPTION\n'
  summary_of "$top" | roff
  printf '\n.PP\n'
  roff <<'TEXT'
tavix-capturectl works on the same capture folder as the receiver,
tavix-capture, which a Claude client starts with Tavix's plug-in. Every change
goes through the receiver's own store operations, under the capture lock; a
command that fails leaves the folder as it was. The reading commands (status,
events, page, plugin-older, doctor) take no lock and create nothing.
TEXT
  # What is kept and how conversations are named: the help's own footer.
  for start in "The receiver keeps" "A conversation is named"; do
    printf '.PP\n%s\n' "$(footer_paragraph "$start" | roff)"
  done
  roff <<'TEXT'
Listings head each conversation with both: the first 8 digits of its digest
and the first 8 characters of its session key, each longer when two
conversations share them.
TEXT
  printf '.SH OPTIONS\n'
  while IFS=$'\t' read -r entry text; do
    printf '.TP\n%s\n%s\n' "$(term "$entry")" "$(roff <<<"$text")"
  done < <(entries "$top" "Options:")
  printf '.SH COMMANDS\n'
  for name in "${commands[@]}"; do
    [ "$name" = help ] && continue
    text=$(help help "$name")
    printf '.SS %s\n' "$name"
    summary_of "$text" | roff
    printf '\n'
    closing=$(closing_of "$text")
    [ -n "$closing" ] && printf '.PP\n%s\n' "$(roff <<<"$closing")"
    while IFS=$'\t' read -r entry description; do
      printf '.TP\n%s\n%s\n' "$(term "$entry")" "$(roff <<<"$description")"
    done < <(entries "$text" "Positionals:"; entries "$text" "Options:" | grep -v '^-h,--help	')
  done
  cat <<'ROFF'
.SS help
Show the help of one command
.RI ( "tavix-capturectl help COMMAND" ,
the same as
.IR "tavix-capturectl COMMAND \-\-help" ),
or of the program.
.SH ENVIRONMENT
.TP
.B TESSARY_CAPTURE_ROOT
The capture folder, as the receiver reads it.
When unset, the folder
.I Capture
in Tavix's support folder
.RI ( ~/Library/Application\ Support/Tavix/Capture ).
An empty value names no folder: the receiver captures nothing and every
command but
.B doctor
refuses it.
A relative value names a folder that depends on where a command runs:
.B enable
and
.B disable
then name it and ask first, and the plug-in refuses it.
.TP
.B TAVIX_PAGER\fR, \fBPAGER
The pager for long output on a terminal, in this order; otherwise
.BR less .
An empty value or
.B cat
means none.
.TP
.B LESS
The pager's options; when unset,
.B FRX
(quit when the output fits one screen, pass colours, keep the screen).
.TP
.B COLUMNS
The terminal's width, to which every line of a listing is cut; otherwise the
terminal's own.
.TP
.B TZ
The time zone in which times are shown and local times
.RB ( \-\-since ,
.BR \-\-until )
are read.
.SH FILES
In the capture folder, each owner-only:
.TP
.I policy.json
Whether capture is on, and the generation.
.TP
.I connection.json
The last handshake: when, and the plug-in version; the last event.
.TP
.I events/DIGEST.jsonl
One conversation's events, one JSON object per line; DIGEST is the SHA-256 of
its session key.
.TP
.I sessions/DIGEST.json
One conversation's ask record: whether Tavix has asked the model for the
person's first message.
.TP
.I capture.lock
The lock every change is made under.
.SH EXIT STATUS
.TP
.B 0
Done; for
.BR plugin-older ,
the stored version is older; for
.BR doctor ,
all is well.
.TP
.B 1
No: for
.BR plugin-older ,
not older; for
.BR clear ,
.B enable
and
.BR disable ,
not confirmed; for
.BR doctor ,
a problem was found.
.TP
.B 2
An error, said on standard error, with the capture folder left as it was; a
command line the program cannot take, with a pointer to its help.
.TP
.B 130
Interrupted at a question (Ctrl-C).
.PP
Piped into a reader that goes away (such as
.BR head ),
every command, a follower included, ends quietly with status 0.
.SH EXAMPLES
Switch capture on, and see what it captured:
.PP
.RS
.nf
tavix\-capturectl enable
tavix\-capturectl status
tavix\-capturectl events \-n 20
.fi
.RE
.PP
Follow the events of one conversation, named as the client names it, as they
are filed:
.PP
.RS
.nf
tavix\-capturectl events \-f \-s f47744e6
.fi
.RE
.PP
Prompts of the last day that mention a parser, in either case, newest first:
.PP
.RS
.nf
tavix\-capturectl events \-\-since 1d \-\-event UserPromptSubmit \-g parser \-i \-r
.fi
.RE
.PP
Every conversation as one page to read in a browser:
.PP
.RS
.nf
tavix\-capturectl page \-o page.html
.fi
.RE
.PP
See what deleting a conversation would remove, then remove it:
.PP
.RS
.nf
tavix\-capturectl delete \-\-dry\-run 9639d317
tavix\-capturectl delete 9639d317
.fi
.RE
.PP
When capture does not work, find out why:
.PP
.RS
.nf
tavix\-capturectl doctor
.fi
.RE
.SH SEE ALSO
.BR tavix-capture (1)
ROFF
} >"$out/tavix-capturectl.1"

# The completion offers, after the words typed so far: the commands; each
# command's options; conversation names after an option that takes a NAME
# and as a command's CONVERSATION arguments (from "tavix-capturectl
# --complete-names", which reads the folder); file names after an option that
# takes a FILE; nothing after one that takes any other value.
top_options=$(options "$top" | tr -d =)
# bash, with the bash-completion package's helpers where they are loaded.
{
  printf '# bash completion for tavix-capturectl (made from its help)\n'
  cat <<'BASH'
_tavix_capturectl_names() {
  local ctl=${COMP_WORDS[0]}
  [[ $ctl == "~/"* ]] && ctl=$HOME/${ctl#"~/"}
  local names
  names=$("$ctl" --complete-names 2>/dev/null | cut -f1)
  COMPREPLY=($(compgen -W "$names" -- "$1"))
}
_tavix_capturectl_files() {
  if declare -F _filedir >/dev/null; then
    cur=$1 _filedir
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$1"))
  fi
}
_tavix_capturectl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" command="" i
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--output=FILE" at "=": the value follows a lone "=".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" && COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*} cur=${cur#*=}
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in -* | =) ;; *) command=${COMP_WORDS[i]}; break ;; esac
  done
  local words="" names=no
  case $command in
BASH
  printf '    "") words="%s %s" ;;\n' "$top_options" "${commands[*]}"
  for name in "${commands[@]}"; do
    if [ "$name" = help ]; then
      printf '    help) words="%s" ;;\n' "${commands[*]}"
      continue
    fi
    text=$(help help "$name")
    printf '    %s)\n      case $prev in\n' "$name"
    for type in NAME FILE other; do
      list=$(options_taking "$text" "$type")
      [ -z "$list" ] && continue
      pattern=$(tr ' ' '\n' <<<"$list" | grep . | paste -sd '|')
      case $type in
        NAME) printf '        %s) _tavix_capturectl_names "$cur"; return ;;\n' "$pattern" ;;
        FILE) printf '        %s) _tavix_capturectl_files "$cur"; return ;;\n' "$pattern" ;;
        other) printf '        %s) COMPREPLY=(); return ;;\n' "$pattern" ;;
      esac
    done
    printf '      esac\n'
    printf '      words="%s"\n' "$(options "$text" | tr -d =)"
    if takes_conversations "$text"; then
      printf '      [[ $cur != -* ]] && { _tavix_capturectl_names "$cur"; return; }\n'
    fi
    printf '      ;;\n'
  done
  cat <<'BASH'
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _tavix_capturectl tavix-capturectl
BASH
} >"$out/tavix-capturectl.bash"

# zsh: the commands with their summaries, then each command's options, and
# the same values as in bash.
summary() {
  awk -v name="$1" '/^Subcommands:/ {on = 1; next} on && /^$/ {exit}
    on && $1 == name {sub(/^  [^ ]+ +/, ""); text = $0; grab = 1; next}
    on && grab && /^      / {sub(/^ +/, " "); text = text $0; next}
    grab {exit}
    END {print text}' <<<"$top" | sed -e "s/'/'\\\\''/g" -e 's/[][]//g'
}
{
  printf '#compdef tavix-capturectl\n# zsh completion for tavix-capturectl (made from its help)\n'
  cat <<'ZSH'
_tavix-capturectl-names() {
  local -a names
  names=("${(@f)$(${~words[1]} --complete-names 2>/dev/null)}")
  names=("${(@)names//:/\\:}")
  names=("${(@)names//$'\t'/:}")
  [[ -n ${names[1]} ]] && _describe 'conversation' names
}
ZSH
  printf '_tavix-capturectl() {\n'
  printf '  local -a commands\n  commands=(\n'
  for name in "${commands[@]}"; do printf "    '%s:%s'\n" "$name" "$(summary "$name")"; done
  printf '  )\n'
  printf '  local command=${${(@)words[2,CURRENT-1]}[(r)[^-]*]}\n'
  printf '  if [[ -z $command ]]; then\n'
  printf '    if [[ $PREFIX == -* ]]; then compadd -- %s; else _describe '"'command'"' commands; fi\n' "$top_options"
  printf '    return\n  fi\n'
  printf '  local previous=${words[CURRENT-1]}\n'
  printf '  case $command in\n'
  for name in "${commands[@]}"; do
    if [ "$name" = help ]; then
      printf "    help) _describe 'command' commands ;;\n"
      continue
    fi
    text=$(help help "$name")
    printf '    %s)\n      case $previous in\n' "$name"
    for type in NAME FILE other; do
      list=$(options_taking "$text" "$type")
      [ -z "$list" ] && continue
      pattern=$(tr ' ' '\n' <<<"$list" | grep . | paste -sd '|')
      case $type in
        NAME) printf '        (%s) _tavix-capturectl-names; return ;;\n' "$pattern" ;;
        FILE) printf '        (%s) _files; return ;;\n' "$pattern" ;;
        other) printf '        (%s) return ;;\n' "$pattern" ;;
      esac
    done
    printf '      esac\n'
    if takes_conversations "$text"; then
      printf '      if [[ $PREFIX != -* ]]; then _tavix-capturectl-names; return; fi\n'
    fi
    printf '      compadd -- %s ;;\n' "$(options "$text" | tr -d =)"
  done
  printf '  esac\n}\n_tavix-capturectl "$@"\n'
} >"$out/_tavix-capturectl"
