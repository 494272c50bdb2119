#!/bin/sh
# Runs a command as a user of its own: a private home and configuration folder, a D-Bus session of its
# own and gnome-keyring's Secret Service in it, unlocked. Nothing reaches the real user's keyring or
# settings.
#   with_secret_service.sh COMMAND [ARG...]
set -eu
for program in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "with_secret_service: $program is not installed (scripts/deps installs it)" >&2
        exit 1
    fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/falvorn-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# A new login keyring is made with this password and left unlocked for the session.
status=0
dbus-run-session -- sh -c '
    printf %s throwaway-keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' with_secret_service "$@" || status=$?
exit "$status"
