#!/usr/bin/env bash
# Installs the packages into temporary roots the way a user would get them and runs what they hold:
# the five tools (installed as falvorn-<tool>), and the window (offscreen), which must draw its icons
# from the installed resource root, never from the source tree. The .deb passes lintian without an
# error or a warning. (debian_root_install_test.sh installs it with dpkg into a Debian root.)
#   package_install_test.sh BUILD_DIR [DEB TGZ]     without packages, CPack makes them from BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill -9 "$window_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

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
        sed 's/^/    /' "$work/check.out" | head -n 40
    fi
}

if [ $# -ge 3 ]; then
    deb=$(realpath "$2")
    tgz=$(realpath "$3")
else
    (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -G "DEB;TGZ" -B "$work/packages" >/dev/null)
    deb=$(ls "$work"/packages/*.deb)
    tgz=$(ls "$work"/packages/*.tar.gz)
fi

tools=(codex_config_writer codex_launcher tool_profiles tool_config_writer preflight)
programs=(falvorn_client)
for tool in "${tools[@]}"; do programs+=("falvorn-$tool"); done
app_id=com.falvorn.client
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")

# --- the .deb: metadata -------------------------------------------------------------------------
dpkg-deb --field "$deb" Depends >"$work/depends"
# dpkg-shlibdeps computed these from the programs' own links.
check "the .deb depends on the libraries its programs link" \
    grep -Eq 'libc6 .*libqt6widgets6|libqt6widgets6.*libc6' "$work/depends"
check "the .deb depends on libcurl and libplist" \
    bash -c "grep -q 'libcurl4' '$work/depends' && grep -q 'libplist' '$work/depends'"
# ICU is opened, not linked: the package names it itself, with the version the programs open.
check "the .deb depends on the ICU the programs open" grep -Eq 'libicu[0-9]+' "$work/depends"
# Shared C++ runtime and ICU opened on demand keep it small; the static runtime made it ~67 MB.
check "the .deb is at most 10 MB" test "$(stat -c %s "$deb")" -le $((10 * 1024 * 1024))
if command -v lintian >/dev/null; then
    # Every override in the package says why; what lintian still reports is a fault of the package.
    check "lintian reports no error and no warning" bash -c "
        lintian --fail-on error,warning '$deb' >'$work/lintian.out' 2>&1;
        status=\$?; cat '$work/lintian.out'; [ \$status -eq 0 ] && ! grep -Eq '^(E|W): ' '$work/lintian.out'"
else
    failures=$((failures + 1))
    echo "FAILED: lintian is missing (scripts/deps installs it)"
fi

root="$work/deb-root"
dpkg-deb -x "$deb" "$root"
expected_files=(
    usr/share/applications/$app_id.desktop
    usr/share/doc/falvorn-client/copyright
    usr/share/doc/falvorn-client/changelog.gz
    usr/share/metainfo/$app_id.metainfo.xml
    usr/share/icons/hicolor/scalable/apps/$app_id.svg
    usr/share/falvorn/desktop_client/assets/agent-icons/codex.svg
    usr/share/falvorn/desktop_client/assets/agent-icons/claude_code.svg
    usr/share/falvorn/desktop_client/assets/agent-icons/hermes.svg
    usr/share/falvorn/desktop_client/assets/agent-icons/openclaw.svg
)
for program in "${programs[@]}"; do
    expected_files+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz")
done
for file in "${expected_files[@]}"; do
    check "the .deb holds /$file" test -s "$root/$file"
done
check "no program is installed under a generic name" bash -c "
    for tool in ${tools[*]}; do [ ! -e '$root/usr/bin/'\$tool ] || { echo \$tool; exit 1; }; done"
# Each manual page is made from its program's help: its synopsis names the program as installed.
for program in "${programs[@]}"; do
    check "the manual page of $program is its own" bash -c "
        zcat '$root/usr/share/man/man1/$program.1.gz' | grep -q '^\.TH \"\?${program^^}'"
done
# The C++ runtime and toml++ are shared; ICU, libcurl and libcrypto are opened when first needed (a text
# outside ASCII, a request, a digest), so that start-up maps none of them.
for program in "${programs[@]}"; do
    check "$program loads the shared C++ runtime and does not link ICU, libcurl or libcrypto" bash -c "
        readelf -d '$root/usr/bin/$program' >'$work/needed' &&
        grep -q 'NEEDED.*libstdc++' '$work/needed' && ! grep -Eq 'NEEDED.*(libicu|libcurl|libcrypto)' '$work/needed'"
done
check "the desktop entry is valid" desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
check "the metainfo is valid" appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml"
check "the application icon is an SVG image" grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg"

# --- the installed tools ------------------------------------------------------------------------
run_tools() {  # run_tools LABEL BIN_DIR
    local label=$1 bin=$2 home="$work/home-$1"
    mkdir -p "$home"
    # The preflight takes no options; the other four print their usage.
    for tool in "${tools[@]:0:4}"; do
        check "$label: falvorn-$tool -h" bash -c "'$bin/falvorn-$tool' -h | grep -qi usage"
    done
    check "$label: preflight reports this system as JSON" \
        bash -c "HOME='$home' '$bin/falvorn-preflight' | grep -q '\"system\": \"Linux\"'"
    local token="fk-package-0123456789-FAKE"
    cat >"$work/activation.json" <<JSON
{"api_keys": {"TAVRIN_API_KEY": "$token", "TAVRIN_CODEX_BASE_URL": "https://gw.example/codex"},
 "models": {"codex": "gw-codex"}, "plan": {"name": "Pro"}, "device": {"id": "dev-1"}}
JSON
    check "$label: codex_config_writer writes the configuration and an owner-only env file" bash -c "
        out=\$('$bin/falvorn-codex_config_writer' --activation-json '$work/activation.json' --home '$home') &&
        ! grep -q '$token' <<<\"\$out\" &&
        grep -q 'FALVORN_MANAGED=1' '$home/.codex/config.toml' &&
        [ \"\$(stat -c %a '$home/.falvorn/codex.env')\" = 600 ]"
    check "$label: codex_launcher reports the status" \
        bash -c "'$bin/falvorn-codex_launcher' --home '$home' --status | grep -q config_path"
}

# --- the installed window -----------------------------------------------------------------------
# Started under strace so that the files it opens are seen; it must open every agent icon below
# RESOURCES and none from the source tree.
window_finds_icons() {  # window_finds_icons LABEL BIN RESOURCES
    local label=$1 bin=$2 resources=$3 log="$work/window-$1.trace"
    mkdir -p "$work/home-window"
    HOME="$work/home-window" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
        strace -f -e trace=openat -o "$log" \
        sh -c 'echo $$ >"$1"; exec "$2"' sh "$work/window.pid" "$bin" >"$work/window-$label.out" 2>&1 &
    local strace_pid=$!
    local seen=0
    for _ in $(seq 600); do
        seen=$(grep -o "openat(.*\"$resources/desktop_client/assets/agent-icons/[a-z_]*\.svg\", O_RDONLY[^)]*) = [0-9]" \
            "$log" 2>/dev/null | grep -o '[a-z_]*\.svg' | sort -u | wc -l || true)
        [ "$seen" -ge 4 ] && break
        kill -0 "$strace_pid" 2>/dev/null || break
        sleep 0.1
    done
    window_pid=$(cat "$work/window.pid" 2>/dev/null || true)
    check "$label: the window stays up" kill -0 "$window_pid"
    [ -n "$window_pid" ] && kill -9 "$window_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
    window_pid=""
    check "$label: the window draws the four agent icons from $resources" test "$seen" -ge 4
    check "$label: the window reads nothing from the source tree's icons" \
        bash -c "! grep -q '\"$source_dir/desktop_client/assets' '$log'"
    if [ "$seen" -lt 4 ]; then
        sed 's/^/    /' "$work/window-$label.out" | head -n 20
    fi
}

run_tools deb "$root/usr/bin"
window_finds_icons deb "$root/usr/bin/falvorn_client" "$root/usr/share/falvorn"

# --- the .tar.gz: the same files, usable wherever it is unpacked ---------------------------------
tar_root="$work/tgz-root"
mkdir -p "$tar_root"
tar -xzf "$tgz" -C "$tar_root"
top=$(find "$tar_root" -mindepth 1 -maxdepth 1 -type d | head -n 1)
(cd "$root/usr" && find . -type f | sort) >"$work/deb-files"
(cd "$top" && find . -type f | sort) >"$work/tgz-files"
check "the .tar.gz holds the same files as the .deb" diff "$work/deb-files" "$work/tgz-files"
run_tools tgz "$top/bin"
window_finds_icons tgz "$top/bin/falvorn_client" "$top/share/falvorn"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
