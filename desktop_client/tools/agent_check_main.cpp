// agent_check [--home DIR] TOOL_ID...: the card's "测试" from a shell. Reads each agent's own files
// under the home, sends one minimal request the way that agent does and prints "{tool_id}: {result}"
// per agent. Exit status 0 when every agent reached the gateway, 1 when one did not, 2 on a usage error.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/agent_probe.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
    std::string home;
    std::vector<std::string> tool_ids;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "--home" && k + 1 < argc) {
            home = argv[++k];
        } else if (arg.starts_with("-")) {
            std::cerr << "usage: agent_check [--home DIR] TOOL_ID...\n";
            return 2;
        } else {
            tool_ids.emplace_back(arg);
        }
    }
    if (tool_ids.empty()) {
        std::cerr << "usage: agent_check [--home DIR] TOOL_ID...\n";
        return 2;
    }
    const auto resolved = falvorn::platform::resolve_home(home.empty() ? std::nullopt : std::optional(home));
    bool all_ok = true;
    for (const auto& result : falvorn::desktop_client::probe_agents(tool_ids, resolved)) {
        std::cout << result.tool_id << ": " << result.text() << "\n";
        all_ok = all_ok && result.ok;
    }
    return all_ok ? 0 : 1;
}
