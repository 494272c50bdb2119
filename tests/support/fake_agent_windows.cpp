// Stand-in for a command-line agent on Windows, where the shell-script stand-ins beside this file cannot
// run. Built as codex.exe and openclaw.exe; it behaves as the script of the name it is started under.
//   codex.exe     FAKE_CODEX_REPORT  file that receives (written whole, then renamed into place) "cwd=<dir>",
//                                    "HOME=<value>", "USERPROFILE=<value>", "OPENAI_MODEL=<value>",
//                                    "TAVRIN_API_KEY=<value>", then one "arg=<argument>" line per argument
//                 FAKE_CODEX_EXIT    exit status to end with (default 0)
//                 FAKE_CODEX_SIGNAL  TERM or KILL: ends as a program ended from outside does there, with
//                                    the status -15 or -9 (what the client reports for a kill)
//   openclaw.exe  `config validate --json` prints FAKE_OPENCLAW_VERDICT (an accepting verdict when unset)
//                 and exits with FAKE_OPENCLAW_STATUS; FAKE_OPENCLAW_SEEN receives the config and state
//                 paths it was given and whether FALVORN_API_KEY was in its environment.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"

namespace {

using falvorn::platform::detail::from_wide;
using falvorn::platform::detail::to_wide;

std::optional<std::string> variable(const char* name) {
    const std::wstring wide = to_wide(name);
    const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return from_wide(value);
}

std::string value_of(const char* name) {
    return variable(name).value_or("");
}

// Written whole under another name, then renamed, so that a test waiting for the file never reads half.
void write_whole(const std::string& path, const std::string& content) {
    const std::filesystem::path target = std::filesystem::path(to_wide(path));
    std::filesystem::path partial = target;
    partial += L".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(partial, target);
}

int as_codex(const std::vector<std::string>& args) {
    if (const auto report = variable("FAKE_CODEX_REPORT")) {
        std::string text = "cwd=" + from_wide(std::filesystem::current_path().native()) + "\n";
        for (const char* name : {"HOME", "USERPROFILE", "OPENAI_MODEL", "TAVRIN_API_KEY"}) {
            text += std::string(name) + "=" + value_of(name) + "\n";
        }
        for (const std::string& arg : args) {
            text += "arg=" + arg + "\n";
        }
        write_whole(*report, text);
    }
    if (!args.empty() && args.front() == "--version") {
        std::fputs("codex-cli 0.0.0 (fake)\n", stdout);
    }
    std::fflush(stdout);
    const std::string signal = value_of("FAKE_CODEX_SIGNAL");
    if (signal == "TERM" || signal == "KILL") {
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(signal == "TERM" ? -15 : -9));
    }
    return std::atoi(value_of("FAKE_CODEX_EXIT").c_str());
}

int as_openclaw(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "config" || args[1] != "validate") {
        return 0;
    }
    if (const auto seen = variable("FAKE_OPENCLAW_SEEN")) {
        write_whole(*seen, value_of("OPENCLAW_CONFIG_PATH") + "\n" + value_of("OPENCLAW_STATE_DIR") + "\n" +
                               (value_of("FALVORN_API_KEY").empty() ? "" : "token in env") + "\n");
    }
    const std::string verdict =
        variable("FAKE_OPENCLAW_VERDICT").value_or(R"({"valid": true, "warnings": []})");
    std::fputs((verdict + "\n").c_str(), stdout);
    std::fflush(stdout);
    return std::atoi(value_of("FAKE_OPENCLAW_STATUS").c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(from_wide(argv[i]));
    }
    // The program's own file, not argv[0], which holds whatever name the caller chose.
    std::wstring own(MAX_PATH, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::wstring name = std::filesystem::path(own).stem().native();
    return name == L"openclaw" ? as_openclaw(args) : as_codex(args);
}
