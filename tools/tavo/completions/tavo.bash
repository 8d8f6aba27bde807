# Bash completion of the tavo command: commands, their options, the values
# of --format and --flags, and database files.
_tavo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="create put get del list export import info verify compact clear resize recover shell id sync"
  local common="-v -q --module --help"
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  case $prev in
  --format)
    COMPREPLY=($(compgen -W "list jsonl csv" -- "$cur"))
    return
    ;;
  --flags)
    COMPREPLY=($(compgen -W "checksum scramble compact-on-save none checksum,scramble" -- "$cur"))
    return
    ;;
  --from-file | --module | OUT | IN)
    COMPREPLY=($(compgen -f -- "$cur"))
    return
    ;;
  --password-file)
    COMPREPLY=($(compgen -f -- "$cur"))
    return
    ;;
  --data-size | --db-id | --size | --max-size | --max-age | --watch | --key | --redis | --sentinel | --master | --fleet | --stream-len | --shards | --timeout) return ;;
  esac
  local options
  case ${COMP_WORDS[1]} in
  create) options="--data-size --db-id --size --max-size --flags --force" ;;
  put) options="--text --key --from-file --flags --max-size --shared-reads" ;;
  get) options="--key --json --text --raw --max-size --shared-reads" ;;
  del) options="--key --flags --max-size --shared-reads" ;;
  list) options="--format --text --json --max-size --shared-reads" ;;
  export) options="--format --text --max-size --shared-reads" ;;
  import) options="--format --key --last-wins --allow-evict --flags --max-size --shared-reads" ;;
  info) options="--json --watch" ;;
  verify) options="--repair --max-size --shared-reads" ;;
  compact) options="--max-age --flags --max-size --shared-reads" ;;
  clear) options="--yes --flags --max-size --shared-reads" ;;
  resize) options="--max-size" ;;
  recover) options="--force" ;;
  sync) options="--redis --sentinel --master --fleet --password-file --stream-len --shards --timeout --no-save" ;;
  shell) options="--bail --flags --max-size --shared-reads" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _tavo tavo
