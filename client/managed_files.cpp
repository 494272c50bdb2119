#include "client/managed_files.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "client/codex_launcher.h"
#include "platform/files.h"
#include "platform/text.h"

namespace falvorn::client {

namespace fs = std::filesystem;

std::string read_file_bytes(const fs::path& path) {
    return platform::read_file_bytes(path);
}

namespace {

// The date and time fields that strftime reads for the stamps below, from the calendar of <chrono>
// (gmtime_r is not on every system).
std::tm utc_parts(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(day);
    const long long of_day = (seconds - day).count();
    std::tm parts{};
    parts.tm_year = static_cast<int>(date.year()) - 1900;
    parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    parts.tm_hour = static_cast<int>(of_day / 3600);
    parts.tm_min = static_cast<int>(of_day / 60 % 60);
    parts.tm_sec = static_cast<int>(of_day % 60);
    return parts;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string read_utf8_file(const fs::path& path) {
    std::string bytes = read_file_bytes(path);
    if (!platform::is_valid_utf8(bytes)) {
        throw TextDecodeError(path.string() + ": not valid UTF-8");
    }
    return bytes;
}

std::string read_utf8_file_lenient(const fs::path& path) {
    return platform::sanitize_utf8(read_file_bytes(path));
}

namespace detail {

bool _is_managed(std::string_view text) {
    return text.find(MANAGED_MARKER) != std::string_view::npos;
}

void _atomic_write(const fs::path& path, std::string_view content) {
    platform::atomic_write_file(path, content, 0600);
}

bool _write_new_file(const fs::path& path, std::string_view content, unsigned mode) {
    return platform::create_new_file(path, content, mode);
}

void _set_owner_only(const fs::path& path) {
    platform::set_owner_only(path);
}

std::string _timestamp() {
    return _timestamp(std::chrono::system_clock::now());
}

std::string _timestamp(std::chrono::system_clock::time_point when) {
    std::tm parts = utc_parts(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::string _iso_utc_now() {
    return _iso_utc(std::chrono::system_clock::now());
}

std::string _iso_utc(std::chrono::system_clock::time_point when) {
    std::tm parts = utc_parts(when);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string result = text;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      when - std::chrono::floor<std::chrono::seconds>(when))
                      .count();
    if (micros != 0) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        result += fraction;
    }
    return result + "Z";
}

std::string _toml_escape(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\b':
                escaped += "\\b";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\f':
                escaped += "\\f";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default: {
                auto byte = static_cast<unsigned char>(c);
                // A raw control character makes the whole configuration unreadable for TOML.
                if (byte < 0x20 || byte == 0x7f) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04X", byte);
                    escaped += code;
                } else {
                    escaped += c;
                }
            }
        }
    }
    return escaped;
}

std::string _shell_escape(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string _export_line(std::string_view key, std::string_view value) {
    std::string line = "export ";
    line += key;
    line += "=\"";
    line += _shell_escape(value);
    line += "\"\n";
    return line;
}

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
    for (std::string_view token_key : TOKEN_KEYS) {
        if (key == token_key) {
            return true;
        }
    }
    return ends_with(key, "_API_KEY") || key == "AUTHORIZATION";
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
    return ends_with(upper, "_API_KEY") || ends_with(upper, "_TOKEN") || upper == "AUTHORIZATION";
}

EnvMap _redact_env_with(const EnvMap& env, bool (*is_secret)(std::string_view)) {
    EnvMap redacted;
    for (const auto& [key, value] : env) {
        redacted.emplace(key, is_secret(key) ? _redact_value(value) : value);
    }
    return redacted;
}

bool _is_missing_field(const platform::Json& group, std::string_view name) {
    if (!group.is_object()) {
        return true;
    }
    auto found = group.find(std::string(name));
    if (found == group.end()) {
        return true;
    }
    const platform::Json& value = *found;
    switch (value.type()) {
        case platform::Json::value_t::null:
            return true;
        case platform::Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case platform::Json::value_t::boolean:
            return !value.get<bool>();
        case platform::Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case platform::Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case platform::Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case platform::Json::value_t::array:
        case platform::Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

std::string _field_text(const platform::Json& group, std::string_view name) {
    if (_is_missing_field(group, name)) {
        return {};
    }
    const platform::Json& value = group.at(std::string(name));
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return platform::to_compact_text(value);
}

platform::Json _payload_group(const platform::Json& payload, std::string_view name) {
    if (!payload.is_object()) {
        throw std::invalid_argument("activation payload is not a JSON object");
    }
    if (_is_missing_field(payload, name)) {
        return platform::Json::object();
    }
    const platform::Json& group = payload.at(std::string(name));
    if (!group.is_object()) {
        throw std::invalid_argument("activation payload member " + std::string(name) + " is not an object");
    }
    return group;
}

platform::Json _failure(std::string_view message) {
    platform::Json result = platform::Json::object();
    result["ok"] = false;
    result["error"] = std::string(message);
    return result;
}

int _emit(std::string_view tool, std::string_view text, int status) {
    std::cout << text << std::flush;
    if (!std::cout) {
        std::cerr << tool << ": cannot write to standard output\n";
        return 1;
    }
    return status;
}

}  // namespace detail
}  // namespace falvorn::client
