#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/agent_table.h"
#include "platform/http.h"

namespace falvorn::desktop_client {

/// The wire protocol an agent speaks to its model endpoint: the agent table's.
using AgentProtocol = client::ModelApi;

/// What an agent's own files tell it to use, read back from disk.
struct AgentEndpoint {
    AgentProtocol protocol = AgentProtocol::chat_completions;
    std::string base_url;
    std::string token;
    bool bearer =
        true;  ///< Claude Code: ANTHROPIC_AUTH_TOKEN goes as a bearer token, ANTHROPIC_API_KEY as x-api-key
    std::string model;
};

/// The outcome of one probe: the gateway answered with success, or why not in plain words.
struct AgentProbeResult {
    std::string tool_id;
    bool ok = false;
    long long milliseconds = 0;  ///< the request's round trip, when ok
    std::string error;           ///< when not ok; never holds the token

    /// "可用 · 230 ms", or the error.
    std::string text() const;
};

/// Reads the files an agent itself reads at start: Codex's config.toml and .env (then the client's
/// codex.env, which the terminal applies), Claude Code's settings.json "env" (then its tool env file),
/// the tool env file for the others. Without `home`, the user's own files, where the agents' own
/// variables (CODEX_HOME, CLAUDE_CONFIG_DIR) say. DesktopClientError names the file or the value that
/// is missing.
AgentEndpoint read_agent_endpoint(const std::string& tool_id,
                                  const std::optional<std::filesystem::path>& home);

/// Sends one minimal request the way the agent does, with what read_agent_endpoint finds. Never throws
/// for a failure of the agent's files, the network or the gateway: those are the result's error.
AgentProbeResult probe_agent(const std::string& tool_id, const std::optional<std::filesystem::path>& home,
                             const platform::HttpOptions& http_options = {});

/// probe_agent for each id, all at once; results in the order of the ids.
std::vector<AgentProbeResult> probe_agents(const std::vector<std::string>& tool_ids,
                                           const std::optional<std::filesystem::path>& home,
                                           const platform::HttpOptions& http_options = {});

}  // namespace falvorn::desktop_client
