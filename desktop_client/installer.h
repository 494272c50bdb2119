#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {

/// Progress of an installation: a message for the user and a whole-number percent in 0..100.
using ProgressCallback = std::function<void(const std::string& message, int percent)>;

/// Cap on the declared length and on the bytes received of a downloaded image (1 GiB).
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 1073741824;

/// The only hosts an image may come from (lower case): the vendor's static-download host and the
/// operator's download host, fixed when the client is built.
extern const std::set<std::string> TRUSTED_DOWNLOAD_HOSTS;

/// What the client accepts for one tool, whatever the catalog says.
struct TrustedIdentity {
    std::string installer_kind;
    std::string bundle_id;
    std::string team_id;
    std::set<std::string> app_names;  ///< ordered by character code: the order _find_app tries them in
};

/// tool id -> policy entry; exactly one entry, "codex_desktop".
extern const std::map<std::string, TrustedIdentity> TRUSTED_TOOL_IDENTITIES;

/// The installer's error; its message is Chinese text meant for the user.
class InstallerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A finished installation.
struct InstallResult {
    std::string tool_id;
    std::string app_path;    ///< absolute path of the installed bundle
    std::string source_url;  ///< the catalog's URL as accepted (before any redirect)
    std::string sha256;      ///< 64 lower-case hexadecimal digits of the downloaded image
    std::string mode;        ///< "created" or "updated"

    /// {"tool_id", "app_path", "source_url", "sha256", "mode"} in that order.
    platform::Json to_dict() const;
};

/// What the product never changes but tests need to: where HTTPS goes and how long things may take.
struct InstallerOptions {
    platform::HttpOptions http;                              ///< CA bundle and resolve entries (tests only)
    std::chrono::milliseconds download_step_timeout{60000};  ///< connect, handshake, each read
    std::chrono::milliseconds command_timeout{120000};       ///< hdiutil attach, codesign, spctl, lipo
    std::chrono::milliseconds copy_timeout{300000};          ///< ditto
    std::chrono::milliseconds detach_timeout{30000};         ///< hdiutil detach
};

/// What the installer reads of a tool catalog entry, read once from it. Texts are the members' texts
/// ("" when absent or null; a value of another type as its compact JSON text).
struct InstallSource {
    std::string tool_id;
    bool available = false;  ///< "available" is present and not false-like (false, 0, "", [], {})
    std::string reason;
    std::string kind;  ///< "installer"."kind"; the installer fields are "" unless "installer" is an object
    std::string url;   ///< "installer"."url"
    std::string bundle_id;  ///< "installer"."bundle_id"
    std::string team_id;    ///< "installer"."team_id"
};

/// The install source of one catalog entry; an entry that is not an object reads as an empty source.
InstallSource read_install_source(const platform::Json& tool);

/// Checks the catalog entry against the built-in trust policy, downloads the disk image into
/// {home}/.falvorn/cache/downloads, verifies and installs the application into {home}/Applications.
/// Blocks for the whole run; throws InstallerError with a user-facing message. `home` defaults to the
/// current user's home.
InstallResult install_tool(const InstallSource& tool, const ProgressCallback& progress = {},
                           const std::optional<std::string>& home = std::nullopt,
                           const InstallerOptions& options = {});
/// The same for the catalog entry as received.
InstallResult install_tool(const platform::Json& tool, const ProgressCallback& progress = {},
                           const std::optional<std::string>& home = std::nullopt,
                           const InstallerOptions& options = {});

/// Puts back, in {home}/Applications, an application that an interrupted installation left under its
/// backup name, unless an installation is at work; for the window's start. Returns the paths put back;
/// never throws.
std::vector<std::filesystem::path> recover_interrupted_installation(
    const std::optional<std::string>& home = std::nullopt) noexcept;

/// An installer image on disk and the SHA-256 of its bytes.
struct DownloadedImage {
    std::filesystem::path path;
    std::string sha256;
};

/// Downloads the image at `url`, which must be an https address on a trusted host (so must every
/// redirect), into a fresh "codex-*.dmg" file under `cache_dir`, hashing it on the way. Throws
/// InstallerError with a user-facing message; a failed download leaves no file behind.
DownloadedImage download_installer_image(const std::string& url, const std::filesystem::path& cache_dir,
                                         const ProgressCallback& progress = {},
                                         const InstallerOptions& options = {});

namespace detail {

/// Reports one progress step; the percent is clamped to 0..100. No callback: nothing happens.
void report_progress(const ProgressCallback& callback, const std::string& message, long long percent);

/// Returns `value` unchanged when it is an https URL on a trusted host without user information or
/// fragment; throws InstallerError otherwise.
std::string _trusted_url(const std::string& value);

/// Streams the image at `url` into a fresh "codex-*.dmg.part" file under `cache_dir`, renamed to
/// "codex-*.dmg" once complete.
DownloadedImage _download(const std::string& url, const std::filesystem::path& cache_dir,
                          const ProgressCallback& progress, const InstallerOptions& options = {});

}  // namespace detail

}  // namespace falvorn::desktop_client
