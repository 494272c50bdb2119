#include "client/escaping.h"

#include <cstdio>

namespace falvorn::client::detail {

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

}  // namespace falvorn::client::detail

namespace falvorn::client {

std::string export_line(std::string_view key, std::string_view value) {
    std::string line = "export ";
    line += key;
    line += "=\"";
    line += detail::_shell_escape(value);
    line += "\"\n";
    return line;
}

}  // namespace falvorn::client
