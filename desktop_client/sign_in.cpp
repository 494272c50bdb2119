#include "desktop_client/sign_in.h"

#include <exception>
#include <future>
#include <utility>

namespace falvorn::desktop_client {

ToolCatalog read_tool_catalog(const Json& response) {
    ToolCatalog catalog;
    if (!response.is_object()) {
        return catalog;
    }
    const auto tools = response.find("tools");
    if (tools == response.end() || !tools->is_array()) {
        return catalog;
    }
    for (const Json& entry : *tools) {
        if (!entry.is_object()) {
            continue;
        }
        const auto id = entry.find("tool_id");
        if (id == entry.end() || id->is_null()) {
            continue;
        }
        ToolCatalogEntry read;
        read.tool_id = platform::display_text(*id);
        read.available = platform::field_is_true(entry, "available");
        read.reason = platform::field_display_text(entry, "reason");
        read.display_name = platform::field_display_text(entry, "display_name");
        read.source = entry;
        catalog.insert_or_assign(read.tool_id, std::move(read));
    }
    return catalog;
}

SignIn sign_in(const GatewayClient& gateway, const std::string& code, const std::string& fingerprint,
               const std::vector<std::string>& tool_ids, const AgentDetector& detect) {
    ActivationState state = gateway.activate(code, fingerprint);
    const std::string token = state.token;

    // The three parts need only the token; running them together saves the user two waits for the
    // gateway and the seconds detection may take. Each future is waited for before anything is thrown,
    // so no part outlives the references it holds.
    auto catalog = std::async(std::launch::async, [&gateway, &token] { return gateway.tool_catalog(token); });
    auto usage = std::async(std::launch::async, [&gateway, &token] { return gateway.usage(token); });
    auto statuses = std::async(std::launch::async, [&tool_ids, &detect] {
        std::map<std::string, AgentStatus> found;
        for (const std::string& tool_id : tool_ids) {
            found[tool_id] = detect(tool_id);
        }
        return found;
    });
    catalog.wait();
    usage.wait();
    statuses.wait();

    SignIn result;
    result.catalog = read_tool_catalog(catalog.get());
    result.usage = usage.get();
    result.agent_statuses = statuses.get();
    result.state = std::move(state);
    return result;
}

}  // namespace falvorn::desktop_client
