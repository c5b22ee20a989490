# Sourced by the project's scripts: install_missing PACKAGE... installs those Debian packages
# that are not installed yet (through sudo when not root) and says which. APT_OPTIONS adds
# options to apt-get install; INSTALL_WHO names the script in what it says.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "${INSTALL_WHO:-run.sh}: installing ${missing[*]}"
    # Another install may hold the package lock for a while: wait for it rather than fail at once.
    as_root apt-get update -qq -o DPkg::Lock::Timeout=300
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 ${APT_OPTIONS:-} "${missing[@]}"
}
