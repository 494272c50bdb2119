// Feeds arbitrary bytes as a user's own settings files to the merges: the Codex configuration whose
// leftovers are carried over, Codex's .env and Claude Code's settings.json. Each result must keep the
// promises the writers rely on: a merge taken back out gives the user's file back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

    // The writer's own lines always lead, whatever is carried over after them.
    static const std::size_t head =
        fresh.find("model_provider = ") + std::string_view("model_provider = \"falvorn\"\n").size();
    const std::string merged = falvorn::client::carry_over_codex_settings(input, fresh);
    check(merged.compare(0, head, fresh, 0, head) == 0);
    check(merged.find("[profiles.falvorn]\nmodel_provider = \"falvorn\"\nmodel = \"m\"\n") !=
          std::string::npos);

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
