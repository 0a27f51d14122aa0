# bash completion for kolvi: subcommands, each subcommand's own options, and
# command, message and role names where they are values. The names come from
# the command itself (kolvi list, kolvi list --messages).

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
  local cur prev sub
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "send watch session list describe record snapshot stream --help --version" -- "$cur")
    return
  fi
  sub=${COMP_WORDS[1]}
  local option=$prev
  # bash splits "--map=FILE" and "CMD:ROLE=MESSAGE" at = and :.
  if [[ $prev == = && $COMP_CWORD -ge 3 && ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $prev == = ]]; then
    option=--as-message
  elif [[ $prev == : ]]; then
    option=--as-role
  fi
  case $option in
    --addr | --url | --client-id | --timeout | --module | --hex | --count | --duration | --listen | \
      --watch | --grace | --interval | --frames | --stream-url | --max-frame-size)
      return ;;
    --reply | --as-message)
      mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_messages)" -- "$cur")
      return ;;
    --as-role)
      mapfile -t COMPREPLY < <(compgen -W "request response notification" -- "$cur")
      return ;;
    --as)
      mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_commands)" -- "$cur")
      return ;;
    --cmd)
      _kolvi_list_item "$(_kolvi_commands)"
      return ;;
    --type)
      _kolvi_list_item "request response notification reply"
      return ;;
    --map | --out)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
  esac
  local connection="--addr --url --client-id" output="--json --emit-defaults --show-secrets"
  local maps="--as --map --no-guess"
  if [[ $cur == -* ]]; then
    local own=""
    case $sub in
      send) own="$connection --timeout --module $output $maps --reply --text --hex --no-wait --watch --cmd" ;;
      session) own="$connection --timeout $output $maps --grace --keep-going" ;;
      snapshot | stream)
        own="--addr --timeout --json --out --force --stream-url --max-frame-size"
        if [[ $sub == snapshot ]]; then own+=" --count --interval"; else own+=" --duration --frames"; fi ;;
      watch) own="$connection $output $maps --cmd --type --count --duration --since-start --stats --live --no-reconnect" ;;
      list) own="--messages --json" ;;
      describe) own="$maps" ;;
      record) own="$connection --timeout --count --duration --listen --no-reconnect --force --show-secrets --emit-defaults $maps" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$own --help" -- "$cur")
    return
  fi
  # The words before this one that are no option or option value.
  local i n=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --addr | --url | --client-id | --timeout | --module | --hex | --reply | --as | --map | \
        --cmd | --type | --count | --duration | --listen | --watch | --grace | --interval | \
        --frames | --stream-url | --max-frame-size | --out) ((i++)) ;;
      = | :) ((i++)) ;;  # the rest of a value split at = or :
      -*) ;;
      *) ((n++)) ;;
    esac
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
