# Bash completion for btfdump: its commands, the options that each takes,
# folders after -d and --dir, files elsewhere. Options may stand before the
# command, as btfdump reads them anywhere.

# The command word of the line, or nothing yet. -d and --dir take the next
# word (bash splits --dir=X at the "=", which then stands between them).
_btfdump_command() {
  local i=1 w
  while ((i < COMP_CWORD)); do
    w=${COMP_WORDS[i]}
    case $w in
      -d | --dir)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then ((i += 2)); else ((i++)); fi
        ;;
      --) ;;
      -*) ;;
      *)
        printf '%s' "$w"
        return
        ;;
    esac
    ((i++))
  done
}

# Whether the options end before the word being completed.
_btfdump_after_dashes() {
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && return 0
  done
  return 1
}

_btfdump() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local before=${COMP_WORDS[COMP_CWORD - 2]}
  COMPREPLY=()
  # A folder: after -d or --dir, after --dir=, or right at --dir=.
  if [[ $prev == -d || $prev == --dir ]] && [[ $cur != = ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
  fi
  if [[ $cur == = && $prev == --dir ]]; then
    mapfile -t COMPREPLY < <(compgen -d)
    return
  fi
  if [[ $prev == = && $before == --dir ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
  fi
  local cmd
  cmd=$(_btfdump_command)
  if [[ $cur == -* ]] && ! _btfdump_after_dashes; then
    local opts="-h --help --version"
    case $cmd in
      list) opts+=" --json" ;;
      test) opts+=" --json --plain-ok" ;;
      restore) opts+=" --plain-ok" ;;
      extract) opts+=" -d --dir= -f --force" ;;
      *) opts+=" --json --plain-ok -d --dir= -f --force" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    # --dir= waits for its folder.
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
      compopt -o nospace 2>/dev/null
    fi
    return
  fi
  if [[ -z $cmd ]]; then
    mapfile -t COMPREPLY < <(compgen -W "list test extract restore recover" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -o filenames -F _btfdump btfdump
