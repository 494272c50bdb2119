#include "client/redaction.h"

#include <algorithm>

#include "platform/text.h"

namespace falvorn::client::detail {

std::string _token_prefix(std::string_view token) {
    return platform::prefix_code_points(token, 12);
}

std::string _redact_value(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    return platform::prefix_code_points(value, 12) + "...";
}

bool _is_launcher_secret_key(std::string_view key) {
    return std::find(TOKEN_KEYS.begin(), TOKEN_KEYS.end(), key) != TOKEN_KEYS.end() ||
           key.ends_with("_API_KEY") || key == "AUTHORIZATION";
}

bool _is_profile_secret_key(std::string_view key) {
    // Environment keys are nearly always ASCII, where full Unicode upper-casing is plain A-Z mapping.
    bool ascii = true;
    for (char ch : key) {
        ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    }
    std::string upper;
    if (ascii) {
        upper.reserve(key.size());
        for (char ch : key) {
            upper += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        }
    } else {
        upper = platform::to_upper(key);
    }
    const std::string_view name = upper;
    return name.ends_with("_API_KEY") || name.ends_with("_TOKEN") || name == "AUTHORIZATION";
}

EnvMap _redact_env_with(const EnvMap& env, bool (*is_secret)(std::string_view)) {
    EnvMap redacted;
    for (const auto& [key, value] : env) {
        redacted.emplace(key, is_secret(key) ? _redact_value(value) : value);
    }
    return redacted;
}

}  // namespace falvorn::client::detail
