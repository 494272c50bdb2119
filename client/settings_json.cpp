/*
 * Finds where each member of a JSON object sits in its text without building any values.
 * skip_string, skip_value and skip_space walk the bytes, and scan_object combines them; only each
 * key is decoded, through platform::parse_json. Every offset is a byte position in the caller's
 * text, so a caller can splice new bytes around it. A read past the end goes through at, which
 * throws std::invalid_argument.
 */
#include "client/settings_json.h"

#include <stdexcept>

#include "platform/json_text.h"

namespace falvorn::client::settings_json {

namespace {

[[noreturn]] void truncated() {
    throw std::invalid_argument("JSON text ends inside a value");
}

char at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        truncated();
    }
    return text[pos];
}

// pos is the opening quote. A backslash makes the loop skip the byte after it, so an escaped quote
// never ends the string. The result is one past the closing quote.
std::size_t skip_string(std::string_view text, std::size_t pos) {
    for (++pos;; ++pos) {
        const char c = at(text, pos);
        if (c == '\\') {
            ++pos;
        } else if (c == '"') {
            return pos + 1;
        }
    }
}

// A string or a container is skipped to its closing byte. Any other value (number, true, false,
// null) ends at the first comma, closing bracket or white space, or at the end of the text.
std::size_t skip_value(std::string_view text, std::size_t pos) {
    const char first = at(text, pos);
    if (first == '"') {
        return skip_string(text, pos);
    }
    if (first == '{' || first == '[') {
        // Iterative, so a deeply nested value costs no stack.
        std::size_t depth = 0;
        for (;;) {
            const char c = at(text, pos);
            if (c == '"') {
                pos = skip_string(text, pos);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return pos + 1;
            }
            ++pos;
        }
    }
    while (pos < text.size() && std::string_view(",]} \t\r\n").find(text[pos]) == std::string_view::npos) {
        ++pos;
    }
    return pos;
}

}  // namespace

std::size_t Object::count(std::string_view key) const {
    std::size_t n = 0;
    for (const Member& member : members) {
        n += member.key == key ? 1 : 0;
    }
    return n;
}

std::size_t Object::find(std::string_view key) const {
    // The scan runs from the back, so a duplicated key resolves to its last occurrence, as find
    // promises.
    for (std::size_t i = members.size(); i > 0; --i) {
        if (members[i - 1].key == key) {
            return i - 1;
        }
    }
    return members.size();
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && std::string_view(" \t\r\n").find(text[pos]) != std::string_view::npos) {
        ++pos;
    }
    return pos;
}

std::size_t top_value(std::string_view text) {
    // The byte order mark is three bytes long, so scanning starts at offset 3 when it is present.
    return skip_space(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
}

// Worked example: for {"a": 1, "b":[2]} with open 0, member a has lead 1, key_start 1, value_start
// 6 and value_end 7; member b has lead 8, key_start 9, value_start 13 and value_end 16; close is
// 16.
Object scan_object(std::string_view text, std::size_t open) {
    Object object;
    object.open = open;
    std::size_t lead = open + 1;
    std::size_t pos = skip_space(text, lead);
    if (at(text, pos) == '}') {
        object.close = pos;
        return object;
    }
    for (;;) {
        Member member;
        member.lead = lead;
        member.key_start = pos;
        const std::size_t key_end = skip_string(text, pos);
        member.key = platform::parse_json(text.substr(pos, key_end - pos)).get<std::string>();
        pos = skip_space(text, skip_space(text, key_end) + 1);  // past the ":"
        member.value_start = pos;
        member.value_end = skip_value(text, pos);
        pos = skip_space(text, member.value_end);
        object.members.push_back(std::move(member));
        // Any byte other than "," ends the list, and its offset is taken as the "}" because the
        // text is required to be valid JSON.
        if (at(text, pos) == ',') {
            lead = pos + 1;
            pos = skip_space(text, lead);
            continue;
        }
        object.close = pos;
        return object;
    }
}

}  // namespace falvorn::client::settings_json
