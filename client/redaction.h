#pragma once

#include <array>
#include <string>
#include <string_view>

#include "client/env_map.h"

// How secrets are shown when a value leaves the process (previews, state files, tool output): the
// first 12 code points and "...". Two rules decide which keys are secret: the launcher's and the
// profiles'.
namespace falvorn::client {

/// Keys the launcher redaction rule always counts as secret.
inline constexpr std::array<std::string_view, 3> TOKEN_KEYS = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                                                               "TAVRIN_API_KEY"};

/// The first 12 code points of a token (the whole token when shorter).
std::string token_prefix(std::string_view token);

/// Launcher rule: one of TOKEN_KEYS, ends with "_API_KEY", or exactly "AUTHORIZATION" (case kept).
bool is_launcher_secret_key(std::string_view key);

/// Profile rule: after upper-casing, ends with "_API_KEY" or "_TOKEN", or equals "AUTHORIZATION".
bool is_profile_secret_key(std::string_view key);

/// A copy of `env` (keys sorted) with the values of secret keys redacted: the first 12 code points of
/// the value followed by "...", an empty value staying empty.
EnvMap redact_env_with(const EnvMap& env, bool (*is_secret)(std::string_view));

}  // namespace falvorn::client
