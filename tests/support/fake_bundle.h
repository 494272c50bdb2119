#pragma once

// Application bundles that the fake macOS tools (tests/support/fakes) understand, and a scope that
// puts those tools first on PATH. Used by the installer, crash and window tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace falvorn::test {

/// Scripted outputs of the fake hdiutil and other installer fixtures.
inline const std::filesystem::path INSTALLER_FIXTURES =
    std::filesystem::path(FALVORN_TESTS_DIR) / "desktop_client" / "fixtures" / "installer";

/// What the fake codesign, spctl and lipo report about a bundle.
struct FakeBundle {
    std::string identifier = "com.openai.codex";
    std::string team = "2DC432GLL2";
    std::string archs = "x86_64 arm64";
    std::string executable = "Codex";
    std::string version = "1.0";  ///< recorded in Info.plist, to tell copies apart
    bool is_signed = true;
    bool tampered = false;
    bool notarized = true;
    std::optional<std::string>
        identity_text{};                      ///< raw "codesign -dv" identity lines instead of the two fields
    std::optional<std::string> info_plist{};  ///< raw Info.plist instead of the generated one
};

/// Writes `bundle` as the application at `app` (".../Name.app").
void write_fake_bundle(const std::filesystem::path& app, const FakeBundle& bundle);

/// The image file that the fake hdiutil "mounts" as `mount_dir`.
std::string fake_image_text(const std::filesystem::path& mount_dir);

/// Puts the fake macOS tools first on PATH and records their calls in a log file.
class ScopedFakeTools {
public:
    explicit ScopedFakeTools(const std::filesystem::path& log_path);

    /// One line per call: "{tool} {arguments}".
    std::vector<std::string> calls() const;

    /// Calls whose line starts with `prefix`.
    std::vector<std::string> calls_starting(const std::string& prefix) const;

private:
    std::filesystem::path log_path_;
    ScopedEnv path_;
    ScopedEnv log_;
};

}  // namespace falvorn::test
