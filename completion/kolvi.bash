# bash completion for kolvi: subcommands, each subcommand's own options, and
# command, message and role names where they are values. Everything comes from
# the command itself: the options from the table it checks its command line
# against (kolvi --completion-table), the names from kolvi list.

_kolvi_commands() { "${COMP_WORDS[0]}" list 2>/dev/null | awk '$2 != "-" {print $2}'; }
_kolvi_messages() { "${COMP_WORDS[0]}" list --messages 2>/dev/null; }

# Completes the last item of a comma-separated list in $cur from the words given.
_kolvi_list_item() {
  local head="" last=$cur
  if [[ $cur == *,* ]]; then
    head=${cur%,*},
    last=${cur##*,}
  fi
  mapfile -t COMPREPLY < <(compgen -P "$head" -W "$1" -- "$last")
}

_kolvi() {
  local cur prev sub table line
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  table=$("${COMP_WORDS[0]}" --completion-table 2>/dev/null)
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$(cut -d' ' -f1 <<<"$table") --help --version" -- "$cur")
    return
  fi
  sub=${COMP_WORDS[1]}
  line=$(grep "^$sub " <<<"$table")
  # The subcommand's options, and what each one's value is ("" for a flag).
  local -A kind=()
  local options="" word
  for word in ${line#"$sub"}; do
    options+=" ${word%%=*}"
    if [[ $word == *=* ]]; then kind[${word%%=*}]=${word#*=}; else kind[$word]=""; fi
  done
  local option=$prev
  # bash splits "--map=FILE" and "CMD:ROLE=MESSAGE" at = and :.
  if [[ $prev == = && $COMP_CWORD -ge 3 && ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $prev == = ]]; then
    option=--as-message
    kind[$option]=message
  elif [[ $prev == : ]]; then
    option=--as-role
    kind[$option]=role
  fi
  if [[ -n $option && -n ${kind[$option]:-} ]]; then
    case ${kind[$option]} in
      message) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_messages)" -- "$cur") ;;
      role) mapfile -t COMPREPLY < <(compgen -W "request response notification" -- "$cur") ;;
      mapping) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_commands)" -- "$cur") ;;
      commands) _kolvi_list_item "$(_kolvi_commands)" ;;
      types) _kolvi_list_item "request response notification reply" ;;
      file) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
      dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    esac
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options --help" -- "$cur")
    return
  fi
  # The words before this one that are no option or option value.
  local i n=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == = || $word == : ]]; then
      ((i++)) # the rest of a value split at = or :
    elif [[ -n $word && -n ${kind[$word]:-} ]]; then
      ((i++))
    elif [[ $word != -* ]]; then
      ((n++))
    fi
  done
  case $sub in
    send)
      case $n in
        0) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_commands)" -- "$cur") ;;
        1) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_messages)" -- "$cur") ;;
      esac ;;
    describe)
      ((n == 0)) && mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_commands) $(_kolvi_messages)" -- "$cur") ;;
    record | session)
      ((n == 0)) && mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
  esac
}
complete -F _kolvi kolvi
