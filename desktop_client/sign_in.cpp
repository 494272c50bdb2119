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
        read.source = read_install_source(entry);
        catalog.insert_or_assign(read.tool_id, std::move(read));
    }
    return catalog;
}

SignIn sign_in(const GatewayClient& gateway, const std::string& code, const std::string& fingerprint,
               const std::vector<std::string>& tool_ids, const AgentDetector& detect) {
    ActivationState state = gateway.activate(code, fingerprint);
    const std::string token = state.token;

    // Detection needs nothing from the gateway, so it runs beside the requests. The catalog and the
    // usage share the connection the activation opened: at once over HTTP/2, one after the other over
    // HTTP/1.1, where a second connection's TCP and TLS handshakes would cost more round trips than
    // waiting for the first answer. The detection future is waited for before anything is thrown, so it
    // never outlives the references it holds.
    auto statuses = std::async(std::launch::async, [&tool_ids, &detect] {
        std::map<std::string, AgentStatus> found;
        for (const std::string& tool_id : tool_ids) {
            found[tool_id] = detect(tool_id);
        }
        return found;
    });
    Json catalog;
    Json usage;
    std::exception_ptr gateway_failure;
    try {
        GatewayClient::CatalogAndUsage answers = gateway.tool_catalog_and_usage(token);
        catalog = std::move(answers.catalog);
        usage = std::move(answers.usage);
    } catch (...) {
        gateway_failure = std::current_exception();
    }
    statuses.wait();
    if (gateway_failure) {
        std::rethrow_exception(gateway_failure);
    }

    SignIn result;
    result.catalog = read_tool_catalog(catalog);
    result.usage = read_usage(usage);
    result.agent_statuses = statuses.get();
    result.state = std::move(state);
    return result;
}

}  // namespace falvorn::desktop_client
