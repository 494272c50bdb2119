// An activation payload through every builder that turns it into files: the Codex configuration (parsed
// back by a real TOML reader and compared with the payload), the Codex env file (read back by the env
// reader), the state file and the tool profiles. The first byte chooses raw JSON text or payload fields
// built from NUL-separated values, which reaches the builders far more often.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/tool_profiles.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace {

using falvorn::platform::Json;
namespace client = falvorn::client;

// Prints the reason to stderr and aborts so the fuzzer records the input as a crash; a plain
// return would count as a pass.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// A field value from one piece of the input: its first byte picks absent, null, a number, a list, or
// the rest as text (made valid UTF-8, as every parsed JSON string is).
void put(Json& group, const char* key, const std::string& piece) {
    if (piece.empty()) {
        return;
    }
    // The selector byte is dropped before the rest is used, so a piece "\x04abc" keeps "abc" as
    // text, because 4 % 8 falls to the default case.
    const std::string rest = falvorn::platform::sanitize_utf8(piece.substr(1));
    switch (static_cast<unsigned char>(piece[0]) % 8) {
        case 0:
            return;
        case 1:
            group[key] = nullptr;
            return;
        case 2:
            // The number is the byte length of the sanitized rest, so "\x02abc" gives 3.
            group[key] = static_cast<std::int64_t>(rest.size());
            return;
        case 3:
            // A one-element array where text is expected exercises how the builders cope with a
            // field of the wrong type.
            group[key] = Json::array({rest});
            return;
        default:
            group[key] = rest;
    }
}

// Splits the input at each NUL and maps the pieces in order onto fixed payload fields: six
// api_keys, six models, the plan name and the device id.
Json structured_payload(const std::string& input) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    // The loop runs while begin is at most the size, so a trailing NUL yields a final empty piece:
    // "a\0" gives "a" and "", and an empty input gives one empty piece. When no NUL is left, find
    // returns npos, min clamps end to the size, and begin then moves past the end to stop the
    // loop.
    while (begin <= input.size()) {
        const std::size_t end = std::min(input.find('\0', begin), input.size());
        pieces.push_back(input.substr(begin, end - begin));
        begin = end + 1;
    }
    // Pads missing pieces with empty strings, which put treats as absent fields, and drops pieces
    // past the sixteenth.
    pieces.resize(16);
    Json payload = Json::object();
    Json keys = Json::object();
    Json models = Json::object();
    put(keys, "TAVRIN_API_KEY", pieces[0]);
    put(keys, "OPENAI_API_KEY", pieces[1]);
    put(keys, "TAVRIN_CODEX_BASE_URL", pieces[2]);
    put(keys, "OPENAI_BASE_URL", pieces[3]);
    put(keys, "ANTHROPIC_API_KEY", pieces[4]);
    put(keys, "ANTHROPIC_BASE_URL", pieces[5]);
    put(models, "default_text", pieces[6]);
    put(models, "codex", pieces[7]);
    put(models, "claude", pieces[8]);
    put(models, "claude_code", pieces[9]);
    put(models, "hermes", pieces[10]);
    put(models, "openclaw", pieces[11]);
    payload["api_keys"] = keys;
    payload["models"] = models;
    Json plan = Json::object();
    put(plan, "name", pieces[12]);
    payload["plan"] = plan;
    Json device = Json::object();
    put(device, "id", pieces[13]);
    payload["device"] = device;
    return payload;
}

// Aborts unless the dotted path names a string value, so a missing or wrongly typed entry in the
// rendered configuration is reported as a crash.
std::string text_at(const toml::table& table, const char* path) {
    const auto value = table.at_path(path).value<std::string>();
    if (!value) {
        fail(std::string("the configuration lacks ") + path);
    }
    return *value;
}

// Decodes to code points and looks for every character treated as a line break, including U+0085,
// U+2028 and U+2029, not just newline and carriage return.
bool has_line_break(const std::string& text) {
    for (char32_t c : falvorn::platform::decode_utf8(text)) {
        if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\x1c' || c == U'\x1d' ||
            c == U'\x1e' || c == U'\x85' || c == U'\u2028' || c == U'\u2029') {
            return true;
        }
    }
    return false;
}

void check_codex_files(const Json& payload) {
    client::CodexActivationConfig activation;
    // Payloads the builder rejects end the check here; only accepted ones must render correctly.
    try {
        activation = client::activation_config_from_payload(payload);
    } catch (const client::CodexConfigError&) {
        return;
    } catch (const std::invalid_argument&) {
        return;  // a group of the wrong shape
    }
    const std::string config = client::render_codex_toml(activation);
    toml::table table;
    try {
        // The rendered text is parsed by toml++, separately from the writer, so quoting and
        // escaping mistakes surface as parse errors.
        table = toml::parse(config);
    } catch (const toml::parse_error& error) {
        fail("the Codex configuration is not valid TOML: " + std::string(error.description()) + "\n" +
             config);
    }
    // The model must appear both at the top level and under the falvorn profile, and the provider
    // must read its key from TAVRIN_API_KEY whatever the payload holds.
    if (text_at(table, "model") != activation.model ||
        text_at(table, "profiles.falvorn.model") != activation.model ||
        text_at(table, "model_providers.falvorn.base_url") != activation.codex_base_url ||
        text_at(table, "model_providers.falvorn.env_key") != "TAVRIN_API_KEY") {
        fail("the Codex configuration does not say what the payload says\n" + config);
    }

    const std::string env_text = client::render_env_file(activation);
    // The env round trip is checked only when none of the three values has a line break, since
    // only such values are expected to read back through the env file.
    if (!has_line_break(activation.token) && !has_line_break(activation.codex_base_url) &&
        !has_line_break(activation.model)) {
        const client::EnvMap env = client::parse_env_text(env_text);
        if (env.at("TAVRIN_API_KEY") != activation.token || env.at("OPENAI_MODEL") != activation.model ||
            env.at("TAVRIN_CODEX_BASE_URL") != activation.codex_base_url) {
            fail("the Codex env file does not read back");
        }
    }
    const Json state = client::render_state(activation);
    // The state object must survive being written as file text and parsed again unchanged.
    if (falvorn::platform::parse_json(falvorn::platform::to_file_text(state)) != state) {
        fail("the state file does not read back");
    }
}

void check_profiles(const Json& payload) {
    try {
        // Profile errors and wrong-shaped groups are accepted outcomes; anything else thrown
        // escapes the handler and is reported as a crash.
        const client::ToolProfileMap profiles = client::profiles_from_activation(payload);
        const Json map = profiles.to_dict();
        if (falvorn::platform::parse_json(falvorn::platform::to_file_text(map)) != map) {
            fail("the profile map does not read back");
        }
        // Each profile's env bundle is rendered only to exercise the renderer; its text is not
        // checked.
        for (const auto& profile : profiles) {
            (void)client::render_env_bundle(profile);
        }
    } catch (const client::ToolProfileError&) {
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte only selects the mode; the remaining bytes are the input, so a one-byte input
    // gives an empty string.
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Json payload;
    // An odd first byte builds the payload from NUL-separated fields, and an even one parses the
    // rest as JSON text.
    if ((data[0] & 1) != 0) {
        payload = structured_payload(input);
    } else {
        try {
            payload = falvorn::platform::parse_json(input);
        } catch (const Json::exception&) {
            return 0;
        }
        if (!payload.is_object()) {
            return 0;
        }
    }
    // Both checks run on the same payload, and each one swallows only the errors it treats as
    // rejection.
    check_codex_files(payload);
    check_profiles(payload);
    return 0;
}
