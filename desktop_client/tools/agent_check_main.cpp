// agent_check [--home DIR] [--activation FILE] TOOL_ID...: the card's "测试" from a shell. Reads each
// agent's own files under the home and, when the agent points at the gateway, sends one minimal request
// the way that agent does; prints "{tool_id}: {result}" per agent. The gateway's addresses come from
// the saved activation response, else from what the client last wrote under the home. Exit status 0
// when every agent reached the gateway, 1 when one did not, 2 on a usage error or an unreadable
// activation file.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/tool_profiles.h"
#include "desktop_client/agent_probe.h"
#include "platform/paths.h"

namespace {

constexpr const char* USAGE = "usage: agent_check [--home DIR] [--activation FILE] TOOL_ID...\n";

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    std::optional<std::string> activation;
    std::vector<std::string> tool_ids;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "--home" && k + 1 < argc) {
            home = argv[++k];
        } else if (arg == "--activation" && k + 1 < argc) {
            activation = argv[++k];
        } else if (arg.starts_with("-")) {
            std::cerr << USAGE;
            return 2;
        } else {
            tool_ids.emplace_back(arg);
        }
    }
    if (tool_ids.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    const auto resolved = falvorn::platform::resolve_home(home.empty() ? std::nullopt : std::optional(home));
    falvorn::desktop_client::GatewayAddresses gateway;
    if (activation) {
        try {
            gateway = falvorn::desktop_client::gateway_addresses(
                falvorn::client::ActivationRecord(falvorn::client::load_activation_payload(*activation)));
        } catch (const std::exception& error) {
            std::cerr << "agent_check: " << error.what() << "\n";
            return 2;
        }
    } else {
        gateway = falvorn::desktop_client::gateway_addresses_from_client_state(resolved);
    }
    bool all_ok = true;
    for (const auto& result : falvorn::desktop_client::probe_agents(tool_ids, resolved, gateway)) {
        std::cout << result.tool_id << ": " << result.text() << "\n";
        all_ok = all_ok && result.ok();
    }
    return all_ok ? 0 : 1;
}
