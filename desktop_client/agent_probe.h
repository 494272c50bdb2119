#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/activation_record.h"
#include "client/agent_table.h"
#include "platform/http.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {

/// The wire protocol an agent speaks to its model endpoint: the agent table's.
using AgentProtocol = client::ModelApi;

/// The addresses the signed-in gateway gives each agent: what the writers put into the agents' files.
struct GatewayAddresses {
    std::map<std::string, std::string, std::less<>> by_tool;  ///< tool id → base address; absent: none

    /// The address for `tool_id`; "" when the gateway gives that agent none.
    std::string of(std::string_view tool_id) const;
};

/// The addresses an activation payload gives each agent of the agent table, read as the writers read
/// them. An agent the payload has no address for is left out.
GatewayAddresses gateway_addresses(const client::ActivationRecord& payload);

/// The addresses the client last wrote for each agent, from its own state under `home` (codex's state
/// and each tool's state.json): what a command-line check compares against when it has no activation.
GatewayAddresses gateway_addresses_from_client_state(const std::filesystem::path& home);

/// True when both are the same endpoint: scheme and host compared without case, a missing port is the
/// scheme's own, and the path without its trailing "/".
bool same_address(std::string_view a, std::string_view b);

/// How a probe ended.
enum class AgentProbeStatus {
    reached,             ///< the gateway answered with success
    not_configured,      ///< the agent's files lack what it needs; nothing was sent
    not_the_gateway,     ///< the agent points at another address or provider; nothing was sent
    foreign_credential,  ///< the agent would send the gateway a credential that is not the client's;
                         ///< nothing was sent
    failed,              ///< sent, and the network or the gateway failed
};

/// The outcome of one probe: the gateway answered with success, or why not in plain words.
struct AgentProbeResult {
    std::string tool_id;
    AgentProbeStatus status = AgentProbeStatus::failed;
    long long milliseconds = 0;  ///< the request's round trip, when reached
    std::string error;           ///< when not reached; never holds a token

    bool ok() const { return status == AgentProbeStatus::reached; }
    /// "可用 · 230 ms", or the error.
    std::string text() const;
};

/// Sends one minimal request the way the agent does: to the address and with the credentials the agent
/// takes from its own files (Codex's config.toml and .env, then the client's codex.env, which the
/// terminal applies; Claude Code's settings.json, then its tool env file; OpenClaw's openclaw.json and
/// .env, then its tool env file; Hermes's tool env file). Without `home`, the user's own files, where the
/// agents' own variables say. Sends nothing when the agent is not configured, points elsewhere than
/// `gateway`, or would hand the gateway a credential that is not the client's. Never throws for a failure of
/// the agent's files, the network or the gateway: those are the result's error.
AgentProbeResult probe_agent(const std::string& tool_id, const std::optional<std::filesystem::path>& home,
                             const GatewayAddresses& gateway, const platform::HttpOptions& http_options = {});

/// What probe_agent would report without sending anything: the agent is not configured, points
/// elsewhere than `gateway`, or would hand the gateway a credential that is not the client's. None when
/// probe_agent would send its request. Reads the files only.
std::optional<AgentProbeResult> agent_refusal(const std::string& tool_id,
                                              const std::optional<std::filesystem::path>& home,
                                              const GatewayAddresses& gateway);

/// probe_agent for each id, all at once; results in the order of the ids.
std::vector<AgentProbeResult> probe_agents(const std::vector<std::string>& tool_ids,
                                           const std::optional<std::filesystem::path>& home,
                                           const GatewayAddresses& gateway,
                                           const platform::HttpOptions& http_options = {});

}  // namespace falvorn::desktop_client
