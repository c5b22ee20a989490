# Sourced by .ci/run and the scripts: run a command in a private mount namespace in which the
# machine's own serial ports (/dev/ttyS0 is often its console) are /dev/null, so nothing run
# inside can open, flush or reconfigure them.
#   run_guarded COMMAND [ARG...]    replaces the shell with COMMAND, guarded
# Under CI (CI set, or QUORVEL_GUARD_REQUIRED=1) a machine where no guard can be made is an
# error; elsewhere the command runs unguarded after a warning. The tests point every COM name at
# a pseudo-terminal or /dev/null themselves; this guard is for what they cannot see.

guard_required() {
    [ -n "${CI:-}" ] || [ "${QUORVEL_GUARD_REQUIRED:-0}" = 1 ]
}

run_guarded() {
    if [ "${QUORVEL_SERIAL_GUARDED:-0}" = 1 ]; then
        exec "$@"
    fi
    # The UUCP lock directory is private to the run as well: a test program killed on purpose
    # leaves its lock files there, not in the machine's /run/lock.
    local inner='for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; for l in /run/lock /var/lock; do [ -d "$l" ] && [ ! -L "$l" ] && mount -t tmpfs -o mode=1777 quorvel-locks "$l"; done; export QUORVEL_SERIAL_GUARDED=1; exec "$@"'
    local ns=()
    if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
        ns=(unshare -m --propagation private)
    elif unshare -r -m --propagation private true 2>/dev/null; then
        ns=(unshare -r -m --propagation private)
    fi
    if [ ${#ns[@]} -gt 0 ]; then
        exec "${ns[@]}" bash -c "$inner" guarded "$@"
    fi
    if guard_required; then
        echo "serial guard: no private mount namespace can be made here; refusing to run unguarded" >&2
        exit 70
    fi
    echo "serial guard: no private mount namespace here; running unguarded" >&2
    exec "$@"
}
