/*
 * Command-line entry that writes the managed codex configuration from an activation response, or,
 * with --remove-agent-settings, only takes the token line back out of the agent's own env file.
 * The CLI11 table binds each option to a local. tool_runner runs parse first; then work reads
 * those locals and returns one compact JSON line for run_tool to print. A CodexConfigError becomes
 * the refusal, with exit 2.
 */
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "client/codex_config_writer.h"
#include "client/tool_runner.h"
#include "platform/path_text.h"

namespace client = falvorn::client;
using falvorn::platform::Json;

int main(int argc, char** argv) {
    CLI::App app{"Write Codex CLI config from activation payload.", "codex_config_writer"};
    std::string activation_json;
    std::string home;
    bool force = false;
    bool agent_settings = false;
    bool remove_agent_settings = false;
    // TakeLast means the last value wins when --activation-json is repeated. The pointer is kept
    // so that parse can require this option.
    CLI::Option* activation_option =
        app.add_option("--activation-json", activation_json, "Path to activation response JSON.")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--home", home, "Target home directory. Defaults to current user home.")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--force", force, "Overwrite non-managed Codex config.");
    client::tool_runner::add_agent_settings_flags(
        app, agent_settings,
        "Also put the token into Codex's own .env file (merged), so Codex reaches the gateway however it "
        "is started.",
        remove_agent_settings, "Only take the token line back out of Codex's own .env file.");

    // Taking the agent settings back needs no activation response.
    const auto parse = [&] {
        // remove_agent_settings is passed by reference and read only after parsing has set it. So
        // --activation-json is optional exactly when the removal flag is given.
        return client::tool_runner::parse_arguments_requiring(app, argc, argv, *activation_option,
                                                              remove_agent_settings);
    };
    const auto work = [&]() -> client::tool_runner::ToolOutput {
        const std::optional<std::string> home_dir = client::tool_runner::given(home);
        // The removal branch returns before the activation file is read, so activation_json may be
        // empty here.
        if (remove_agent_settings) {
            const client::CodexAgentSettingsRemoval removal = client::remove_codex_agent_settings(home_dir);
            return client::tool_runner::removal_output("agent_env_path", removal.agent_env_path,
                                                       removal.removed, removal.kept);
        }
        Json output = Json::object();
        output["ok"] = true;
        const client::CodexActivationConfig activation =
            client::load_activation_config(falvorn::platform::path_from_utf8(activation_json));
        const client::CodexWriteResult result =
            client::write_codex_config(activation, home_dir, force, agent_settings);
        output["mode"] = result.mode;
        output["config_path"] = result.config_path.string();
        output["env_path"] = result.env_path.string();
        output["state_path"] = result.state_path.string();
        // backup_path is always in the line, as an empty string when no backup was made.
        // agent_env_path and replaced appear only when set.
        output["backup_path"] = result.backup_path ? result.backup_path->string() : std::string();
        if (result.agent_env_path) {
            output["agent_env_path"] = result.agent_env_path->string();
        }
        if (!result.replaced.empty()) {
            output["replaced"] = result.replaced;
        }
        return {falvorn::platform::to_compact_text(output) + "\n"};
    };
    return client::tool_runner::run_tool<client::CodexConfigError>("codex_config_writer", parse, work);
}
