#include "client/tool_config_writer.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/managed_files.h"
#include "client/tool_profiles.h"
#include "client/tool_runner.h"
#include "platform/json_text.h"
#include "platform/paths.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

Json string_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        list.push_back(item);
    }
    return list;
}

}  // namespace

Json ToolConfigWriteResult::to_dict() const {
    Json dict = Json::object();
    dict["tool_id"] = tool_id;
    dict["env_path"] = env_path.string();
    dict["profile_path"] = profile_path.string();
    dict["state_path"] = state_path.string();
    dict["mode"] = mode;
    return dict;
}

bool is_supported_tool(std::string_view tool_id) {
    return std::find(std::begin(SUPPORTED_TOOLS), std::end(SUPPORTED_TOOLS), tool_id) !=
           std::end(SUPPORTED_TOOLS);
}

Json render_state(const ToolProfile& profile) {
    Json env_preview = Json::object();
    for (const auto& [key, value] : redact_env(profile.env)) {
        env_preview[key] = value;
    }
    Json state = Json::object();
    state["managed"] = true;
    state["tool_id"] = profile.tool_id;
    state["display_name"] = profile.display_name;
    state["model"] = profile.model;
    state["env_preview"] = std::move(env_preview);
    state["command_candidates"] = string_list(profile.command_candidates);
    state["updated_at"] = detail::_iso_utc_now();
    return state;
}

ToolConfigWriteResult write_tool_config(const ToolProfile& profile, const std::optional<std::string>& home) {
    if (!is_supported_tool(profile.tool_id)) {
        throw ToolConfigError("unsupported tool writer: " + profile.tool_id);
    }
    const fs::path tool_dir = platform::resolve_home(home) / ".falvorn" / "tools" / profile.tool_id;
    ToolConfigWriteResult result{
        .tool_id = profile.tool_id,
        .env_path = tool_dir / (profile.tool_id + ".env"),
        .profile_path = tool_dir / "profile.json",
        .state_path = tool_dir / "state.json",
        .mode = "created",
    };
    if (file_exists(result.env_path) || file_exists(result.profile_path) || file_exists(result.state_path)) {
        result.mode = "updated";
    }

    // Everything is composed before the first write, so a failure to compose leaves the files alone.
    const std::string env_text = "# " + std::string(MANAGED_MARKER) + "\n" + render_env_bundle(profile);
    const std::string profile_text = platform::to_file_text(profile.to_dict());
    const std::string state_text = platform::to_file_text(render_state(profile));

    detail::_atomic_write(result.env_path, env_text);
    // The env file holds the full token; owner-only even if the atomic writer's mode ever changes.
    detail::_set_owner_only(result.env_path);
    detail::_atomic_write(result.profile_path, profile_text);
    detail::_atomic_write(result.state_path, state_text);
    return result;
}

std::vector<ToolConfigWriteResult> write_supported_tool_configs(const Json& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids) {
    const ToolProfileMap profiles = profiles_from_activation(activation_payload);
    std::vector<ToolConfigWriteResult> results;
    for (const auto& tool_id : tool_ids) {
        if (!is_supported_tool(tool_id)) {
            throw ToolConfigError("unsupported tool writer: " + tool_id);
        }
        results.push_back(write_tool_config(profiles.at(tool_id), home));
    }
    return results;
}

std::vector<ToolConfigWriteResult> write_supported_tool_configs(const Json& activation_payload,
                                                                const std::optional<std::string>& home) {
    return write_supported_tool_configs(
        activation_payload, home,
        std::vector<std::string>(std::begin(SUPPORTED_TOOLS), std::end(SUPPORTED_TOOLS)));
}

namespace tool_config_writer {

namespace {

struct Arguments {
    std::string activation_json;
    std::string home;
    std::vector<std::string> tools;
};

std::unique_ptr<CLI::App> build_parser(Arguments& arguments) {
    auto app = std::make_unique<CLI::App>("Write Falvorn configs for non-Codex tools.", "tool_config_writer");
    app->add_option("--activation-json", arguments.activation_json)
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app->add_option("--home", arguments.home)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app->add_option("--tool", arguments.tools,
                    "Tool id to write. Repeatable. Defaults to all supported tools.")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(
            CLI::IsMember(std::vector<std::string>(std::begin(SUPPORTED_TOOLS), std::end(SUPPORTED_TOOLS))));
    return app;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    const auto app = build_parser(arguments);
    if (const auto status = detail::_parse_arguments(*app, argc, argv)) {
        return *status;
    }

    try {
        const Json payload = load_activation_payload(arguments.activation_json);
        const std::optional<std::string> home =
            arguments.home.empty() ? std::nullopt : std::optional<std::string>(arguments.home);
        const auto results = arguments.tools.empty()
                                 ? write_supported_tool_configs(payload, home)
                                 : write_supported_tool_configs(payload, home, arguments.tools);
        Json output = Json::object();
        output["ok"] = true;
        output["results"] = Json::array();
        for (const auto& result : results) {
            output["results"].push_back(result.to_dict());
        }
        return detail::_emit("tool_config_writer", platform::to_compact_text(output) + "\n", 0);
    } catch (const ToolConfigError& error) {
        return detail::_refusal("tool_config_writer", error.what());
    } catch (const ToolProfileError& error) {
        return detail::_refusal("tool_config_writer", error.what());
    } catch (const std::exception& error) {
        return detail::_failure_exit("tool_config_writer", error);
    }
}

}  // namespace tool_config_writer

}  // namespace falvorn::client
