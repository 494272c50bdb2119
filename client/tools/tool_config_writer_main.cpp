/*
 * Command-line entry that writes the gateway settings for the non-codex tools from an activation
 * response. With --remove-agent-settings it instead takes the merged values back out of the
 * agents' own files. The CLI11 table fills locals; tool_runner runs parse first, then work reads
 * them and returns one compact JSON line. ToolConfigError and ToolProfileError become the refusal,
 * with exit 2. When the rest is written but some agent settings failed, the line is still printed
 * and the tool ends with status 2.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "client/tool_runner.h"
#include "platform/path_text.h"

namespace client = falvorn::client;
using falvorn::platform::Json;

int main(int argc, char** argv) {
    // Copied into a vector once because it serves twice: as the allowed set for --tool and as the
    // default list when no --tool is given.
    const std::vector<std::string> supported(std::begin(client::SUPPORTED_TOOLS),
                                             std::end(client::SUPPORTED_TOOLS));
    CLI::App app{"Write Falvorn configs for non-Codex tools.", "tool_config_writer"};
    std::string activation_json;
    std::string home;
    std::vector<std::string> tools;
    bool agent_settings = false;
    bool remove_agent_settings = false;
    CLI::Option* activation_option = app.add_option("--activation-json", activation_json)
                                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--home", home)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Each --tool takes exactly one value and every occurrence is kept, so "--tool a --tool b"
    // gives ["a", "b"]. A value outside the supported list is a usage error.
    app.add_option("--tool", tools, "Tool id to write. Repeatable. Defaults to all supported tools.")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::IsMember(supported));
    client::tool_runner::add_agent_settings_flags(
        app, agent_settings,
        "Also merge the gateway values into the agents' own files (Claude Code's settings.json, "
        "OpenClaw's openclaw.json and .env), so they reach the gateway however they are started.",
        remove_agent_settings,
        "Only take those values back out of the agents' own files (of the --tool values, default all).");

    // Taking the agent settings back needs no activation response.
    const auto parse = [&] {
        return client::tool_runner::parse_arguments_requiring(app, argc, argv, *activation_option,
                                                              remove_agent_settings);
    };
    const auto work = [&]() -> client::tool_runner::ToolOutput {
        const std::optional<std::string> home_dir = client::tool_runner::given(home);
        if (remove_agent_settings) {
            std::vector<std::string> owners;
            // Owners follow AGENT_SETTINGS_TOOLS order, not --tool order. --tool values with no
            // entry there are passed over, and an empty --tool list means every owner.
            for (const std::string_view tool_id : client::AGENT_SETTINGS_TOOLS) {
                if (tools.empty() || std::find(tools.begin(), tools.end(), tool_id) != tools.end()) {
                    owners.emplace_back(tool_id);
                }
            }
            std::vector<client::ToolAgentSettingsRemoval> removals;
            for (const std::string& tool_id : owners) {
                removals.push_back(client::remove_tool_agent_settings(home_dir, tool_id));
            }
            const auto line = [](const client::ToolAgentSettingsRemoval& removal, bool with_tool) {
                Json one = Json::object();
                if (with_tool) {
                    one["tool_id"] = removal.tool_id;
                } else {
                    one["ok"] = true;
                }
                one["agent_settings_path"] = removal.agent_settings_path.string();
                if (removal.agent_env_path) {
                    one["agent_env_path"] = removal.agent_env_path->string();
                }
                one["removed"] = removal.removed;
                if (!removal.kept.empty()) {
                    one["kept"] = removal.kept;
                }
                if (!removal.restored.empty()) {
                    one["restored"] = removal.restored;
                }
                return one;
            };
            Json printed = Json::object();
            // One removal prints a flat line with "ok". Otherwise the line holds a "results" array
            // whose entries carry "tool_id" instead. With no owners at all it is {"ok": true,
            // "results": []}.
            if (removals.size() == 1) {
                printed = line(removals.front(), false);
            } else {
                printed["ok"] = true;
                printed["results"] = Json::array();
                for (const auto& removal : removals) {
                    printed["results"].push_back(line(removal, true));
                }
            }
            return client::tool_runner::ToolOutput{falvorn::platform::to_compact_text(printed) + "\n", 0};
        }
        Json output = Json::object();
        output["ok"] = true;
        const client::ActivationRecord payload(
            client::load_activation_payload(falvorn::platform::path_from_utf8(activation_json)));
        const auto results = client::write_supported_tool_configs(
            payload, home_dir, tools.empty() ? supported : tools, agent_settings);
        output["results"] = Json::array();
        client::tool_runner::ToolOutput printed;
        for (const auto& result : results) {
            output["results"].push_back(result.to_dict());
            // The rest is written; the agent settings that could not be are an error all the same.
            if (result.agent_settings_error) {
                printed.error += (printed.error.empty() ? "" : "; ") + *result.agent_settings_error;
                // Messages of several tools are joined with "; " into one error line. The JSON
                // line still goes to standard output.
                printed.status = 2;
            }
        }
        printed.text = falvorn::platform::to_compact_text(output) + "\n";
        return printed;
    };
    return client::tool_runner::run_tool<client::ToolConfigError, client::ToolProfileError>(
        "tool_config_writer", parse, work);
}
