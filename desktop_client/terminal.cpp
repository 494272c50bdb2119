#include "desktop_client/terminal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "desktop_client/gateway.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;

namespace {

std::string applescript_escape(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string random_suffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string suffix;
    for (int k = 0; k < 12; ++k) {
        suffix += "0123456789abcdef"[digit(device)];
    }
    return suffix;
}

/// The exit status of a started program, filled in by a thread that waits for it (and so reaps it).
struct ExitWatch {
    std::atomic<bool> ended{false};
    std::atomic<int> status{0};
};

std::shared_ptr<ExitWatch> watch_exit(long pid) {
    auto watch = std::make_shared<ExitWatch>();
    std::thread([pid, watch] {
        try {
            watch->status = platform::wait_for_exit(pid);
        } catch (const platform::ProcessError&) {
            watch->status = -1;
        }
        watch->ended = true;
    }).detach();
    return watch;
}

}  // namespace

std::string sh_quote(std::string_view value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string terminal_script(const TerminalJob& job, const fs::path& script_path,
                            const fs::path& started_signal) {
    std::string command;
    for (const std::string& word : job.argv) {
        command += (command.empty() ? "" : " ") + sh_quote(word);
    }
    std::string script = "rm -f " + sh_quote(script_path.string()) + "\n";
    script += ": >" + sh_quote(started_signal.string()) + "\n";
    // Ctrl+C belongs to the agent (a caught signal is reset to its default in children), but the script
    // must survive it, or the terminal closes with the agent. A handler, not an ignored signal: an
    // ignored SIGINT would be inherited and the agent could no longer be interrupted.
    script += "trap : INT\n";
    for (const auto& [name, value] : job.exports) {
        script += "export " + name + "=" + sh_quote(value) + "\n";
    }
    script += "if cd " + sh_quote(job.project_dir.string()) + "; then\n";
    if (job.env_file) {
        if (!job.unset.empty()) {
            script += "    unset";
            for (const std::string& name : job.unset) {
                script += " " + sh_quote(name);
            }
            script += "\n";
        }
        script += "    . " + sh_quote(job.env_file->string()) + "\n";
    }
    script += "    " + command + "\n";
    // $? is read before printf runs, so it is the agent's own status.
    script +=
        "    printf '\\n%s 已退出（状态 %s），终端保持打开。\\n' " + sh_quote(job.display_name) + " \"$?\"\n";
    script += "fi\n";
    // The user's shell gets nothing of ours to parse, so its quoting rules do not matter here.
    script += "exec \"${SHELL:-/bin/sh}\" -i\n";
    return script;
}

std::optional<std::vector<std::string>> linux_terminal_argv(const std::vector<std::string>& inner,
                                                            const std::optional<std::string>& terminal_env,
                                                            const std::optional<std::string>& search_path) {
    // How each emulator takes a command to run: most after "-e", some after "--" or "-x", some as is.
    static const std::map<std::string, std::vector<std::string>> COMMAND_FLAGS = {
        {"gnome-terminal", {"--"}},
        {"xfce4-terminal", {"-x"}},
        {"mate-terminal", {"-x"}},
        {"kitty", {}},
        {"foot", {}},
    };
    // The desktop's own choice first; then emulators that fall back to a CJK font by themselves. The
    // xterm family draws every character it has no glyph for as "?", so it comes last, in UTF-8 mode, with
    // the usual monospace font for narrow characters and Noto Sans Mono CJK (which the package
    // recommends) for wide ones: one CJK face for both would make every cell wide.
    static const std::vector<std::string> COMMON = {
        "x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal",
        "alacritty",           "kitty",          "foot",    "xterm"};
    static const std::vector<std::string> XTERM_FAMILY = {"xterm", "uxterm", "lxterm", "koi8rxterm"};
    static const std::vector<std::string> XTERM_CJK_FLAGS = {
        "-u8", "-fa", "Monospace", "-fd", "Noto Sans Mono CJK SC", "-fs", "11"};

    std::vector<std::string> candidates;
    if (terminal_env && !terminal_env->empty()) {
        candidates.push_back(*terminal_env);
    }
    candidates.insert(candidates.end(), COMMON.begin(), COMMON.end());
    std::optional<std::vector<std::string>> xterm_fallback;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const std::string& candidate = candidates[index];
        const std::optional<std::string> found = platform::find_executable(candidate, search_path);
        if (!found) {
            continue;
        }
        // x-terminal-emulator is a link chosen by the system; what it leads to decides how it draws.
        std::error_code error;
        const fs::path target = fs::canonical(*found, error);
        const std::string family = (error ? fs::path(*found) : target).filename().string();
        const bool is_xterm =
            std::find(XTERM_FAMILY.begin(), XTERM_FAMILY.end(), family) != XTERM_FAMILY.end();
        const auto flags = COMMAND_FLAGS.find(fs::path(candidate).filename().string());
        std::vector<std::string> argv = {*found};
        if (is_xterm) {
            argv.insert(argv.end(), XTERM_CJK_FLAGS.begin(), XTERM_CJK_FLAGS.end());
        }
        if (flags == COMMAND_FLAGS.end()) {
            argv.emplace_back("-e");
        } else {
            argv.insert(argv.end(), flags->second.begin(), flags->second.end());
        }
        argv.insert(argv.end(), inner.begin(), inner.end());
        const bool named_by_user = index == 0 && terminal_env && !terminal_env->empty();
        if (!is_xterm || named_by_user) {
            return argv;
        }
        if (!xterm_fallback) {
            xterm_fallback = std::move(argv);
        }
    }
    return xterm_fallback;
}

TerminalStart open_in_terminal(const TerminalJob& job, const fs::path& run_dir,
                               std::chrono::milliseconds start_timeout) {
    std::error_code error;
    if (!fs::is_directory(job.project_dir, error)) {
        throw DesktopClientError("项目文件夹不存在：" + job.project_dir.string());
    }
    const std::string system = platform::system_facts().system;
    const std::string name =
        (job.argv.empty() ? std::string("agent") : fs::path(job.argv[0]).filename().string()) + "-" +
        random_suffix();
    const fs::path script_path = run_dir / (name + ".sh");
    const fs::path started_signal = run_dir / (name + ".started");
    const std::vector<std::string> inner = {"/bin/sh", script_path.string()};

    std::vector<std::string> argv;
    std::vector<std::string> shown;
    if (system == "Darwin") {
        const std::string shell_command = "/bin/sh " + sh_quote(script_path.string());
        argv = {"osascript", "-e",
                "tell application \"Terminal\" to do script \"" + applescript_escape(shell_command) + "\""};
        shown = {"Terminal", shell_command};
    } else {
        const platform::Environment env = platform::current_environment();
        const auto terminal = env.find("TERMINAL");
        const std::optional<std::vector<std::string>> found = linux_terminal_argv(
            inner, terminal == env.end() ? std::nullopt : std::optional(terminal->second));
        if (!found) {
            throw DesktopClientError("未找到终端程序，请安装终端或设置 TERMINAL 环境变量");
        }
        argv = *found;
        shown = argv;
    }

    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    platform::atomic_write_file(script_path, terminal_script(job, script_path, started_signal));

    const long pid = platform::spawn_detached({.argv = argv, .env = {}, .cwd = {}});
    const std::shared_ptr<ExitWatch> watch = watch_exit(pid);
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    // Some emulators hand the window to a server and end at once with status 0, so only a failing
    // status ends the wait early; the script's own signal is what counts.
    while (!platform::path_exists(started_signal)) {
        if (watch->ended && watch->status != 0) {
            fs::remove(script_path, error);
            throw DesktopClientError("终端未能启动（" + fs::path(argv[0]).filename().string() + " 退出状态 " +
                                     std::to_string(watch->status.load()) + "）");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            fs::remove(script_path, error);
            throw DesktopClientError("终端没有在 " + std::to_string(start_timeout.count() / 1000) +
                                     " 秒内启动，请检查终端程序");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove(started_signal, error);
    return TerminalStart{pid, shown};
}

}  // namespace falvorn::desktop_client
