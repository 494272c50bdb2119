#include "platform/plist.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include <plist/plist.h>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr std::int64_t MAC_EPOCH_OFFSET = 978307200;

std::string _iso_date(std::int32_t seconds, std::int32_t microseconds) {
    std::int64_t unix_seconds = MAC_EPOCH_OFFSET + seconds;
    if (microseconds < 0) {
        microseconds += 1000000;
        unix_seconds -= 1;
    }
    // The calendar of <chrono> rather than gmtime_r, which Windows does not have.
    const std::chrono::sys_seconds stamp{std::chrono::seconds(unix_seconds)};
    const auto day = std::chrono::floor<std::chrono::days>(stamp);
    const std::chrono::year_month_day date(day);
    const long long of_day = (stamp - day).count();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                  of_day / 60 % 60, of_day % 60);
    std::string out(text);
    if (microseconds != 0) {
        std::snprintf(text, sizeof text, ".%06d", static_cast<int>(microseconds));
        out += text;
    }
    return out + "Z";
}

std::string _take_string(char* owned) {
    std::unique_ptr<char, FreeDeleter> guard(owned);
    return owned != nullptr ? std::string(owned) : std::string();
}

Json _to_json(plist_t node, int depth) {
    // Binary lists may reference objects recursively; bound the nesting instead of the stack, at the
    // depth every JSON reader of the client admits.
    if (depth >= static_cast<int>(MAX_JSON_DEPTH)) {
        throw PlistError("property list nested too deeply");
    }
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json object = Json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            std::unique_ptr<void, FreeDeleter> iter_guard(iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (value == nullptr) {
                    std::free(key);
                    break;
                }
                std::string name = _take_string(key);
                object[name] = _to_json(value, depth + 1);
            }
            return object;
        }
        case PLIST_ARRAY: {
            Json array = Json::array();
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < size; ++i) {
                array.push_back(_to_json(plist_array_get_item(node, i), depth + 1));
            }
            return array;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // libplist keeps negative integers as their two's complement; values above the signed
            // range only occur in unsigned 128-bit form, which property lists use for large counts.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<std::int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_STRING: {
            // By pointer and length: a text holding U+0000 (possible in a binary list) makes the
            // copying reader stop at an assertion.
            std::uint64_t length = 0;
            const char* value = plist_get_string_ptr(node, &length);
            return value != nullptr ? std::string(value, static_cast<std::size_t>(length)) : std::string();
        }
        case PLIST_KEY: {
            char* value = nullptr;
            plist_get_key_val(node, &value);
            return _take_string(value);
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            return base64_encode(std::string_view(data, static_cast<std::size_t>(length)));
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            return _iso_date(seconds, microseconds);
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return value;
        }
        default:
            return nullptr;
    }
}

// Big-endian unsigned number of `size` bytes at `at`, or nothing when it does not fit.
std::optional<std::uint64_t> _big_endian(std::string_view bytes, std::uint64_t at, std::uint64_t size) {
    if (size == 0 || size > 8 || at > bytes.size() || size > bytes.size() - at) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Does a text object of this binary list hold U+0000? libplist stops at an assertion when it copies
// such a text out as a dictionary key, so such a list is refused before it is read. A trailer that does
// not add up is left to libplist, which refuses the list itself; an object that does not is skipped, and
// the objects after it are still looked at, since libplist refuses that object only if it is reached.
bool _binary_text_holds_nul(std::string_view bytes) {
    constexpr std::size_t TRAILER = 32;
    if (bytes.size() < 8 + TRAILER) {
        return false;
    }
    const std::uint64_t trailer = bytes.size() - TRAILER;
    const auto offset_size = _big_endian(bytes, trailer + 6, 1);
    const auto objects = _big_endian(bytes, trailer + 8, 8);
    const auto table = _big_endian(bytes, trailer + 24, 8);
    if (!offset_size || !objects || !table || *objects > bytes.size()) {
        return false;
    }
    for (std::uint64_t i = 0; i < *objects; ++i) {
        const auto offset = _big_endian(bytes, *table + i * *offset_size, *offset_size);
        if (!offset || *offset >= trailer) {
            continue;
        }
        const auto marker = static_cast<unsigned char>(bytes[*offset]);
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) {
            continue;  // not ASCII or UTF-16 text
        }
        std::uint64_t length = marker & 0x0F;
        std::uint64_t start = *offset + 1;
        if (length == 0x0F) {
            const auto size_marker = _big_endian(bytes, start, 1);
            if (!size_marker || (*size_marker >> 4) != 0x1) {
                continue;
            }
            const std::uint64_t size_bytes = std::uint64_t{1} << (*size_marker & 0x0F);
            const auto value = _big_endian(bytes, start + 1, size_bytes);
            if (!value) {
                continue;
            }
            length = *value;
            start += 1 + size_bytes;
        }
        const std::uint64_t unit = kind == 0x5 ? 1 : 2;
        if (length > bytes.size() / unit || start > bytes.size() || length * unit > bytes.size() - start) {
            continue;
        }
        for (std::uint64_t c = 0; c < length; ++c) {
            if (bytes[start + c * unit] == '\0' && (unit == 1 || bytes[start + c * unit + 1] == '\0')) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Json parse_plist(std::string_view bytes) {
    if (bytes.empty()) {
        throw PlistError("empty property list");
    }
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw PlistError("property list too large");
    }
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (bytes.starts_with("bplist00")) {
        if (_binary_text_holds_nul(bytes)) {
            throw PlistError("property list text holds U+0000");
        }
        plist_from_bin(bytes.data(), length, &root);
    } else {
        plist_from_xml(bytes.data(), length, &root);
    }
    if (root == nullptr) {
        throw PlistError("not a property list");
    }
    PlistHandle guard(root);
    return _to_json(root, 0);
}

Json read_plist_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PlistError("cannot read property list " + path);
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw PlistError("cannot read property list " + path);
    }
    return parse_plist(bytes);
}

}  // namespace falvorn::platform
