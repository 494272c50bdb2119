/*
 * Turns Json values into text in three forms and reads text back under a nesting limit, plus
 * helpers that read object members as text. One recursive writer, append_value, serves every form:
 * file form breaks lines and indents two spaces per level and ends with a newline, compact form
 * keeps everything on one line with ", " and ": ", and wire form is compact but escapes every byte
 * outside printable ASCII so its output is pure ASCII. Strings go through append_string and floats
 * through append_float. Both the writer and parse_json refuse more than MAX_JSON_DEPTH nested
 * arrays and objects.
 */
#include "platform/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

// Selects the layout and escaping used by append_value, append_string and append_ascii_char.
enum class Form { file, compact, wire };

void append_hex_escape(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += HEX[(unit >> shift) & 0xf];
    }
}

// Only quote, backslash and five control characters have a short escape; for anything else nothing
// is written and false is returned. The slash is never escaped.
bool append_short_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'"':
            out += "\\\"";
            return true;
        case U'\\':
            out += "\\\\";
            return true;
        case U'\b':
            out += "\\b";
            return true;
        case U'\f':
            out += "\\f";
            return true;
        case U'\n':
            out += "\\n";
            return true;
        case U'\r':
            out += "\\r";
            return true;
        case U'\t':
            out += "\\t";
            return true;
        default:
            return false;
    }
}

// The bytes copied verbatim in every form.
bool is_plain_ascii(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\';
}

void append_ascii_char(std::string& out, unsigned char byte, Form form) {
    if (append_short_escape(out, static_cast<char32_t>(byte))) {
        return;
    }
    if (byte < 0x20 || (form == Form::wire && byte > 0x7e)) {
        append_hex_escape(out, byte);
    } else {
        out += static_cast<char>(byte);
    }
}

void append_wire_escapes(std::string& out, std::u32string_view chars) {
    for (char32_t c : chars) {
        if (c > 0xffff) {
            const char32_t v = c - 0x10000;
            append_hex_escape(out, 0xd800 + static_cast<unsigned>(v >> 10));
            append_hex_escape(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
        } else {
            append_hex_escape(out, static_cast<unsigned>(c));
        }
    }
}

// Walks the bytes in runs of three kinds: plain ASCII, other ASCII (one escape each) and
// non-ASCII.
void append_string(std::string& out, std::string_view text, Form form) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (is_plain_ascii(byte)) {
            // Runs that need no escaping are copied in one go.
            std::size_t end = pos + 1;
            while (end < text.size() && is_plain_ascii(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            out.append(text.substr(pos, end - pos));
            pos = end;
        } else if (byte < 0x80) {
            append_ascii_char(out, byte, form);
            ++pos;
        } else {
            // A run of non-ASCII bytes decodes on its own: no UTF-8 sequence, good or bad, spans an
            // ASCII byte. Text that is not well-formed UTF-8 is written with U+FFFD in place of the bad
            // bytes, so every form is valid JSON.
            std::size_t end = pos + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
                ++end;
            }
            const std::string_view run = text.substr(pos, end - pos);
            // Wire form escapes the decoded code points; the other forms keep valid UTF-8 as raw
            // bytes.
            if (form == Form::wire) {
                append_wire_escapes(out, decode_utf8(run));
            } else if (is_valid_utf8(run)) {
                out.append(run);
            } else {
                out += sanitize_utf8(run);
            }
            pos = end;
        }
    }
    out += '"';
}

// The shortest text that reads back as the same double, laid out as Python's repr does: positional
// between 1e-4 and 1e16 (with ".0" for whole numbers), otherwise d.ddde+XX.
void append_float(std::string& out, double value) {
    // JSON has no NaN or infinity, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Scientific form without a precision gives the shortest digits that round-trip, e.g. 1234.5
    // gives "1.2345e+03", which the code below turns into digits "12345" and exponent 3.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // std::stoi accepts the explicit sign, so "+03" reads as 3 and "-05" as -5.
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') {
            digits += ch;
        }
    }
    // Keeps at least one digit, so zero stays "0" and ends as "0.0" (or "-0.0" for negative zero).
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    std::string text;
    // Worked cases: 0.1 has point 0 and becomes "0.1"; 100.0 has digits "1" and point 3, so it is
    // padded to "100.0"; 1234.5 has point 4 and splits into "1234.5".
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            text = digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        text = digits.substr(0, 1);
        if (digits.size() > 1) {
            text += "." + digits.substr(1);
        }
        char exp_text[16];
        // The exponent has a sign and at least two digits: 1e-5 gives "1e-05", 1e16 gives "1e+16".
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += exp_text;
    }
    out += sign + text;
}

void append_newline_indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One stack frame per level: a value deeper than the reader admits is refused, never a crash.
void check_depth(int depth) {
    if (depth >= static_cast<int>(MAX_JSON_DEPTH)) {
        throw std::invalid_argument("JSON value nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                    " levels");
    }
}

void append_value(std::string& out, const Json& value, Form form, int depth) {
    const bool indented = form == Form::file;
    switch (value.type()) {
        case Json::value_t::null:
        // A discarded value is written as null.
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), form);
            return;
        case Json::value_t::array: {
            check_depth(depth);
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) {
                    // File form puts a bare comma before the newline; the one-line forms use ", ".
                    out += indented ? "," : ", ";
                }
                first = false;
                if (indented) {
                    append_newline_indent(out, depth + 1);
                }
                append_value(out, item, form, depth + 1);
            }
            if (indented) {
                append_newline_indent(out, depth);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            check_depth(depth);
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // Members appear in the Json object's own iteration order.
            for (const auto& [key, item] : value.items()) {
                if (!first) {
                    out += indented ? "," : ", ";
                }
                first = false;
                if (indented) {
                    append_newline_indent(out, depth + 1);
                }
                append_string(out, key, form);
                // The colon is followed by a space in every form, file form included.
                out += ": ";
                append_value(out, item, form, depth + 1);
            }
            if (indented) {
                append_newline_indent(out, depth);
            }
            out += '}';
            return;
        }
        case Json::value_t::binary:
            throw std::invalid_argument("binary values have no JSON text form");
    }
}

}  // namespace

// The only form that ends with a newline.
std::string to_file_text(const Json& value) {
    std::string out;
    append_value(out, value, Form::file, 0);
    out += '\n';
    return out;
}

std::string to_compact_text(const Json& value) {
    std::string out;
    append_value(out, value, Form::compact, 0);
    return out;
}

// ASCII-only output, since every byte outside printable ASCII is escaped.
std::string to_wire_text(const Json& value) {
    std::string out;
    append_value(out, value, Form::wire, 0);
    return out;
}

// The bracket count runs before Json::parse, so too deep a document is refused before any
// recursion. Inside strings a backslash skips the next byte, so an escaped quote does not end the
// string and brackets there are not counted. A closer at depth zero is ignored; malformed text is
// left to Json::parse, which throws its own parse_error. The reported position i + 1 is the
// one-based byte offset of the bracket that went too deep.
Json parse_json(std::string_view text) {
    // Copies, comparisons and the text forms recurse once per level, so a hostile document of a few
    // thousand nested brackets would exhaust the stack of whoever handles it later.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) {
                throw Json::parse_error::create(
                    101, i + 1, "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                    nullptr);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return Json::parse(text.begin(), text.end());
}

// A string comes back raw, without quotes; anything else as compact JSON, so 3 gives "3" and null
// gives "null".
std::string value_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : to_compact_text(value);
}

// Floats are shown in fixed notation with the shortest round-trip digits and always a decimal
// point: 2.5 gives "2.5", 1e20 gives "100000000000000000000.0". The 512-byte buffer holds the
// longest fixed form of a double. Null shows as "" rather than "null".
std::string display_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_float()) {
        char buffer[512];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value.get<double>(), std::chars_format::fixed);
        std::string text(buffer, result.ec == std::errc{} ? result.ptr : buffer);
        if (text.find('.') == std::string::npos) {
            text += ".0";
        }
        return text;
    }
    if (value.is_null()) {
        return "";
    }
    return to_compact_text(value);
}

// A non-object, a missing key and a null member all give "".
std::string field_display_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto member = object.find(key);
    return member == object.end() ? std::string() : display_text(*member);
}

// Unlike field_display_text, floats come out in the writer's form, so 1e20 gives "1e+20" here.
std::string field_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return "";
    }
    return value_text(*found);
}

// Members that are null, false, zero, "" or an empty array or object give "".
std::string truthy_field_text(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    if (found == object.end() || !is_truthy(*found)) {
        return "";
    }
    return value_text(*found);
}

// Zero, false, null, "" and empty containers are false; the default branch makes the remaining
// types, discarded and binary, true.
bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// Only a boolean true counts; 1 or the string "true" does not.
bool field_is_true(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace falvorn::platform
