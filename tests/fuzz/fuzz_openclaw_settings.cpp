// Feeds arbitrary bytes as a user's own openclaw.json to the JSON5 merge. Whatever it accepts must come
// out as JSON5 holding the client's entries, stay the same on a re-configure, and come back byte for byte
// when the merge is taken out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/openclaw_settings.h"
#include "client/settings_json5.h"

namespace {

namespace client = falvorn::client;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const client::OpenClawGateway gateway{"http://127.0.0.1:9/v1", "m"};
    const std::filesystem::path path = "openclaw.json";
    client::OpenClawMerge merged;
    try {
        merged = client::merge_openclaw_config_text(input, gateway, nullptr, path);
    } catch (const client::AgentSettingsError&) {
        return 0;
    }
    const std::string& text = merged.merge.text;
    try {
        (void)client::settings_json5::check_document(text);
    } catch (const client::settings_json5::SyntaxError&) {
        check(false);
    }
    check(text.find("\"apiKey\": \"${FALVORN_API_KEY}\"") != std::string::npos);
    check(text.find("{\"primary\": \"falvorn/m\"}") != std::string::npos);
    check(client::merge_openclaw_config_text(text, gateway, merged.merge.record, path).merge.text == text);
    const client::SettingsRemoval removal =
        client::remove_openclaw_config_text(text, merged.merge.record, path);
    check(removal.text && *removal.text == input);
    check(removal.kept.empty());
    return 0;
}
