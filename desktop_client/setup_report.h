#pragma once

#include <optional>
#include <string>

#include "desktop_client/agent_probe.h"
#include "platform/http.h"
#include "platform/json_text.h"

// What the window's report adds after the machine's readiness: one row per agent the client has set up
// and one for the gateway, each saying what to press when something is wrong. The command-line
// preflight does not include them.
namespace falvorn::desktop_client {

using Json = platform::Json;

/// What the setup rows are checked against.
struct SetupCheckInput {
    std::optional<std::string> home;         ///< default: the current user's home
    std::optional<std::string> search_path;  ///< default: this process's PATH
    std::string server_url;                  ///< the gateway address of the sign-in
    std::string token;                       ///< the signed-in token; empty when not signed in
    platform::HttpOptions http_options;      ///< for the one usage request
    /// The signed-in activation's addresses: an agent's row warns when the agent points elsewhere or
    /// would hand the gateway a credential of the user's. None: not checked.
    std::optional<GatewayAddresses> gateway;
};

/// Rows in the preflight's check form {"name", "status", "detail"}, status "pass", "warn" or "fail":
/// one per configured agent (Codex when its configuration was written, then each command-line agent
/// with a configuration of the client's), in the dashboard's order, then "网关". An agent's row checks
/// that its files are present, that every token in them is the signed-in one (compared by content;
/// only a 12-character prefix is ever shown), that it points at the gateway with the client's
/// credential (as the probe reads it, sending nothing) and that its command is found. The gateway row makes
/// one usage request with the token. Never throws for what it checks: each problem becomes its row's detail.
Json setup_checks(const SetupCheckInput& input);

/// The window's readiness report: the machine's, then what the user set up.
struct PreflightReport {
    Json machine;                ///< desktop_preflight's result
    Json setup = Json::array();  ///< setup_checks' rows

    /// format_preflight's lines, then one "[STATUS] name: detail" line per setup row.
    std::string text() const;
};

/// desktop_preflight for `input.home` and `codex_command`, then setup_checks(input). Errors of the
/// machine's checks pass on as desktop_preflight's do.
PreflightReport window_preflight(const SetupCheckInput& input, const std::string& codex_command);

}  // namespace falvorn::desktop_client
