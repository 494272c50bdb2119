/*
 * Command-line entry that prints the tool profiles built from an activation response. It prints
 * either all of them as JSON, or one tool's profile as JSON or, with --env, as an env bundle. The
 * parser itself requires --activation-json, and ToolProfileError is reported as the refusal with
 * exit 2.
 */
#include <string>

#include <CLI/CLI.hpp>

#include "client/tool_profiles.h"
#include "client/tool_runner.h"
#include "platform/path_text.h"

namespace client = falvorn::client;
using falvorn::platform::Json;

int main(int argc, char** argv) {
    CLI::App app{"Render Falvorn tool profiles from activation JSON.", "tool_profiles"};
    std::string activation_json;
    std::string tool;
    bool env = false;
    app.add_option("--activation-json", activation_json, "Path to activation response JSON.")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--tool", tool, "Optional tool id to render.")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--env", env, "Render env bundle instead of JSON profile.");

    const auto work = [&]() -> client::tool_runner::ToolOutput {
        const client::ActivationRecord payload(
            client::load_activation_payload(falvorn::platform::path_from_utf8(activation_json)));
        const client::ToolProfileMap profiles = client::profiles_from_activation(payload);
        // Without --tool, every profile is printed and --env has no effect.
        if (tool.empty()) {
            return {falvorn::platform::to_file_text(profiles.to_dict())};
        }
        const client::ToolProfile& profile = profiles.at(tool);
        // The env bundle is meant to be sourced, so it is the one output that holds the token.
        return {env ? client::render_env_bundle(profile) + "\n"
                    : falvorn::platform::to_file_text(profile.to_dict())};
    };
    return client::tool_runner::run_tool<client::ToolProfileError>(
        "tool_profiles", [&] { return client::tool_runner::parse_arguments(app, argc, argv); }, work);
}
