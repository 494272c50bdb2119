#include "client/redaction.h"

#include <algorithm>

#include "platform/text.h"

namespace falvorn::client {

namespace {

// A secret value as shown: its first 12 code points followed by "..."; an empty value stays empty.
std::string _redact_value(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    return platform::prefix_code_points(value, 12) + "...";
}

}  // namespace

std::string token_prefix(std::string_view token) {
    return platform::prefix_code_points(token, 12);
}

bool is_launcher_secret_key(std::string_view key) {
    return std::find(TOKEN_KEYS.begin(), TOKEN_KEYS.end(), key) != TOKEN_KEYS.end() ||
           key.ends_with("_API_KEY") || key == "AUTHORIZATION";
}

bool is_profile_secret_key(std::string_view key) {
    const auto is_secret = [](std::string_view name) {
        const auto ends_with = [name](std::string_view suffix) {
            return name.size() >= suffix.size() &&
                   platform::equals_ignore_case_ascii(name.substr(name.size() - suffix.size()), suffix);
        };
        return ends_with("_API_KEY") || ends_with("_TOKEN") ||
               platform::equals_ignore_case_ascii(name, "AUTHORIZATION");
    };
    // Environment keys are nearly always ASCII, where upper-casing is plain A-Z mapping and an ASCII
    // comparison without case does; other keys take the full Unicode upper-casing first.
    const bool ascii =
        std::all_of(key.begin(), key.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    return ascii ? is_secret(key) : is_secret(platform::to_upper(key));
}

EnvMap redact_env_with(const EnvMap& env, bool (*is_secret)(std::string_view)) {
    EnvMap redacted;
    for (const auto& [key, value] : env) {
        redacted.emplace(key, is_secret(key) ? _redact_value(value) : value);
    }
    return redacted;
}

}  // namespace falvorn::client
