#!/usr/bin/python3
"""Runs one command on a private X server: its own Xvfb on a free display number and its own D-Bus
session (so the accessibility bus of one run never meets another's). The command's exit status is
this program's. Everything started here is stopped before it returns.

    x_session.py [--screen WxH] [--panel PIXELS] -- COMMAND [ARG...]

With --panel, a window manager (openbox) runs as on a desktop, keeping a strip of that height at the
bottom of the screen for a panel: windows get frames and the available area is smaller than the screen.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def start_xvfb(screen, runtime_dir):
    """Starts Xvfb on a display number it picks itself; returns (process, display)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen + "x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(runtime_dir, "xvfb.log"), "wb"))
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        # Xvfb writes the number once it accepts connections; a loaded machine may take a while.
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        xvfb.kill()
        xvfb.wait()
        raise SystemExit("x_session: Xvfb did not start (see xvfb.log)")
    return xvfb, ":" + number.decode().strip()


def start_window_manager(display, runtime_dir, panel):
    """Starts openbox with a bottom margin of `panel` pixels; returns once it manages the screen."""
    with open("/etc/xdg/openbox/rc.xml", encoding="utf-8") as default:
        config = default.read()
    config = re.sub(r"(<margins>.*?<bottom>)\d+(</bottom>)", rf"\g<1>{panel}\g<2>", config, flags=re.S)
    path = os.path.join(runtime_dir, "openbox-rc.xml")
    with open(path, "w", encoding="utf-8") as file:
        file.write(config)
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(["openbox", "--config-file", path], env=env, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(runtime_dir, "openbox.log"), "wb"))
    for _ in range(600):
        probe = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], env=env, capture_output=True, text=True)
        if "=" in probe.stdout:
            return wm
        if wm.poll() is not None:
            break
        time.sleep(0.1)
    wm.kill()
    wm.wait()
    raise SystemExit("x_session: the window manager did not start (see openbox.log)")


def main(argv):
    screen = "1600x1000"
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    options, command = argv[1:argv.index("--")], argv[argv.index("--") + 1:]
    panel = None
    while options:
        if options[0] == "--screen" and len(options) >= 2:
            screen = options[1]
        elif options[0] == "--panel" and len(options) >= 2 and options[1].isdigit():
            panel = int(options[1])
        else:
            print(__doc__, file=sys.stderr)
            return 2
        options = options[2:]
    needed = ["Xvfb", "dbus-run-session"] + (["openbox", "xprop"] if panel is not None else [])
    for program in needed:
        if shutil.which(program) is None:
            print(f"x_session: {program} is not installed (scripts/deps installs it)", file=sys.stderr)
            return 1

    runtime_dir = tempfile.mkdtemp(prefix="falvorn-x-")
    os.chmod(runtime_dir, 0o700)
    xvfb, display = start_xvfb(screen, runtime_dir)
    wm = None
    if panel is not None:
        try:
            wm = start_window_manager(display, runtime_dir, panel)
        except SystemExit:
            xvfb.kill()
            xvfb.wait()
            raise
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "XDG_RUNTIME_DIR": runtime_dir,
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    })
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    child = None
    try:
        # A session of its own: the bus and the accessibility services it starts end with it.
        child = subprocess.Popen(["dbus-run-session", "--"] + command, env=env, start_new_session=True)
        return child.wait()
    finally:
        if child is not None and child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            child.wait()
        if child is not None:
            # Whatever the session left behind (an accessibility bus that outlived it).
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if wm is not None:
            wm.terminate()
            wm.wait()
        xvfb.terminate()
        try:
            xvfb.wait(timeout=30)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()
        shutil.rmtree(runtime_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
