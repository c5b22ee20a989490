# bash completion for quorvel-send
_quorvel_send() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case "$prev" in
        --port|-p)
            local ports
            ports="COM1 COM2 COM3 COM4 $(ls /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* 2>/dev/null)"
            COMPREPLY=($(compgen -W "$ports" -- "$cur"))
            return ;;
        --trace-file|--log|--info|--record)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --wait|--timeout|--since)
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--port --quiet --json --trace --trace-file --log --wait --timeout --info --list-ports --record --history --since --csv --version --help" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -X '!*.@(auc|buc|AUC|BUC)' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
complete -o filenames -F _quorvel_send quorvel-send
