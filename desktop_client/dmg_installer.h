#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/installer.h"
#include "platform/files.h"

// Installation of a downloaded disk image: mount, find the application, verify it with the macOS
// tools, copy it transactionally into {home}/Applications. Only install_tool calls this.
namespace falvorn::desktop_client::detail {

/// Exit status and captured text of one command.
struct CommandResult {
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

/// Runs `command` (program first, found on PATH, no shell). Throws InstallerError when the program
/// cannot be started or overruns `timeout`, and on a non-zero exit unless `stderr_ok`.
CommandResult _run(const std::vector<std::string>& command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120), bool stderr_ok = false);

/// The first non-empty "mount-point" among "system-entities" of the mount command's property list.
std::string _mount_point(std::string_view payload);

/// The application bundle at the top level of the mounted image, under one of `allowed_names`.
std::filesystem::path _find_app(const std::filesystem::path& mount_point,
                                const std::set<std::string>& allowed_names);

/// Signature, signing identity and execution policy of the bundle.
void _verify_macos_app(const std::filesystem::path& app_path, const std::string& bundle_id,
                       const std::string& team_id,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

/// The bundle's main executable must contain the arm64 architecture.
void _verify_arm64(const std::filesystem::path& app_path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

/// Checks an installed bundle; fails by throwing.
using AppVerifier = std::function<void(const std::filesystem::path&)>;

struct CopyOutcome {
    std::filesystem::path installed_path;
    std::string mode;  ///< "created" or "updated"
};

/// Takes the installation lock of `home` ({home}/.falvorn/install.lock) for as long as the returned
/// handle lives. Throws InstallerError when another installation holds it.
platform::FileHandle lock_installation(const std::filesystem::path& home);

/// Undoes what an interrupted swap of {target_root}/{name} left: the previous application, found under
/// its backup name, takes its name again (a copy in its place never passed its check and goes), and the
/// staging directory goes. Returns true when an application was put back. File-system errors pass on.
bool recover_swap(const std::filesystem::path& target_root, const std::string& name);

/// Copies `source` to {target_root}/{name} through a staging directory, keeping the previous bundle
/// as a backup until the new one has passed `verifier`; on failure the previous bundle is restored.
CopyOutcome _copy_app_transactionally(const std::filesystem::path& source,
                                      const std::filesystem::path& target_root,
                                      const AppVerifier& verifier = {},
                                      std::chrono::milliseconds copy_timeout = std::chrono::seconds(300));

/// Mounts the image, verifies and installs its application, detaches the image in every case.
InstallResult _install_macos_dmg(const std::string& tool_id, const std::string& source_url,
                                 const std::filesystem::path& dmg_path, const std::string& digest,
                                 const TrustedIdentity& identity, const std::filesystem::path& home,
                                 const ProgressCallback& progress, const InstallerOptions& options = {});

}  // namespace falvorn::desktop_client::detail
