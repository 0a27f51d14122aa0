# bash completion for kolvi: subcommands, options, command names and message names.
# The names come from the command itself (kolvi list, kolvi list --messages).

_kolvi_commands() { "${COMP_WORDS[0]}" list 2>/dev/null | awk '{print $2}'; }
_kolvi_messages() { "${COMP_WORDS[0]}" list --messages 2>/dev/null; }

_kolvi() {
  local cur prev sub
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "send watch session list record snapshot stream --help --version" -- "$cur")
    return
  fi
  sub=${COMP_WORDS[1]}
  local common="--addr --url --client-id --timeout --module --json --show-secrets --help"
  case $prev in
    --addr | --url | --client-id | --timeout | --module | --hex | --count | --duration | --cmd | \
      --watch | --grace | --interval | --frames | --stream-url | --max-frame-size)
      return ;;
    --reply)
      mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_messages)" -- "$cur")
      return ;;
    --map | --out)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
  esac
  if [[ $cur == -* ]]; then
    local own=""
    case $sub in
      send) own="--reply --text --hex --no-wait --watch --cmd" ;;
      session) own="--grace --keep-going --as --map" ;;
      snapshot | stream)
        own="--out --force --stream-url --max-frame-size"
        if [[ $sub == snapshot ]]; then own+=" --count --interval"; else own+=" --duration --frames"; fi
        common="--addr --timeout --json --help" ;;
      watch) own="--cmd --as --map --count --duration" ;;
      list) own="--messages"; common="--help" ;;
      record) own="--listen --count --duration --force --as --map" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$own $common" -- "$cur")
    return
  fi
  if [[ $sub == send ]]; then
    # The words before this one that are no option or option value: CMD, then MESSAGE.
    local i n=0
    for ((i = 2; i < COMP_CWORD; i++)); do
      case ${COMP_WORDS[i]} in
        --addr | --url | --client-id | --timeout | --module | --hex | --reply | --watch | --cmd) ((i++)) ;;
        -*) ;;
        *) ((n++)) ;;
      esac
    done
    case $n in
      0) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_commands)" -- "$cur") ;;
      1) mapfile -t COMPREPLY < <(compgen -W "$(_kolvi_messages)" -- "$cur") ;;
    esac
  elif [[ $sub == record || $sub == session ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -F _kolvi kolvi
