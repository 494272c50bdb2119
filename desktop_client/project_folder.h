#pragma once

#include <filesystem>
#include <string>

#include "client/agent_table.h"

namespace falvorn::desktop_client {

/// Why `folder` cannot be the folder "打开" starts `agent` in, told to the user in Chinese; "" when it
/// can. A folder must exist; for an agent that remembers its trust only below the home folder, the home
/// folder and every folder above it are refused (compared after resolving links, so a link to the home
/// folder is the home folder). `home` is the user's home folder.
std::string project_folder_refusal(const client::AgentEntry& agent, const std::filesystem::path& folder,
                                   const std::filesystem::path& home);

}  // namespace falvorn::desktop_client
