#!/usr/bin/python3
"""The real falvorn_client on a real X server, used the way a person uses it: key presses and mouse
clicks (xdotool) on widgets found through the accessibility tree (AT-SPI), against the demo gateway
with a catalog of long, ordinary reasons. Runs inside x_session.py, which provides the X server and
the D-Bus session.

    real_window_test.py --client BIN --gateway BIN --camera BIN --scenario FILE --out DIR [--small-screen]

With --small-screen (a 1280x720 screen with a window manager and a panel, see x_session.py --panel) the
run is the one of a returning user: keyboard only, a remembered sign-in across restarts (against
gnome-keyring's Secret Service, unlocked here), a second start, and signing in again after the gateway
refuses the token.

Every wait polls for a condition with a generous limit; nothing depends on how fast the machine is.
Screenshots of each step are written to DIR.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import traceback

import pyatspi

USERS_CODEX_ENV = "# 我自己的设置\r\nOTHER_KEY=1\n"
WAIT_S = 120  # per condition; a loaded two-core machine can be slow, a broken window never passes
DEMO_CODE = "FALVORN-DEMO-2026"
WRONG_CODE = "WRONG-CODE-1"
QUESTION = "How do I install Codex on this machine?"


class Failure(Exception):
    pass


def log(message):
    print(f"[e2e] {message}", flush=True)


def wait_for(what, condition, timeout=WAIT_S):
    """Polls `condition` until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the tree changes under our feet while the window works
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise Failure(f"timed out waiting for {what}{detail}")
        time.sleep(0.2)


def xdotool(*args):
    subprocess.run(["xdotool", *[str(arg) for arg in args]], check=True)


# --- the accessibility tree ---

def fresh(accessible):
    # Without an event loop here, cached properties go stale: read them anew each time.
    try:
        accessible.clearCache()
    except Exception:
        pass
    return accessible


def walk(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    yield accessible
    for index in range(accessible.childCount):
        yield from walk(accessible.getChildAtIndex(index), depth + 1)


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def enabled(accessible):
    states = accessible.getState()
    return states.contains(pyatspi.STATE_ENABLED) or states.contains(pyatspi.STATE_SENSITIVE)


def focused(accessible):
    return accessible.getState().contains(pyatspi.STATE_FOCUSED)


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (box.x, box.y, box.width, box.height)


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def find_all(root, role=None, name=None, only_showing=True, match=None):
    found = []
    for accessible in walk(fresh(root)):
        if role is not None and accessible.getRole() != role:
            continue
        if name is not None and accessible.name != name:
            continue
        if match is not None and not match(accessible):
            continue
        if only_showing and not showing(accessible):
            continue
        found.append(accessible)
    return found


def find_one(root, what, **criteria):
    return wait_for(what, lambda: (find_all(root, **criteria) or [None])[0])


def click(accessible):
    x, y, width, height = extents(accessible)
    xdotool("mousemove", x + width // 2, y + height // 2)
    xdotool("click", 1)


def inside(inner, outer):
    ix, iy, iw, ih = inner
    ox, oy, ow, oh = outer
    return ix >= ox and iy >= oy and ix + iw <= ox + ow and iy + ih <= oy + oh


# --- the camera ---

class Camera:
    def __init__(self, binary, out_dir):
        self.binary = binary
        self.out_dir = out_dir
        os.makedirs(out_dir, exist_ok=True)

    def shoot(self, name, rect=None):
        path = os.path.join(self.out_dir, name)
        command = [self.binary, "--grab-screen", path]
        if rect is not None:
            command += ["--rect", ",".join(str(value) for value in rect)]
        subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
        return path

    def pixels(self, rect):
        """The screen's pixels in `rect`, as (width, height, rgb bytes)."""
        path = self.shoot("_probe.ppm", rect)
        with open(path, "rb") as image:
            data = image.read()
        os.remove(path)
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        width, height = int(match.group(1)), int(match.group(2))
        return width, height, data[match.end():]


def background_colour(camera, accessible):
    """The colour of a button's face: just inside its left border, away from its text."""
    x, y, width, height = extents(accessible)
    _, _, rgb = camera.pixels((x + 5, y + height // 2, 1, 1))
    return tuple(rgb[0:3])


def lightness(colour):
    return (max(colour) + min(colour)) / 2


# --- the run ---

class Run:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="falvorn-e2e-")
        self.home = os.path.join(self.work, "home")
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.camera = Camera(args.camera, args.out)
        self.gateway = None
        self.client = None
        self.client_stderr = os.path.join(self.work, "client.stderr")

    def start_gateway(self):
        port_file = os.path.join(self.work, "port")
        self.record = os.path.join(self.work, "record.jsonl")
        self.gateway = subprocess.Popen(
            [self.args.gateway, "--port", "0", "--port-file", port_file, "--scenario", self.args.scenario,
             "--record", self.record],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "gateway.log"), "wb"))
        port = wait_for("the demo gateway's port", lambda: open(port_file).read().strip()
                        if os.path.exists(port_file) else None)
        self.url = f"http://127.0.0.1:{port}"
        log(f"demo gateway at {self.url}")

    def write_program(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as script:
            script.write(text)
        os.chmod(path, 0o755)
        return path

    def start_client(self):
        # Stand-in agents on the search path: the client detects them, configures them and opens them.
        self.write_program("hermes", "#!/bin/sh\nexit 0\n")
        # The stand-in codex reports where it ran and with which token, and ends with status 3.
        self.codex_report = os.path.join(self.work, "codex.report")
        os.symlink(os.path.join(self.args.fakes, "codex"), os.path.join(self.bin, "codex"))
        # A terminal that records its command line and runs the command without a screen; the user's
        # shell that the terminal is left with records that it started, and where.
        self.terminal_log = os.path.join(self.work, "terminal.log")
        self.terminal_output = os.path.join(self.work, "terminal.out")
        self.shell_record = os.path.join(self.work, "shell.record")
        user_shell = self.write_program("user-shell", f"#!/bin/sh\nprintf '%s|%s' \"$(pwd -P)\" \"$*\" >'{self.shell_record}'\n")
        # The user's own Codex .env, which 还原 gives back byte for byte at the end.
        os.makedirs(os.path.join(self.home, ".codex"))
        with open(os.path.join(self.home, ".codex", ".env"), "w", encoding="utf-8") as own:
            own.write(USERS_CODEX_ENV)
        env = dict(os.environ)
        env.update({"HOME": self.home, "PATH": self.bin + ":/usr/bin:/bin", "LANG": "C.UTF-8",
                    "TERMINAL": os.path.join(self.args.fakes, "terminal"),
                    "FAKE_CODEX_REPORT": self.codex_report, "FAKE_CODEX_EXIT": "3", "FAKE_TERMINAL_LOG": self.terminal_log,
                    "FAKE_TERMINAL_OUTPUT": self.terminal_output, "SHELL": user_shell})
        env.pop("FAKE_TERMINAL_EXIT", None)
        self.client_env = env
        self.start_client_process()

    def start_client_process(self):
        env = self.client_env
        # Qt's own options and an unknown one: the window must open all the same.
        self.client = subprocess.Popen(
            [self.args.client, "-platform", "xcb", "-style", "Fusion", "--server", self.url,
             "--no-such-option"],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.client_stderr, "wb"))

    def stop(self):
        for process in (self.client, self.gateway):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- steps --

    def find_window(self):
        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                if app is not None and app.name == "falvorn_client":
                    return app
            return None
        self.app = wait_for("falvorn_client in the accessibility tree", application)
        self.frame = find_one(self.app, "the main window", role=pyatspi.ROLE_FRAME, name="Falvorn Client")
        self.window_id = wait_for("the X window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Falvorn Client$"],
            capture_output=True, text=True).stdout.split()[:1])[0]
        # There is no window manager here: give the new window the input focus as one would.
        xdotool("windowfocus", "--sync", self.window_id)
        if self.client.poll() is not None:
            raise Failure(f"the client exited with status {self.client.returncode}")
        stderr = open(self.client_stderr, encoding="utf-8", errors="replace").read()
        if "ignoring unknown argument '--no-such-option'" not in stderr:
            raise Failure(f"the unknown argument was not reported: {stderr!r}")
        for qt_option in ("-platform", "-style", "Fusion", "xcb"):
            if f"'{qt_option}'" in stderr:
                raise Failure(f"Qt's own option {qt_option} was reported as unknown: {stderr!r}")
        log("window open; the unknown argument was reported on stderr")
        # The task bar shows the application's own icon, not Qt's generic one.
        icon = subprocess.run(["xprop", "-id", self.window_id, "-notype", "_NET_WM_ICON"],
                              capture_output=True, text=True).stdout
        if "Icon (" not in icon:
            raise Failure(f"the window carries no icon: {icon[:200]!r}")
        log("the window carries the application's icon")

    def window_rect(self):
        return extents(fresh(self.frame))

    def sign_in_after_one_failure(self):
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        server = find_one(self.frame, "the address field", role=pyatspi.ROLE_TEXT, name="服务地址")
        wait_for("the address prefilled", lambda: text_of(fresh(server)) == self.url)
        # The caret starts in the code field: type without clicking anywhere.
        wait_for("the caret in the code field", lambda: focused(fresh(code)))
        self.camera.shoot("01-gate.png", self.window_rect())
        xdotool("type", "--delay", 40, WRONG_CODE)
        wait_for("the wrong code typed", lambda: text_of(fresh(code)) == WRONG_CODE)
        button = find_one(self.frame, "the sign-in button", role=pyatspi.ROLE_PUSH_BUTTON, name="激活并进入")
        click(button)
        error = find_one(self.frame, "the refusal on the gate", role=pyatspi.ROLE_LABEL,
                         match=lambda label: "激活码无效" in (label.name or ""))
        wait_for("the sign-in button back", lambda: find_all(
            self.frame, role=pyatspi.ROLE_PUSH_BUTTON, name="激活并进入", match=enabled))
        log(f"refused: {error.name}")
        self.camera.shoot("02-gate-refused.png", self.window_rect())

        # The next keystrokes retype the code, never the address.
        wait_for("the caret back in the code field", lambda: focused(fresh(code)))
        xdotool("type", "--delay", 40, DEMO_CODE)
        wait_for("the code retyped", lambda: text_of(fresh(code)) == DEMO_CODE)
        if text_of(fresh(server)) != self.url:
            raise Failure(f"the address changed to {text_of(fresh(server))!r}")
        click(find_one(self.frame, "the sign-in button", role=pyatspi.ROLE_PUSH_BUTTON, name="激活并进入",
                       match=enabled))
        find_one(self.frame, "the dashboard", role=pyatspi.ROLE_LABEL, name="安装状态")
        find_one(self.frame, "the balance", role=pyatspi.ROLE_LABEL, name="128.5 元")
        log("signed in after one refusal; the address is unchanged")

    def card_list(self):
        """The visible part of the card list and the cards in it."""
        title = find_one(self.frame, "the side panel title", role=pyatspi.ROLE_LABEL, name="安装状态")
        panel = title.parent
        # A card is a frame with the six buttons of one agent (the panel holds all of them and two more).
        cards = [frame for frame in find_all(panel, role=pyatspi.ROLE_FRAME, only_showing=False)
                 if len(find_all(frame, role=pyatspi.ROLE_PUSH_BUTTON, only_showing=False)) == 6]
        if len(cards) != 5:
            raise Failure(f"expected 5 agent cards, found {len(cards)}")
        # The visible part of the list: the smallest of the containers between a card and the panel
        # (the scroll area's viewport; the content inside it is as tall as all cards).
        containers = []
        node = cards[0].parent
        while node is not None and node.getRole() == pyatspi.ROLE_FILLER and len(containers) < 6:
            box = extents(node)
            if box[2] > 0 and box[3] > 0:
                containers.append(box)
            node = node.parent
        if not containers:
            raise Failure("the card list has no visible area")
        return min(containers, key=lambda box: box[2] * box[3]), cards

    def every_card_button_inside_the_list(self, label):
        visible, cards = self.card_list()
        list_x, list_y, list_w, list_h = visible
        for card in cards:
            name = [child.name for child in find_all(card, role=pyatspi.ROLE_LABEL, only_showing=False)][:1]
            for button in find_all(card, role=pyatspi.ROLE_PUSH_BUTTON, only_showing=False):
                x, y, w, h = extents(button)
                if x < list_x or x + w > list_x + list_w:
                    raise Failure(f"{label}: {name} {button.name} at x={x}..{x + w} lies outside the "
                                  f"list x={list_x}..{list_x + list_w}")
        # Every button can be brought into view with the mouse wheel.
        for card in cards:
            for button in find_all(card, role=pyatspi.ROLE_PUSH_BUTTON, only_showing=False):
                self.bring_into_view(button, f"{label}: {button.name}")
        log(f"{label}: every card button lies inside the visible list and can be scrolled to")

    @staticmethod
    def scroll_with_wheel(button, frame, pointer, what, timeout=WAIT_S):
        """Turns the wheel with the pointer at `pointer` until `button` lies inside `frame`."""
        xdotool("mousemove", *pointer)

        def in_view():
            box = extents(fresh(button))
            if inside(box, frame):
                return True
            xdotool("click", 4 if box[1] < frame[1] else 5)
            return False
        wait_for(what, in_view, timeout=timeout)

    def bring_into_view(self, button, what):
        visible, _ = self.card_list()
        x, y, width, height = visible
        self.scroll_with_wheel(button, visible, (x + width // 2, y + height // 2), f"{what} scrolled into view")

    def page_to_top(self):
        x, y, width, height = self.window_rect()
        xdotool("mousemove", x + width - 60, y + height // 2)
        for _ in range(10):
            xdotool("click", 4)

    def scroll_page_to(self, button, frame, what):
        x, y, width, height = frame
        # Over the right column, which holds no scrolling view of its own.
        self.scroll_with_wheel(button, frame, (x + width - 60, y + height // 2),
                               f"{what} scrolled into the window", timeout=30)

    def minimum_size(self):
        hints = subprocess.run(["xprop", "-id", self.window_id, "WM_NORMAL_HINTS"],
                               capture_output=True, text=True, check=True).stdout
        match = re.search(r"minimum size: (\d+) by (\d+)", hints)
        if match is None:
            raise Failure(f"the window announces no minimum size: {hints!r}")
        return int(match.group(1)), int(match.group(2))

    def resize(self, width, height):
        xdotool("windowsize", self.window_id, width, height)
        wait_for(f"the window at {width}x{height}",
                 lambda: tuple(self.window_rect()[2:]) == (width, height))
        time.sleep(0.5)  # one more paint before the picture; no assertion depends on it

    def cards_at_every_size(self):
        self.every_card_button_inside_the_list("1320x820")
        self.camera.shoot("03-dashboard.png", self.window_rect())
        width, height = self.minimum_size()
        log(f"minimum size {width}x{height}")
        self.resize(width, height)
        self.every_card_button_inside_the_list(f"minimum {width}x{height}")
        self.camera.shoot("04-dashboard-minimum-size.png", self.window_rect())
        self.resize(1320, 820)

    def card(self, name):
        _, cards = self.card_list()
        return [card for card in cards
                if find_all(card, role=pyatspi.ROLE_LABEL, name=name, only_showing=False)][0]

    def button(self, card, name):
        return find_one(card, f"the button {name}", role=pyatspi.ROLE_PUSH_BUTTON, name=name, only_showing=False)

    def desktop_card_off_macos(self):
        """Off macOS on Apple silicon the desktop card says what it is for; its install button stays off."""
        codex = self.card("Codex 桌面版")
        find_one(codex, "the desktop card's note", role=pyatspi.ROLE_LABEL, name="仅适用于 Apple 芯片的 macOS",
                 only_showing=False)
        install = self.button(codex, "安装 Codex 桌面版")
        if enabled(fresh(install)):
            raise Failure("the desktop app's install button is enabled off macOS")
        if find_all(self.frame, role=pyatspi.ROLE_LABEL, name="可安装", only_showing=False):
            raise Failure("a card offers an installation that cannot work here")
        # Its test could only read the command line's files: off, saying why.
        test = self.button(codex, "测试 Codex 桌面版")
        if enabled(fresh(test)):
            raise Failure("the desktop app's test button is enabled off macOS")
        if "Apple 芯片的 macOS" not in (fresh(test).description or ""):
            raise Failure(f"the desktop app's test button does not say why: {fresh(test).description!r}")
        # Every card button says its agent: no button is named by its verb alone.
        for card in self.card_list()[1]:
            for button in find_all(card, role=pyatspi.ROLE_PUSH_BUTTON, only_showing=False):
                if button.name in ("安装", "检查", "配置", "打开", "还原", "测试") or " " not in button.name:
                    raise Failure(f"a card button without its agent's name: {button.name!r}")
        log("the desktop card says it is for macOS on Apple silicon; every card button names its agent")

    def disabled_buttons_look_disabled(self):
        claude = self.card("Claude Code")
        install = self.button(claude, "安装 Claude Code")
        check = self.button(claude, "检查 Claude Code")
        if enabled(install):
            raise Failure("an unavailable agent's install button is enabled")
        self.bring_into_view(install, "Claude Code's install button")
        disabled_colour, enabled_colour = background_colour(self.camera, install), background_colour(self.camera, check)
        if disabled_colour == enabled_colour:
            raise Failure(f"a disabled button looks like an enabled one: {disabled_colour}")
        log(f"disabled button {disabled_colour} vs enabled {enabled_colour}")

    def configure_hermes(self):
        hermes = self.card("Hermes")
        find_one(hermes, "Hermes detected", role=pyatspi.ROLE_LABEL, name="已安装", only_showing=False)
        configure = self.button(hermes, "配置 Hermes")
        self.bring_into_view(configure, "Hermes' configure button")
        click(configure)
        find_one(hermes, "the Hermes card reading 已配置", role=pyatspi.ROLE_LABEL, name="已配置",
                 only_showing=False)
        env_path = os.path.join(self.home, ".falvorn", "tools", "hermes", "hermes.env")
        wait_for("the Hermes env file", lambda: os.path.exists(env_path))
        mode = stat.S_IMODE(os.stat(env_path).st_mode)
        if mode != 0o600:
            raise Failure(f"the env file has mode {oct(mode)}")
        content = open(env_path, encoding="utf-8").read()
        if self.url not in content or "export " not in content:
            raise Failure("the env file does not point the agent at the gateway")
        token_prefix = find_one(self.frame, "the token prefix", role=pyatspi.ROLE_LABEL,
                                match=lambda label: (label.name or "").startswith("demo-token-")).name
        if token_prefix not in content:
            raise Failure("the env file holds no token of this sign-in")
        log("Hermes configured: its env file (0600) names the gateway and holds the token")

    def token_prefix(self):
        return find_one(self.frame, "the token prefix", role=pyatspi.ROLE_LABEL,
                        match=lambda label: (label.name or "").startswith("demo-token-")).name

    def codex_cli_configure_and_open(self):
        codex = self.card("Codex CLI")
        find_one(codex, "codex found on the search path", role=pyatspi.ROLE_LABEL, name="已安装", only_showing=False)
        configure = self.button(codex, "配置 Codex CLI")
        self.bring_into_view(configure, "Codex CLI's configure button")
        click(configure)
        find_one(codex, "the Codex CLI card reading 已配置", role=pyatspi.ROLE_LABEL, name="已配置", only_showing=False)
        config = os.path.join(self.home, ".codex", "config.toml")
        own_env = os.path.join(self.home, ".codex", ".env")
        wait_for("Codex's configuration", lambda: os.path.exists(config) and os.path.exists(own_env))
        if "FALVORN_MANAGED" not in open(config, encoding="utf-8").read() or \
                self.url not in open(config, encoding="utf-8").read():
            raise Failure("config.toml does not point Codex at the gateway")
        if self.token_prefix() not in open(own_env, encoding="utf-8").read():
            raise Failure("Codex's own .env holds no token of this sign-in")
        log("Codex CLI configured: config.toml names the gateway, ~/.codex/.env holds the token")

        opened = self.button(codex, "打开 Codex CLI")
        self.bring_into_view(opened, "Codex CLI's open button")
        click(opened)
        # The first 打开 asks for the project folder; Codex CLI takes the home folder.
        dialog = wait_for("the project folder question", self.folder_dialog("Codex CLI"))
        self.answer_folder(dialog, self.home)
        find_one(self.frame, "the status 智能体已打开", role=pyatspi.ROLE_LABEL, name="智能体已打开")
        report = wait_for("the stand-in codex's report", lambda: open(self.codex_report).read()
                          if os.path.exists(self.codex_report) else None)
        home = os.path.realpath(self.home)
        if f"cwd={home}\n" not in report:
            raise Failure(f"codex did not start in the project folder (the home folder): {report!r}")
        if f"TAVRIN_API_KEY={self.token_prefix()}" not in report:
            raise Failure("codex did not get the gateway token from its env file")
        terminal = open(self.terminal_log).read().splitlines()
        if terminal[:2] != ["-e", "/bin/sh"] or not terminal[2].startswith(os.path.join(self.home, ".falvorn", "run")):
            raise Failure(f"the terminal's command line: {terminal!r}")
        # codex ended with status 3; the terminal says so and leaves the user a shell in the folder.
        wait_for("the exit line in the terminal", lambda: "Codex CLI 已退出（状态 3）" in
                 open(self.terminal_output, encoding="utf-8").read())
        shell = wait_for("the user's shell in the terminal", lambda: open(self.shell_record).read()
                         if os.path.exists(self.shell_record) else None)
        if shell != f"{home}|-i":
            raise Failure(f"the shell the terminal is left with: {shell!r}")
        self.camera.shoot("05-codex-cli-opened.png", self.window_rect())
        log(f"Codex CLI opened: terminal {terminal[:2]} + script, codex in {home}, exit line shown, shell left")

    def folder_dialog(self, agent):
        def dialog():
            found = find_all(self.app, name=f"项目文件夹 — {agent}", match=lambda window: window.getRole() in (
                pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME))
            return found[0] if found else None
        return dialog

    def answer_folder(self, dialog, folder):
        """Types `folder` over the dialog's field and presses Enter (确定 is its default button)."""
        field = find_one(dialog, "the project folder field", role=pyatspi.ROLE_TEXT, name="项目文件夹")
        # The caret is in the field when the dialog opens and after a refusal: no click needed.
        wait_for("the caret in the folder field", lambda: focused(fresh(field)))
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 20, folder)
        wait_for("the folder typed", lambda: text_of(fresh(field)) == folder)
        xdotool("key", "Return")

    def claude_code_first_open(self):
        """打开 on Claude Code: the folder question refuses the home folder with the reason, takes a project
        folder, then the Chinese guide to Claude Code's first questions; 取消 opens nothing, and once the
        guide was followed the next 打开 asks nothing."""
        report = os.path.join(self.work, "claude.report")
        # Installed only now: the cards and 全部测试 above saw no Claude Code.
        self.write_program("claude", f"#!/bin/sh\npwd -P >'{report}.part' && mv '{report}.part' '{report}'\n")
        project = os.path.join(self.home, "projects", "demo")
        os.makedirs(project)
        claude = self.card("Claude Code")
        opened = self.button(claude, "打开 Claude Code")
        self.bring_into_view(opened, "Claude Code's open button")
        click(opened)
        question = self.folder_dialog("Claude Code")
        dialog = wait_for("the project folder question", question)
        self.answer_folder(dialog, self.home)
        refusal = find_one(dialog, "the refusal of the home folder", role=pyatspi.ROLE_LABEL,
                           match=lambda label: "这是主文件夹" in (label.name or ""))
        if "不会记住你对文件夹的信任" not in refusal.name:
            raise Failure(f"the refusal does not say why: {refusal.name!r}")
        time.sleep(0.3)
        self.camera.shoot("11a-claude-home-refused.png", extents(fresh(dialog)))
        self.answer_folder(dialog, project)
        wait_for("the folder question closed", lambda: question() is None)

        def guide():
            found = find_all(self.app, name="第一次运行 Claude Code", match=lambda window: window.getRole() in (
                pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME))
            return found[0] if found else None
        box = wait_for("the first-run guide", guide)
        find_one(box, "the trust answer in the guide", role=pyatspi.ROLE_LABEL,
                 match=lambda label: "Yes, I trust this folder" in (label.name or ""))
        time.sleep(0.3)
        self.camera.shoot("11b-claude-first-run-guide.png", extents(fresh(box)))
        xdotool("key", "Escape")
        wait_for("the guide closed", lambda: guide() is None)
        time.sleep(1)
        if os.path.exists(report):
            raise Failure("Claude Code was opened although the guide was cancelled")
        click(fresh(opened))
        box = wait_for("the first-run guide again", guide)
        click(find_one(box, "the guide's open button", role=pyatspi.ROLE_PUSH_BUTTON, name="知道了，打开"))
        ran_in = wait_for("the stand-in claude's report", lambda: open(report).read().strip()
                          if os.path.exists(report) else None)
        if ran_in != os.path.realpath(project):
            raise Failure(f"claude did not start in the chosen project folder: {ran_in!r}")
        os.remove(report)
        click(fresh(opened))
        wait_for("the second start", lambda: os.path.exists(report))
        if guide() is not None or question() is not None:
            raise Failure("the second 打开 asked again")
        log(f"Claude Code: home folder refused with the reason, guide shown once, opened in {project}")

    def test_buttons(self):
        """测试 on two cards at once: each reads its agent's own files and asks the gateway its way."""
        before = len(self.gateway_requests())
        for name in ("Hermes", "Codex CLI"):
            button = self.button(self.card(name), f"测试 {name}")
            self.bring_into_view(button, f"{name}'s test button")
            click(button)
        for name in ("Hermes", "Codex CLI"):
            find_one(self.card(name), f"{name} answering", role=pyatspi.ROLE_LABEL, only_showing=False,
                     match=lambda label: re.fullmatch(r"可用 · \d+ ms", label.name or "") is not None)
        paths = sorted(request["path"] for request in self.gateway_requests()[before:])
        if paths != ["/v1/chat/completions", "/v1/responses"]:
            raise Failure(f"the gateway saw {paths}")
        claude = self.button(self.card("Claude Code"), "测试 Claude Code")
        self.bring_into_view(claude, "Claude Code's test button")
        click(claude)
        find_one(self.card("Claude Code"), "Claude Code's problem in plain words", role=pyatspi.ROLE_LABEL,
                 only_showing=False, match=lambda label: (label.name or "").startswith("尚未配置："))
        self.camera.shoot("06-tested.png", self.window_rect())
        log("测试: Hermes and Codex CLI 可用 through the gateway; Claude Code says it is not configured")

    def test_all_skips_the_desktop_card(self, shot, answering=()):
        """全部测试 tests every card whose agent can exist here, and leaves the desktop card alone.
        `answering`: the agents configured to answer through the gateway in this run."""
        # The button sits in the page above the card list; on a small screen the page scrolls to it.
        test_all = find_one(self.frame, "the test-all button", role=pyatspi.ROLE_PUSH_BUTTON, name="全部测试",
                            only_showing=False)
        self.scroll_page_to(test_all, self.window_rect(), "the test-all button")
        chat = find_one(self.frame, "the log", role=pyatspi.ROLE_TEXT, name="对话与日志", only_showing=False)
        _, cards = self.card_list()
        testable = ["Codex CLI", "Claude Code", "Hermes", "OpenClaw"]
        if len(cards) != len(testable) + 1:
            raise Failure(f"expected {len(testable) + 1} cards, found {len(cards)}")

        def results():
            return [line.split(" 测试：")[0] for line in text_of(fresh(chat)).splitlines() if " 测试：" in line]
        before_lines = len(results())
        before_requests = len(self.gateway_requests())
        click(fresh(test_all))
        # Each card the run tests writes one result line, in the cards' order; a line for the desktop card,
        # the first card, would be among the first four.
        wait_for("a result line for every testable card", lambda: len(results()) >= before_lines + len(testable))
        new = results()[before_lines:]
        if sorted(new) != sorted(testable):
            raise Failure(f"全部测试 wrote results for {new}, expected {testable}")
        paths = sorted(request["path"] for request in self.gateway_requests()[before_requests:])
        expected_paths = sorted({"Hermes": "/v1/chat/completions", "Codex CLI": "/v1/responses"}[name]
                                for name in answering)
        # The desktop card reading Codex CLI's files would have asked Codex's endpoint a second time.
        if paths != expected_paths:
            raise Failure(f"全部测试 made the gateway see {paths}, expected {expected_paths}")
        codex = self.card("Codex 桌面版")
        note = find_one(codex, "the desktop card's note, untouched", role=pyatspi.ROLE_LABEL,
                        name="仅适用于 Apple 芯片的 macOS", only_showing=False)
        for label in find_all(codex, role=pyatspi.ROLE_LABEL, only_showing=False):
            if (label.name or "").startswith("可用") or label.name == "测试中…":
                raise Failure(f"全部测试 spoke for the desktop app: {label.name!r}")
        for name in answering:
            find_one(self.card(name), f"{name} answering", role=pyatspi.ROLE_LABEL, only_showing=False,
                     match=lambda label: re.fullmatch(r"可用 · \d+ ms", label.name or "") is not None)
        # The picture shows the desktop card as 全部测试 left it.
        self.bring_into_view(note, "the desktop card's note")
        time.sleep(0.3)
        self.camera.shoot(shot, self.window_rect())
        log(f"全部测试 tested {len(testable)} cards and skipped the desktop card off macOS")

    def gateway_requests(self):
        import json
        with open(self.record, encoding="utf-8") as record:
            return [json.loads(line) for line in record if line.strip()]

    def second_sign_in_rewrites_tokens(self):
        files = [os.path.join(self.home, ".falvorn", "tools", "hermes", "hermes.env"),
                 os.path.join(self.home, ".falvorn", "codex.env"), os.path.join(self.home, ".codex", ".env")]
        # The window shows only a 12-character prefix, which two random tokens may share: the files, which
        # hold the whole token, tell the old token from the new one.
        before = {path: open(path, encoding="utf-8").read() for path in files}
        old_tokens = {path: set(re.findall(r"demo-token-[0-9a-f]+", text)) for path, text in before.items()}
        if not all(old_tokens.values()):
            raise Failure("a configured agent's file holds no token before the second sign-in")
        self.client.terminate()
        self.client.wait(timeout=60)
        self.start_client_process()
        self.find_window()
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        wait_for("the caret in the code field", lambda: focused(fresh(code)))
        xdotool("type", "--delay", 40, DEMO_CODE)
        wait_for("the code typed", lambda: text_of(fresh(code)) == DEMO_CODE)
        click(find_one(self.frame, "the sign-in button", role=pyatspi.ROLE_PUSH_BUTTON, name="激活并进入",
                       match=enabled))
        for path in files:
            wait_for(f"a new token in {path}", lambda: open(path, encoding="utf-8").read() != before[path])
            now = open(path, encoding="utf-8").read()
            if old_tokens[path] & set(re.findall(r"demo-token-[0-9a-f]+", now)):
                raise Failure(f"{path} still holds the old token")
            if self.token_prefix() not in now:
                raise Failure(f"{path} does not hold the token the window signed in with")
        log_view = max(find_all(self.frame, role=pyatspi.ROLE_TEXT), key=lambda field: extents(field)[3])
        wait_for("one log line per agent", lambda: "已为 Codex 写入新令牌" in text_of(fresh(log_view))
                 and "已为 Hermes 写入新令牌" in text_of(fresh(log_view)))
        if os.path.exists(os.path.join(self.home, ".falvorn", "tools", "claude_code")):
            raise Failure("an agent never configured was written")
        self.camera.shoot("09-second-sign-in.png", self.window_rect())
        log("second sign-in: Hermes and Codex files hold the new token, one log line each")

    def restore_codex_cli(self):
        """还原 asks first (Escape keeps everything), then gives Codex's files back: the user's .env byte
        for byte, config.toml (absent before) gone again, the card unconfigured."""
        config = os.path.join(self.home, ".codex", "config.toml")
        own_env = os.path.join(self.home, ".codex", ".env")
        codex = self.card("Codex CLI")
        restore = self.button(codex, "还原 Codex CLI")
        wait_for("还原 offered on the configured card", lambda: enabled(fresh(restore)))
        self.bring_into_view(restore, "Codex CLI's restore button")

        def confirmation():
            found = find_all(self.app, name="还原 Codex CLI", match=lambda window: window.getRole() in (
                pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME))
            return found[0] if found else None
        click(fresh(restore))
        dialog = wait_for("the restore confirmation", confirmation)
        time.sleep(0.3)
        self.camera.shoot("10a-restore-confirmation.png", extents(fresh(dialog)))
        xdotool("key", "Escape")
        wait_for("the confirmation closed", lambda: confirmation() is None)
        if not os.path.exists(config) or open(own_env, encoding="utf-8", newline="").read() == USERS_CODEX_ENV:
            raise Failure("取消 changed Codex's files")
        click(fresh(restore))
        dialog = wait_for("the restore confirmation again", confirmation)
        click(find_one(dialog, "the confirming button", role=pyatspi.ROLE_PUSH_BUTTON, name="还原"))
        find_one(codex, "the Codex CLI card reading 未配置", role=pyatspi.ROLE_LABEL, name="未配置",
                 only_showing=False)
        wait_for("config.toml gone", lambda: not os.path.exists(config))
        if open(own_env, "rb").read() != USERS_CODEX_ENV.encode("utf-8"):
            raise Failure(f"Codex's .env is not the user's again: {open(own_env, 'rb').read()!r}")
        if os.path.exists(os.path.join(self.home, ".falvorn", "codex.env")):
            raise Failure("the client's own Codex env file is still there")
        if enabled(fresh(restore)):
            raise Failure("还原 is still offered on an unconfigured card")
        # The desktop card shares Codex's files but keeps saying it is for macOS on Apple silicon.
        find_one(self.card("Codex 桌面版"), "the desktop card's note", role=pyatspi.ROLE_LABEL,
                 name="仅适用于 Apple 芯片的 macOS", only_showing=False)
        self.camera.shoot("10-restored.png", self.window_rect())
        log("还原: Codex's .env is the user's byte for byte, config.toml gone, the card reads 未配置")

    def topic_list_is_dark(self):
        combo = find_one(self.frame, "the topic selector", role=pyatspi.ROLE_COMBO_BOX)
        click(combo)
        item = find_one(self.app, "the opened topic list", match=lambda item: item.name == "troubleshoot"
                        and item.getRole() in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM))
        x, y, w, h = extents(item)
        self.camera.shoot("07-topic-list.png", self.window_rect())
        # The item's background (left of its text) is dark and its text light on it.
        width, height, rgb = self.camera.pixels((x, y, w, h))
        colours = [tuple(rgb[i:i + 3]) for i in range(0, len(rgb), 3)]
        darkest, lightest = min(colours, key=lightness), max(colours, key=lightness)
        background = colours[(height // 2) * width + 2]
        if lightness(background) > 90 or lightness(lightest) < 170:
            raise Failure(f"the topic list is not dark with light text: background {background}, "
                          f"lightest {lightest}, darkest {darkest}")
        xdotool("key", "Escape")
        wait_for("the topic list closed", lambda: not fresh(combo).getState().contains(pyatspi.STATE_EXPANDED)
                 and find_all(self.frame, role=pyatspi.ROLE_COMBO_BOX, name="install"))
        log(f"the topic list opens dark ({background}) with light text")

    def ask_the_assistant(self):
        combo = find_one(self.frame, "the topic selector", role=pyatspi.ROLE_COMBO_BOX)
        cx, cy, cw, ch = extents(combo)
        # The question field is the text field on the selector's row.
        question = find_one(self.frame, "the question field", role=pyatspi.ROLE_TEXT,
                            match=lambda field: abs(extents(field)[1] - cy) < ch and extents(field)[0] > cx)
        click(question)
        wait_for("the caret in the question field", lambda: focused(fresh(question)))
        xdotool("type", "--delay", 40, QUESTION)
        wait_for("the question typed", lambda: text_of(fresh(question)) == QUESTION)
        click(find_one(self.frame, "the send button", role=pyatspi.ROLE_PUSH_BUTTON, name="发送"))
        chat = max(find_all(self.frame, role=pyatspi.ROLE_TEXT), key=lambda field: extents(field)[3])

        def answered():
            content = text_of(fresh(chat))
            asked = content.find("你：" + QUESTION)
            return asked >= 0 and "安装助手：在 " in content[asked:]
        wait_for("the assistant's answer in the conversation", answered)
        self.camera.shoot("08-assistant-answer.png", self.window_rect())
        log("the assistant answered")

    def preflight_report(self):
        click(find_one(self.frame, "the preflight button", role=pyatspi.ROLE_PUSH_BUTTON, name="预检"))
        dialog = find_one(self.app, "the preflight report window", name="预检报告",
                          match=lambda frame: frame.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME))
        report = find_one(dialog, "the report", role=pyatspi.ROLE_TEXT)
        wait_for("the report's lines", lambda: text_of(fresh(report)).startswith("系统：") and
                 "[PASS] 操作系统: Linux" in text_of(fresh(report)))
        time.sleep(0.5)
        self.camera.shoot("10-preflight-report.png", extents(fresh(dialog)))
        click(find_one(dialog, "the report's close button", role=pyatspi.ROLE_PUSH_BUTTON, name="关闭"))
        wait_for("the report closed", lambda: not find_all(self.app, name="预检报告", match=lambda frame:
                                                            frame.getRole() in (pyatspi.ROLE_DIALOG,
                                                                                pyatspi.ROLE_FRAME)))
        log("the preflight report opened, refreshed and closed")


def active_window():
    return subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()


def workarea():
    """The screen's available area (x, y, width, height) as the window manager announces it."""
    values = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True,
                            check=True).stdout.split("=")[1]
    return tuple(int(value) for value in values.split(",")[:4])


class ReturningUser(Run):
    """A user on a small screen who works with the keyboard, restarts the client and signs in again."""

    def __init__(self, args):
        super().__init__(args)
        self.keyring = None
        self.starts = 0

    def start_keyring(self):
        # The user's own secret store, unlocked as a desktop login does; its files stay in this run's home.
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        self.keyring = subprocess.run(
            ["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-keyring-password",
            env=env, capture_output=True, check=True)
        log("secret store unlocked")

    def start_client(self, with_address=True):
        env = dict(os.environ)
        env.update({"HOME": self.home, "PATH": self.bin + ":/usr/bin:/bin", "LANG": "C.UTF-8",
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config")})
        arguments = [self.args.client, "-platform", "xcb"]
        if with_address:
            arguments += ["--server", self.url]
        self.starts += 1
        self.client_stderr = os.path.join(self.work, f"client-{self.starts}.stderr")
        return subprocess.Popen(arguments, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(self.client_stderr, "wb"))

    def open_window(self, with_address=True):
        self.client = self.start_client(with_address)

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                if app is not None and app.name == "falvorn_client" and app.get_process_id() == self.client.pid:
                    return app
            return None
        self.app = wait_for("this start's window in the accessibility tree", application)
        self.frame = find_one(self.app, "the main window", role=pyatspi.ROLE_FRAME, name="Falvorn Client")
        self.window_id = wait_for("the X window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.client.pid), "--name", "^Falvorn Client$"],
            capture_output=True, text=True).stdout.split()[:1])[0]
        # The window manager gives a new window the focus by itself.
        wait_for("the new window active", lambda: active_window() == self.window_id)

    def fits_the_screen(self, label):
        """The window inside the available area, and every button of the page inside the window or
        brought into it with the mouse wheel (the card list has its own check)."""
        area = workarea()
        frame = self.window_rect()
        if not inside(frame, area):
            raise Failure(f"{label}: the window {frame} is not inside the available area {area}")
        scrolled = 0
        card_buttons = set()
        if find_all(self.frame, role=pyatspi.ROLE_LABEL, name="安装状态"):
            _, cards = self.card_list()
            card_buttons = {extents(button) for card in cards
                            for button in find_all(card, role=pyatspi.ROLE_PUSH_BUTTON, only_showing=False)}
        for button in find_all(self.frame, role=pyatspi.ROLE_PUSH_BUTTON):
            if extents(button) in card_buttons:
                continue
            if not inside(extents(button), frame):
                scrolled += 1
                self.scroll_page_to(button, frame, f"{label}: {button.name}")
        log(f"{label}: the window {frame} lies inside the available area {area}; "
            f"{scrolled} button(s) reached by scrolling the page")
        self.page_to_top()

    def tab_to(self, accessible, what, backwards=False):
        """Moves the focus with Tab (or Shift+Tab) until `accessible` has it."""
        for _ in range(150):
            if focused(fresh(accessible)):
                return
            xdotool("key", "shift+Tab" if backwards else "Tab")
            time.sleep(0.1)
        raise Failure(f"Tab never reached {what}")

    def keyboard_sign_in_remembering_the_code(self):
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        wait_for("the caret in the code field", lambda: focused(fresh(code)))
        xdotool("type", "--delay", 40, DEMO_CODE)
        wait_for("the code typed", lambda: text_of(fresh(code)) == DEMO_CODE)
        box = find_one(self.frame, "the remember box", role=pyatspi.ROLE_CHECK_BOX, name="记住激活码",
                       match=enabled)
        self.tab_to(box, "the remember box")
        xdotool("key", "space")
        wait_for("the box ticked", lambda: fresh(box).getState().contains(pyatspi.STATE_CHECKED))
        time.sleep(0.3)
        self.camera.shoot("s01-gate-focus-on-box.png", self.window_rect())
        self.tab_to(code, "the code field", backwards=True)
        xdotool("key", "Return")
        find_one(self.frame, "the dashboard", role=pyatspi.ROLE_LABEL, name="安装状态")
        # The focus starts on the first card that can be used here, never on 重新激活.
        check = find_one(self.frame, "Codex CLI's check button", role=pyatspi.ROLE_PUSH_BUTTON,
                         name="检查 Codex CLI", only_showing=False)
        wait_for("the focus on Codex CLI's check button", lambda: focused(fresh(check)))
        log("signed in with the keyboard alone, the code to be remembered; the focus is on the first card")

    def keyboard_question(self):
        combo = find_one(self.frame, "the topic selector", role=pyatspi.ROLE_COMBO_BOX)
        cx, cy, cw, ch = extents(combo)
        question = find_one(self.frame, "the question field", role=pyatspi.ROLE_TEXT,
                            match=lambda field: abs(extents(field)[1] - cy) < ch and extents(field)[0] > cx)
        self.tab_to(question, "the question field")
        xdotool("type", "--delay", 40, QUESTION)
        wait_for("the question typed", lambda: text_of(fresh(question)) == QUESTION)
        xdotool("key", "Return")
        chat = max(find_all(self.frame, role=pyatspi.ROLE_TEXT), key=lambda field: extents(field)[3])
        wait_for("the assistant's answer", lambda: "安装助手：在 " in text_of(fresh(chat)))
        send = find_one(self.frame, "the send button", role=pyatspi.ROLE_PUSH_BUTTON, name="发送")
        self.tab_to(send, "the send button")
        time.sleep(0.3)
        self.camera.shoot("s02-dashboard-1280x720-focus-on-send.png", self.window_rect())
        log("asked with the keyboard alone and got the answer")

    def second_start_brings_the_window_forward(self):
        first_window, first_client = self.window_id, self.client
        xdotool("windowminimize", "--sync", first_window)
        wait_for("the window minimised", lambda: active_window() != first_window)
        second = self.start_client()
        try:
            second.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            second.kill()
            raise Failure("the second start did not end")
        if second.returncode != 0:
            raise Failure(f"the second start exited with {second.returncode}")
        wait_for("the first window active again", lambda: active_window() == first_window)
        if first_client.poll() is not None:
            raise Failure("the first window went away")
        log("a second start brought the running window forward and exited 0")

    def refused_token_leads_back_to_the_gate(self):
        # The keyboard steps scrolled the page to the question field; the header's buttons sit at the top.
        self.page_to_top()
        click(find_one(self.frame, "the refresh button", role=pyatspi.ROLE_PUSH_BUTTON, name="刷新余量"))
        find_one(self.frame, "the refusal on the gate", role=pyatspi.ROLE_LABEL,
                 match=lambda label: (label.name or "").startswith("HTTP 401:"))
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        wait_for("the caret in the code field", lambda: focused(fresh(code)))
        time.sleep(0.3)
        self.camera.shoot("s03-gate-after-401.png", self.window_rect())
        # Signing in again with the keyboard.
        xdotool("key", "Return")
        find_one(self.frame, "the dashboard again", role=pyatspi.ROLE_LABEL, name="安装状态")
        log("a refused token led back to the gate; Enter signed in again")

    def restart_signs_in_by_itself(self):
        self.client.terminate()
        self.client.wait(timeout=WAIT_S)
        # No address on the command line: the remembered one is used, and the remembered code.
        self.open_window(with_address=False)
        server = find_one(self.frame, "the address field", role=pyatspi.ROLE_TEXT, name="服务地址",
                          only_showing=False)
        if text_of(server) != self.url:
            raise Failure(f"the address was not remembered: {text_of(server)!r}")
        find_one(self.frame, "the dashboard after the restart", role=pyatspi.ROLE_LABEL, name="安装状态")
        self.fits_the_screen("after the restart")
        self.camera.shoot("s04-restart-signed-in.png", self.window_rect())
        log("the restart remembered the address and signed in by itself")

    def sign_in_again_forgets_the_code(self):
        keyring = os.path.join(self.home, ".local", "share", "keyrings", "login.keyring")
        before = os.stat(keyring).st_mtime_ns
        again = find_one(self.frame, "the sign-in-again button", role=pyatspi.ROLE_PUSH_BUTTON, name="重新激活")

        def confirmation():
            found = find_all(self.app, name="重新激活", match=lambda window: window.getRole() in (
                pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME))
            return found[0] if found else None
        # It asks first; Space on the preselected answer keeps the user signed in.
        click(again)
        dialog = wait_for("the confirmation", confirmation)
        time.sleep(0.3)
        self.camera.shoot("s05a-sign-in-again-confirmation.png", extents(fresh(dialog)))
        xdotool("key", "space")
        wait_for("the confirmation closed", lambda: confirmation() is None)
        find_one(self.frame, "the dashboard, still signed in", role=pyatspi.ROLE_LABEL, name="安装状态")
        # Confirmed from the keyboard: Tab to its 重新激活 and Space.
        click(fresh(again))
        dialog = wait_for("the confirmation again", confirmation)
        yes = find_one(dialog, "the confirming button", role=pyatspi.ROLE_PUSH_BUTTON, name="重新激活")
        self.tab_to(yes, "the confirming button")
        xdotool("key", "space")
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        wait_for("the caret in the empty code field", lambda: focused(fresh(code)) and text_of(fresh(code)) == "")
        # The secret store forgets asynchronously: its file is rewritten once the code is gone.
        wait_for("the keyring rewritten", lambda: os.stat(keyring).st_mtime_ns != before)
        self.client.terminate()
        self.client.wait(timeout=WAIT_S)
        self.open_window(with_address=False)
        code = find_one(self.frame, "the code field", role=pyatspi.ROLE_TEXT, name="激活码")
        find_one(self.frame, "the remember box", role=pyatspi.ROLE_CHECK_BOX, name="记住激活码", match=enabled)
        if find_all(self.frame, role=pyatspi.ROLE_LABEL, name="安装状态"):
            raise Failure("the window signed in by itself after 重新激活")
        self.fits_the_screen("the gate after 重新激活")
        self.camera.shoot("s05-gate-1280x720.png", self.window_rect())
        log("重新激活 forgot the code: the next start waits on the gate")

    def stop(self):
        super().stop()


def small_screen_run(run):
    run.start_keyring()
    run.start_gateway()
    run.open_window()
    run.fits_the_screen("the gate")
    run.keyboard_sign_in_remembering_the_code()
    run.fits_the_screen("the dashboard")
    run.every_card_button_inside_the_list("1280x720")
    run.test_all_skips_the_desktop_card("s01b-test-all-1280x720.png")
    run.keyboard_question()
    run.second_start_brings_the_window_forward()
    run.refused_token_leads_back_to_the_gate()
    run.restart_signs_in_by_itself()
    run.sign_in_again_forgets_the_code()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--client", "--gateway", "--camera", "--scenario", "--out"):
        parser.add_argument(option, required=True)
    # The stand-in agents serve the full run only; the returning user's run configures none.
    parser.add_argument("--fakes")
    parser.add_argument("--small-screen", action="store_true")
    args = parser.parse_args()
    if not args.small_screen and args.fakes is None:
        parser.error("--fakes is required unless --small-screen is given")
    for program in ("xdotool", "xprop"):
        if shutil.which(program) is None:
            print(f"real_window_test: {program} is not installed (scripts/deps installs it)", file=sys.stderr)
            return 1
    run = ReturningUser(args) if args.small_screen else Run(args)
    try:
        if args.small_screen:
            small_screen_run(run)
            log(f"passed; screenshots in {args.out}")
            return 0
        run.start_gateway()
        run.start_client()
        run.find_window()
        run.sign_in_after_one_failure()
        run.cards_at_every_size()
        run.desktop_card_off_macos()
        run.disabled_buttons_look_disabled()
        run.configure_hermes()
        run.codex_cli_configure_and_open()
        run.test_buttons()
        run.test_all_skips_the_desktop_card("06b-test-all.png", answering=("Hermes", "Codex CLI"))
        run.topic_list_is_dark()
        run.ask_the_assistant()
        run.second_sign_in_rewrites_tokens()
        run.restore_codex_cli()
        run.claude_code_first_open()
        run.preflight_report()
        log(f"passed; screenshots in {args.out}")
        return 0
    except Failure as failure:
        print(f"[e2e] FAILED: {failure}", file=sys.stderr)
        try:
            print(f"[e2e] screenshot of the failure: {run.camera.shoot('failure.png')}", file=sys.stderr)
        except Exception:
            pass
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        run.stop()


if __name__ == "__main__":
    sys.exit(main())
