#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop_client/agents.h"
#include "desktop_client/gateway.h"
#include "desktop_client/installer.h"

namespace falvorn::desktop_client {

/// One entry of the gateway's tool catalog as the client reads it.
struct ToolCatalogEntry {
    std::string tool_id;
    bool available = false;    ///< true only when the gateway sent the boolean true
    std::string reason;        ///< why it cannot be installed now; "" when none
    std::string display_name;  ///< "" when none
    InstallSource source;      ///< what the installer judges the entry by
};

/// Catalog entries by tool id.
using ToolCatalog = std::map<std::string, ToolCatalogEntry>;

/// The entries of a catalog response's "tools" list, keyed by their "tool_id" as text. A missing, null or
/// non-list "tools" is an empty catalog; an entry that is not an object or has no (or a null) "tool_id"
/// is left out; a later entry with the same id replaces an earlier one.
ToolCatalog read_tool_catalog(const Json& response);

/// Everything a sign-in brings back.
struct SignIn {
    ActivationState state;
    UsageSummary usage;                                 ///< read from the usage response
    ToolCatalog catalog;                                ///< read from the catalog response
    std::map<std::string, AgentStatus> agent_statuses;  ///< by tool id, one per detected agent
};

/// Detects one agent (agent_status in the window; tests pass their own).
using AgentDetector = std::function<AgentStatus(const std::string& tool_id)>;

/// Activates with the code and the device identifier, then asks for the catalog and the usage (on the
/// connection the activation opened, when the session keeps it: both at once over HTTP/2, the catalog
/// first over HTTP/1.1) while the agents `tool_ids` are detected beside them, each in turn, on a thread
/// of their own. Returns only when detection is done. The first failure is thrown, in the order
/// catalog, usage, detection, once detection has ended; a failed activation asks for nothing else, and
/// after a failed catalog request the usage is not asked for or its answer not used.
SignIn sign_in(const GatewayClient& gateway, const std::string& code, const std::string& fingerprint,
               const std::vector<std::string>& tool_ids, const AgentDetector& detect);

}  // namespace falvorn::desktop_client
