# bash completion for quorvel-send

# The ports to offer: COM1..COM4, the stable /dev/serial/by-id names, and the /dev/tty* devices
# that are serial ports (a device behind them in sysfs; the virtual consoles have none).
# _QUORVEL_DEV and _QUORVEL_SYS stand in for /dev and /sys in the completion's own test.
_quorvel_send_ports() {
    local dev=${_QUORVEL_DEV:-/dev} sys=${_QUORVEL_SYS:-/sys} node name
    printf '%s\n' COM1 COM2 COM3 COM4
    for node in "$dev"/serial/by-id/*; do
        [ -e "$node" ] && printf '%s\n' "$node"
    done
    for node in "$dev"/tty*; do
        name=${node##*/}
        [ -e "$sys/class/tty/$name/device" ] && printf '%s\n' "$node"
    done
}

_quorvel_send() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    # --port=NAME: bash splits the word at '=' when '=' is in COMP_WORDBREAKS, and not otherwise.
    if [[ "$cur" == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    elif [[ "$cur" == "=" && "$prev" == --* ]]; then
        cur=
    elif [[ "$prev" == "=" && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi
    case "$prev" in
        --port|-p)
            # A comma-separated list goes on after its last comma.
            local head= IFS=$'\n'
            if [[ "$cur" == *,* ]]; then
                head=${cur%,*},
                cur=${cur##*,}
            fi
            COMPREPLY=($(compgen -P "$head" -W "$(_quorvel_send_ports)" -- "$cur"))
            return ;;
        --trace-file|--log|--info|--record)
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --wait|--timeout|--since)
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--port --port= -p --quiet -q --json --trace --trace-file
            --trace-file= --log --log= --wait --wait= --timeout --timeout= --info --info=
            --list-ports --record --record= --history --since --since= --csv --version --help
            -h" -- "$cur"))
        # An option that ends in '=' takes its value in the same word.
        [[ ${#COMPREPLY[@]} -eq 1 && "${COMPREPLY[0]}" == *= ]] && compopt -o nospace 2>/dev/null
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -X '!*.@(auc|buc|AUC|BUC)' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
complete -o filenames -F _quorvel_send quorvel-send
