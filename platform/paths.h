#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace falvorn::platform {

/// The current user's home directory ($HOME, else the password database).
std::filesystem::path user_home();

/// Expands a leading "~" or "~/" to the user's home and "~name" or "~name/" to the home of the user
/// "name" (unchanged when there is no such user), as a shell does; other text is returned unchanged.
std::filesystem::path expand_user(const std::string& path);

/// The home directory an operation works in: `home` when given and not empty, else the user's home;
/// "~" expanded, made absolute against the current directory, symbolic links resolved while parts
/// that do not exist stay as written.
std::filesystem::path resolve_home(const std::optional<std::string>& home = std::nullopt);

/// Absolute form with symbolic links resolved where the parts exist (non-strict).
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace falvorn::platform
