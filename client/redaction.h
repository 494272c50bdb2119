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

namespace detail {

/// The first 12 code points of a token (the whole token when shorter).
std::string _token_prefix(std::string_view token);

/// A secret value as shown: its first 12 code points followed by "..."; an empty value stays empty.
std::string _redact_value(std::string_view value);

/// Launcher rule: one of TOKEN_KEYS, ends with "_API_KEY", or exactly "AUTHORIZATION" (case kept).
bool _is_launcher_secret_key(std::string_view key);

/// Profile rule: after upper-casing, ends with "_API_KEY" or "_TOKEN", or equals "AUTHORIZATION".
bool _is_profile_secret_key(std::string_view key);

/// A copy of `env` (keys sorted) with the values of secret keys redacted.
EnvMap _redact_env_with(const EnvMap& env, bool (*is_secret)(std::string_view));

}  // namespace detail
}  // namespace falvorn::client
