#include "desktop_client/dmg_installer.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "platform/json_text.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/text.h"

namespace falvorn::desktop_client::detail {

namespace {

// Does any line of `text` read exactly `line` (a trailing carriage return aside)?
bool _has_line(std::string_view text, std::string_view line) {
    const std::vector<std::string> lines = platform::split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool _lexists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void _remove_all_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The detach is best effort: its outcome never changes the installation's own result.
void _detach(const std::string& mount_point, std::chrono::milliseconds timeout) {
    try {
        platform::run_captured({"hdiutil", "detach", mount_point}, timeout);
    } catch (const std::exception&) {
    }
}

}  // namespace

CommandResult _run(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                   bool stderr_ok) {
    const std::string program = command.empty() ? std::string() : command.front();
    platform::CapturedRun run;
    try {
        run = platform::run_captured(command, timeout);
    } catch (const platform::ProcessError&) {
        throw InstallerError("安装命令执行失败：" + program);
    }
    if (run.timed_out) {
        throw InstallerError("安装命令执行失败：" + program);
    }
    if (run.exit_code != 0 && !stderr_ok) {
        const std::string& chosen = !run.stderr_text.empty() ? run.stderr_text : run.stdout_text;
        const std::string detail =
            platform::prefix_code_points(platform::trim(platform::sanitize_utf8(chosen)), 300);
        throw InstallerError(program + " 执行失败：" + detail);
    }
    return CommandResult{run.exit_code, std::move(run.stdout_text), std::move(run.stderr_text)};
}

std::string _mount_point(std::string_view payload) {
    platform::Json document;
    try {
        document = platform::parse_plist(payload);
    } catch (const platform::PlistError&) {
        throw InstallerError("无法解析 DMG 挂载结果");
    }
    if (document.is_object()) {
        const auto entities = document.find("system-entities");
        if (entities != document.end() && entities->is_array()) {
            for (const auto& entity : *entities) {
                if (!entity.is_object()) {
                    continue;
                }
                const auto mount = entity.find("mount-point");
                if (mount == entity.end() || mount->is_null()) {
                    continue;
                }
                std::string text = platform::value_text(*mount);
                if (!text.empty()) {
                    return text;
                }
            }
        }
    }
    throw InstallerError("DMG 中没有可用挂载点");
}

namespace {

const char* const MSG_APP_NOT_FOUND = "官方安装包中未找到预期的 Codex 应用";

// A link named like the application would be copied as a link to whatever it names, outside the
// image and outside the Applications folder: it is no application of the image.
std::filesystem::path _not_a_link(const std::filesystem::path& app) {
    std::error_code error;
    if (std::filesystem::is_symlink(app, error)) {
        throw InstallerError(MSG_APP_NOT_FOUND);
    }
    return app;
}

}  // namespace

std::filesystem::path _find_app(const std::filesystem::path& mount_point,
                                const std::set<std::string>& allowed_names) {
    // std::set orders by character code, so "ChatGPT.app" is tried before "Codex.app".
    for (const auto& name : allowed_names) {
        std::error_code error;
        if (std::filesystem::is_directory(mount_point / name, error)) {
            return _not_a_link(mount_point / name);
        }
    }
    std::vector<std::string> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(mount_point, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(it->path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
        if (name.ends_with(".app") && allowed_names.contains(name)) {
            return _not_a_link(mount_point / name);
        }
    }
    throw InstallerError(MSG_APP_NOT_FOUND);
}

void _verify_macos_app(const std::filesystem::path& app_path, const std::string& bundle_id,
                       const std::string& team_id, std::chrono::milliseconds timeout) {
    const std::string app = app_path.string();
    _run({"codesign", "--verify", "--deep", "--strict", "--verbose=2", app}, timeout);
    const CommandResult details = _run({"codesign", "-dv", "--verbose=4", app}, timeout, true);
    // Whole lines, not substrings: a signing identifier may itself contain "TeamIdentifier=...".
    if (!_has_line(details.stderr_text, "Identifier=" + bundle_id) ||
        !_has_line(details.stderr_text, "TeamIdentifier=" + team_id)) {
        throw InstallerError("Codex 签名身份验证失败");
    }
    _run({"spctl", "--assess", "--type", "execute", "--verbose=2", app}, timeout);
}

void _verify_arm64(const std::filesystem::path& app_path, std::chrono::milliseconds timeout) {
    std::string executable;
    try {
        const platform::Json info =
            platform::read_plist_file((app_path / "Contents" / "Info.plist").string());
        if (info.is_object() && info.contains("CFBundleExecutable") &&
            !info["CFBundleExecutable"].is_null()) {
            executable = platform::value_text(info["CFBundleExecutable"]);
        }
    } catch (const platform::PlistError&) {
    }
    // The name must stay a file inside Contents/MacOS.
    if (executable.empty() || executable == "." || executable == ".." ||
        executable.find('/') != std::string::npos) {
        throw InstallerError("无法读取 Codex 应用架构信息");
    }
    const CommandResult archs =
        _run({"lipo", "-archs", (app_path / "Contents" / "MacOS" / executable).string()}, timeout);
    std::istringstream words(archs.stdout_text);
    std::string word;
    while (words >> word) {
        if (word == "arm64") {
            return;
        }
    }
    throw InstallerError("下载的 Codex 应用不包含 Apple Silicon 架构");
}

platform::FileHandle lock_installation(const std::filesystem::path& home) {
    const std::filesystem::path lock = client::paths::install_lock_path(home);
    std::filesystem::create_directories(lock.parent_path());
    platform::FileHandle held = platform::try_lock_file(lock);
    if (!held) {
        // Failing at once beats waiting: the other installation may still have a whole download ahead.
        throw InstallerError("另一个 Codex 安装正在进行，请等它结束后再试");
    }
    return held;
}

bool recover_swap(const std::filesystem::path& target_root, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path target = target_root / name;
    const fs::path staging = target_root / ("." + name + ".installing");
    const fs::path backup = target_root / ("." + name + ".backup");
    // The staging name only ever holds a copy on its way in or out: a leftover is never needed.
    fs::remove_all(staging);
    if (!_lexists(backup)) {
        return false;
    }
    // A backup is deleted only after the new copy passed its check; while it is there, a copy under the
    // name has not, and steps aside (into the staging name, so that a cut-short deletion is swept later).
    if (_lexists(target)) {
        fs::rename(target, staging);
    }
    fs::rename(backup, target);
    fs::remove_all(staging);
    return true;
}

CopyOutcome _copy_app_transactionally(const std::filesystem::path& source,
                                      const std::filesystem::path& target_root, const AppVerifier& verifier,
                                      std::chrono::milliseconds copy_timeout) {
    namespace fs = std::filesystem;
    fs::create_directories(target_root);
    const std::string name = source.filename().string();
    const fs::path target = target_root / name;
    const fs::path staging = target_root / ("." + name + ".installing");
    const fs::path backup = target_root / ("." + name + ".backup");

    // A run that ended during its swap left the previous application as the backup: it is put back,
    // never deleted.
    recover_swap(target_root, name);

    _run({"ditto", source.string(), staging.string()}, copy_timeout);

    const bool had_previous = _lexists(target);
    const std::string mode = had_previous ? "updated" : "created";

    bool new_in_place = false;
    try {
        if (had_previous) {
            fs::rename(target, backup);
        }
        fs::rename(staging, target);
        new_in_place = true;
        std::error_code error;
        if (fs::symlink_status(target, error).type() != fs::file_type::directory) {
            throw InstallerError(MSG_APP_NOT_FOUND);
        }
        if (verifier) {
            verifier(target);
        }
    } catch (...) {
        if (new_in_place) {
            // Out of the name first, in one step: a deletion cut short must not leave half an
            // application under the name while the previous one waits as the backup.
            std::error_code moved;
            fs::rename(target, staging, moved);
            _remove_all_quietly(moved ? target : staging);
        }
        const std::exception_ptr failure = std::current_exception();
        if (_lexists(backup)) {
            fs::rename(backup, target);
        }
        _remove_all_quietly(staging);
        std::rethrow_exception(failure);
    }
    // Out of the backup name in one step first: a deletion cut short must leave nothing that the next
    // run would take for a previous application to put back.
    std::error_code moved;
    fs::rename(backup, staging, moved);
    _remove_all_quietly(moved ? backup : staging);
    return CopyOutcome{target, mode};
}

InstallResult _install_macos_dmg(const std::string& tool_id, const std::string& source_url,
                                 const std::filesystem::path& dmg_path, const std::string& digest,
                                 const TrustedIdentity& identity, const std::filesystem::path& home,
                                 const ProgressCallback& progress, const InstallerOptions& options) {
    report_progress(progress, "正在挂载安装包", 74);
    const CommandResult attached =
        _run({"hdiutil", "attach", "-nobrowse", "-readonly", "-plist", dmg_path.string()},
             options.command_timeout);
    const std::string mount_point = _mount_point(attached.stdout_text);

    try {
        const std::filesystem::path app = _find_app(mount_point, identity.app_names);
        report_progress(progress, "正在验证 OpenAI 签名与 Apple 公证", 80);
        _verify_macos_app(app, identity.bundle_id, identity.team_id, options.command_timeout);
        _verify_arm64(app, options.command_timeout);

        report_progress(progress, "正在安装到当前用户的应用目录", 88);
        const AppVerifier verify_installed = [&](const std::filesystem::path& installed) {
            _verify_macos_app(installed, identity.bundle_id, identity.team_id, options.command_timeout);
            _verify_arm64(installed, options.command_timeout);
        };
        const CopyOutcome outcome =
            _copy_app_transactionally(app, home / "Applications", verify_installed, options.copy_timeout);
        report_progress(progress, "Codex 安装完成", 94);

        InstallResult result{tool_id, outcome.installed_path.string(), source_url, digest, outcome.mode};
        _detach(mount_point, options.detach_timeout);
        return result;
    } catch (...) {
        _detach(mount_point, options.detach_timeout);
        throw;
    }
}

}  // namespace falvorn::desktop_client::detail
