#!/usr/bin/env bash
# Installs the .deb the way a Debian 12 user does, into a throw-away minimal Debian 12 root: `dpkg -i`,
# then `apt-get -f install` pulls the dependencies from Debian's own archive (the only source the root
# knows). Then runs each installed command and the installed window (offscreen) inside that root.
#   debian_root_install_test.sh BUILD_DIR [DEB]     without a package, CPack makes one from BUILD_DIR
# The pristine root (debootstrap --variant=minbase bookworm) and the downloaded packages are kept in
# $FALVORN_DEBIAN_ROOT_CACHE (default /var/cache/falvorn-tests/debian-root), outside any build folder, so
# that only the first run on a machine needs the mirror for long; every build and clone reuses it. Exit 77 (skipped) when this
# machine cannot make such a root: not root, no mount namespaces, or Debian's mirror unreachable.
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

build_dir=$(cd "$1" && pwd)
cache="${FALVORN_DEBIAN_ROOT_CACHE:-/var/cache/falvorn-tests/debian-root}"
work=$(mktemp -d)
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill -9 "$window_pid" 2>/dev/null || true
    # The root's mounts live in a namespace of their own and are gone with it; nothing is mounted here.
    rm -rf "$work"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || skip "a throw-away root needs root (debootstrap, chroot, dpkg)"
unshare --mount true 2>/dev/null || skip "no mount namespace can be made here (unshare --mount)"
for tool in debootstrap strace; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/deps installs it)"; exit 1; }
done
# The mirror the build machine's apt uses (deb822 or one-line sources).
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\/\?\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
if [ -z "$mirror" ]; then
    mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}
curl -fsS --max-time 20 -o /dev/null "${mirror%/}/dists/bookworm/Release" ||
    skip "Debian's mirror $mirror is not reachable"

failures=0
passes=0
check() {  # check DESCRIPTION COMMAND...
    local description=$1
    shift
    if "$@" >"$work/check.out" 2>&1; then
        passes=$((passes + 1))
        echo "ok: $description"
    else
        failures=$((failures + 1))
        echo "FAILED: $description"
        sed 's/^/    /' "$work/check.out" | tail -n 40
    fi
}

if [ $# -ge 2 ]; then
    deb=$(realpath "$2")
else
    (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/packages" >/dev/null)
    deb=$(ls "$work"/packages/*.deb)
fi

# --- the pristine root, made once --------------------------------------------------------------------
mkdir -p "$cache/archives/partial"
if [ ! -s "$cache/bookworm-minbase.tar" ]; then
    echo "making the minimal Debian 12 root (debootstrap, once per build directory)"
    rm -rf "$cache/staging"
    if ! debootstrap --variant=minbase bookworm "$cache/staging" "$mirror" >"$cache/debootstrap.log" 2>&1; then
        tail -n 20 "$cache/debootstrap.log"
        echo "FAILED: debootstrap"
        exit 1
    fi
    tar -C "$cache/staging" -cf "$cache/bookworm-minbase.tar.partial" .
    mv "$cache/bookworm-minbase.tar.partial" "$cache/bookworm-minbase.tar"
    rm -rf "$cache/staging"
fi
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$cache/bookworm-minbase.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
deb_name=$(basename "$deb")

# Runs COMMAND inside the root, in a mount namespace of its own with /proc and the shared package
# cache mounted; everything it mounts goes away with it.
in_root() {
    unshare --mount --pid --fork sh -c '
        root=$1 cache=$2; shift 2
        mount -t proc proc "$root/proc" &&
        mount --bind "$cache" "$root/var/cache/apt/archives" &&
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$cache/archives" "$@"
}
export root cache
export -f in_root

# --- dpkg -i, then apt-get -f install ---------------------------------------------------------------
check "the root knows only Debian's archive" \
    bash -c "! grep -rhv '^#' '$root/etc/apt/sources.list' '$root/etc/apt/sources.list.d' 2>/dev/null |
             grep -E '^(deb|URIs)' | grep -v '${mirror%/}'"
# dpkg -i stops at the missing dependencies and leaves the package unconfigured; apt completes it.
in_root dpkg -i "/tmp/$deb_name" >"$work/dpkg.log" 2>&1 || true
check "apt-get -f install completes the installation from Debian's archive" \
    in_root sh -c 'apt-get update -qq && apt-get -f install -y -qq --no-install-recommends'
check "the package is installed" \
    bash -c "chroot '$root' dpkg-query -W -f='\${Status}' falvorn-client | grep -qx 'install ok installed'"

# --- the installed commands --------------------------------------------------------------------------
tools=(codex_config_writer codex_launcher tool_profiles tool_config_writer)
for tool in "${tools[@]}"; do
    check "falvorn-$tool -h in the root" bash -c "in_root /usr/bin/falvorn-$tool -h | grep -qi usage"
done
check "falvorn-preflight reports the root's system as JSON" bash -c "in_root /usr/bin/falvorn-preflight | grep -q '\"system\": \"Linux\"'"
cat >"$root/tmp/activation.json" <<'JSON'
{"api_keys": {"TAVRIN_API_KEY": "fk-root-0123456789-FAKE", "TAVRIN_CODEX_BASE_URL": "https://gw.example/codex"},
 "models": {"codex": "gw-codex"}, "plan": {"name": "Pro"}, "device": {"id": "dev-1"}}
JSON
check "falvorn-codex_config_writer writes the configuration in the root" bash -c "
    in_root /usr/bin/falvorn-codex_config_writer --activation-json /tmp/activation.json --home /tmp/home &&
    grep -q 'FALVORN_MANAGED=1' '$root/tmp/home/.codex/config.toml' &&
    [ \"\$(stat -c %a '$root/tmp/home/.falvorn/codex.env')\" = 600 ]"
check "falvorn-tool_config_writer writes Hermes's files in the root" bash -c "
    in_root /usr/bin/falvorn-tool_config_writer --activation-json /tmp/activation.json --home /tmp/home \
        --tool hermes | grep -q '\"mode\": \"created\"'"
check "falvorn-tool_profiles prints a profile in the root" bash -c "in_root /usr/bin/falvorn-tool_profiles --activation-json /tmp/activation.json --tool claude_code |
    grep -q '\"tool_id\": \"claude_code\"'"
check "falvorn-codex_launcher reports the status in the root" bash -c "in_root /usr/bin/falvorn-codex_launcher --status --home /tmp/home | grep -q config_path"
check "every manual page is installed" bash -c "
    for page in falvorn_client falvorn-preflight ${tools[*]/#/falvorn-}; do
        [ -s '$root/usr/share/man/man1/'\$page.1.gz ] || { echo \"no \$page.1.gz\"; exit 1; }
    done"

# --- the installed window ----------------------------------------------------------------------------
# Traced from outside: every agent icon must be opened from the installed resource root.
log="$work/window.trace"
mkdir -p "$root/tmp/window-home"
# The pid file names unshare itself; killing it ends the namespace's first process and with it the window.
strace -f -e trace=openat -o "$log" sh -c 'echo $$ >"$2"; exec unshare --mount --pid --fork --kill-child sh -c "
    mount -t proc proc \"\$0/proc\" &&
    exec chroot \"\$0\" /usr/bin/env -i HOME=/tmp/window-home XDG_RUNTIME_DIR=/tmp QT_QPA_PLATFORM=offscreen \
        /usr/bin/falvorn_client" "$1"' sh "$root" "$work/window.pid" >"$work/window.out" 2>&1 &
strace_pid=$!
seen=0
for _ in $(seq 600); do
    seen=$(grep -o 'openat(.*"/usr/share/falvorn/desktop_client/assets/agent-icons/[a-z_]*\.svg", O_RDONLY[^)]*) = [0-9]' \
        "$log" 2>/dev/null | grep -o '[a-z_]*\.svg' | sort -u | wc -l || true)
    [ "$seen" -ge 4 ] && break
    kill -0 "$strace_pid" 2>/dev/null || break
    sleep 0.1
done
window_pid=$(cat "$work/window.pid" 2>/dev/null || true)
check "the installed window stays up in the root" kill -0 "$window_pid"
check "the installed window draws the four agent icons from /usr/share/falvorn" test "$seen" -ge 4
[ -n "$window_pid" ] && kill -9 "$window_pid" 2>/dev/null || true
wait "$strace_pid" 2>/dev/null || true
window_pid=""
if [ "$seen" -lt 4 ]; then
    sed 's/^/    /' "$work/window.out" | head -n 20
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
