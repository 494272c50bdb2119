// Feeds arbitrary bytes as a user's own settings files to the merges: the Codex configuration whose
// leftovers are carried over, Codex's .env and Claude Code's settings.json. Each result must keep the
// promises the writers rely on.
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

    // A merge leaves exactly one assignment of the token, and a removal takes exactly that line away
    // (with its line end): every other byte stays.
    const std::string env = falvorn::client::merge_codex_env_text(input, "fk-token");
    const std::string removed = falvorn::client::remove_codex_env_text(env);
    const std::size_t line = std::string_view("TAVRIN_API_KEY=fk-token").size();
    check(env.size() >= removed.size() + line && env.size() <= removed.size() + line + 2);
    check(falvorn::client::merge_codex_env_text(env, "fk-token") == env);

    try {
        const std::string settings =
            falvorn::client::merge_claude_settings_text(input, {{"ANTHROPIC_API_KEY", "fk-token"}}, "s.json");
        check(settings.find("\"ANTHROPIC_API_KEY\": \"fk-token\"") != std::string::npos);
        (void)falvorn::client::remove_claude_settings_text(settings, "s.json");
    } catch (const AgentSettingsError&) {
        // Content that is not a settings object is refused; that is the expected outcome.
    }
    return 0;
}
