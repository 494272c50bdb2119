// Feeds arbitrary bytes as a user's own settings files to the merges: the Codex configuration whose
// leftovers are carried over, Codex's .env and Claude Code's settings.json. Each result must keep the
// promises the writers rely on: a merge taken back out gives the user's file back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "client/agent_settings.h"
#include "client/codex_config_writer.h"

namespace {

using falvorn::client::AgentSettingsError;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string fresh = falvorn::client::render_codex_toml(
        falvorn::client::CodexActivationConfig{"fk-token", "http://127.0.0.1:9/v1", "m", "", ""});

    // The writer's own lines always lead, whatever is carried over after them, and the result is a
    // configuration in which every value the writer sets is the writer's.
    static const std::size_t head =
        fresh.find("model_provider = ") + std::string_view("model_provider = \"falvorn\"\n").size();
    const falvorn::client::CodexCarryOver carried = falvorn::client::carry_over_codex_settings(input, fresh);
    const std::string& merged = carried.text;
    check(merged.compare(0, head, fresh, 0, head) == 0);
    toml::table parsed;
    try {
        parsed = toml::parse(merged);
    } catch (const toml::parse_error&) {
        check(false);
    }
    for (const char* path :
         {"model", "model_provider", "model_providers.falvorn.base_url", "model_providers.falvorn.env_key",
          "profiles.falvorn.model", "profiles.falvorn.model_provider"}) {
        check(parsed.at_path(path).value<std::string>() ==
              toml::parse(fresh).at_path(path).value<std::string>());
    }
    // Nothing is said to be replaced when the writer's own file comes back.
    check(input != fresh || carried.replaced.empty());

    // A merge leaves exactly one assignment of the token, and taking it back out gives the input back
    // byte for byte.
    const std::string token = "fk-token";
    const auto env = falvorn::client::merge_codex_env_text(std::string(input), token, nullptr);
    check(falvorn::client::merge_codex_env_text(env.text, token, env.record).text == env.text);
    check(falvorn::client::remove_codex_env_text(env.text, env.record).text == std::string(input));

    try {
        const falvorn::client::ClaudeGateway gateway{"http://127.0.0.1:9/anthropic", token, "m"};
        const auto settings =
            falvorn::client::merge_claude_settings_text(std::string(input), gateway, nullptr, "s.json");
        check(settings.text.find("\"ANTHROPIC_AUTH_TOKEN\": \"fk-token\"") != std::string::npos);
        const auto removed =
            falvorn::client::remove_claude_settings_text(settings.text, settings.record, "s.json");
        check(removed.text == std::string(input) && removed.kept.empty());
    } catch (const AgentSettingsError&) {
        // Content that is not a settings object is refused; that is the expected outcome.
    }
    return 0;
}
