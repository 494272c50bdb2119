// The env-file reader on text in memory. Two kinds of input, chosen by the first byte: arbitrary text for
// the reader itself, or values that are written with the env escaping rule as export lines and must
// read back unchanged (a value without a line break always does).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/codex_launcher.h"
#include "client/escaping.h"
#include "platform/text.h"

namespace {

using falvorn::client::CodexLaunchError;
using falvorn::client::EnvMap;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The values of the input, split at NUL, as valid UTF-8 without line breaks.
std::vector<std::string> values_of(const std::string& input) {
    std::vector<std::string> values;
    std::size_t begin = 0;
    while (begin <= input.size() && values.size() < 8) {
        const std::size_t end = std::min(input.find('\0', begin), input.size());
        std::u32string kept;
        for (char32_t c : falvorn::platform::decode_utf8(input.substr(begin, end - begin))) {
            if (!falvorn::client::detail::_is_env_line_break(c)) {
                kept += c;
            }
        }
        values.push_back(falvorn::platform::encode_utf8(kept));
        begin = end + 1;
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool round_trip = (data[0] & 1) != 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!round_trip) {
        if (!falvorn::platform::is_valid_utf8(input)) {
            return 0;  // the file reader refuses such bytes before parsing
        }
        try {
            const EnvMap env = falvorn::client::parse_env_text(input);
            for (const auto& [key, value] : env) {
                if (key.empty()) {
                    fail("an empty key was accepted");
                }
            }
        } catch (const CodexLaunchError& error) {
            if (std::string(error.what()).rfind("invalid env line ", 0) != 0) {
                fail("a format error without its line number");
            }
        }
        return 0;
    }

    const std::vector<std::string> values = values_of(input);
    std::string text = "# FALVORN_MANAGED=1\n# header\n";
    EnvMap expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key = "KEY_" + std::to_string(i);
        text += falvorn::client::export_line(key, values[i]);
        expected[key] = values[i];
    }
    EnvMap read;
    try {
        read = falvorn::client::parse_env_text(text);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "round trip failed to read: %s\n", error.what());
        std::abort();
    }
    if (read != expected) {
        fail("round trip changed a value");
    }
    return 0;
}
