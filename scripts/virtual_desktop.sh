# Sourced by the scripts and the test that show the window as on a user's desktop: a virtual X
# server of its own (no TCP) with a stock window manager, openbox, whose title bar shows only
# what the window offers (its icon, its title and the close box), as a desktop's would.
#   wait_for SECONDS COMMAND...    polls every 0.05 s until COMMAND succeeds, for SECONDS at most
#   start_desktop WHO WORK [DISPLAY_NUMBER]
#                                  starts both, with their logs and settings in WORK, and exports
#                                  DISPLAY. Without a number the server takes the first free
#                                  display, so that runs side by side never race for one. Their
#                                  process ids go to DESKTOP_PIDS. When one does not come up it
#                                  says so (WHO first) with its log and exits 1.
#   stop_desktop                   stops both, the window manager first

DESKTOP_PIDS=()

wait_for() {
    # A bound in seconds, not tries: on a loaded machine each try itself can take long.
    local deadline=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$deadline" ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    "$@" >/dev/null 2>&1
}

start_desktop() {
    local who=$1 work=$2 number=${3:-}
    if [ -n "$number" ]; then
        Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        DESKTOP_PIDS+=($!)
    else
        # The server writes the number of the display it took to descriptor 3.
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
        DESKTOP_PIDS+=($!)
        wait_for 60 grep -q . "$work/display" || {
            echo "$who: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
        number=$(head -n 1 "$work/display")
    fi
    export DISPLAY=":$number"
    wait_for 60 xdpyinfo || {
        echo "$who: Xvfb on $DISPLAY does not answer" >&2; cat "$work/xvfb.log" >&2; exit 1; }

    # Openbox draws minimise and maximise buttons whatever a window asks for; the stock theme
    # and behaviour otherwise.
    cat >"$work/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML
    openbox --sm-disable --config-file "$work/rc.xml" >"$work/wm.log" 2>&1 &
    DESKTOP_PIDS+=($!)
    wait_for 60 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || {
        echo "$who: the window manager did not start" >&2; cat "$work/wm.log" >&2; exit 1; }
}

stop_desktop() {
    local i
    for ((i = ${#DESKTOP_PIDS[@]} - 1; i >= 0; i--)); do
        kill "${DESKTOP_PIDS[i]}" 2>/dev/null || true
        wait "${DESKTOP_PIDS[i]}" 2>/dev/null || true
    done
    DESKTOP_PIDS=()
}
