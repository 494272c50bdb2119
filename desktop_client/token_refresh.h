#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/activation_record.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {

/// What a sign-in did to the files of one agent the client had configured before.
struct TokenRefresh {
    std::string agent;  ///< "codex" (desktop app and command line share one configuration) or a tool id
    std::string name;   ///< "Codex", "Claude Code", ...
    bool ok = false;
    bool agent_settings = false;  ///< the agent's own settings file was rewritten too
    std::string path;             ///< the main file rewritten, when ok
    std::string error;            ///< why not, when not ok; never holds the token

    /// The log line: "已为 Claude Code 写入新令牌：{path}" or "未能为 Codex 写入新令牌：{error}".
    std::string log_line() const;
};

/// After a sign-in: rewrites, with the new activation payload, the files of every agent the client
/// configured before under `home` (its state file there tells; none: the user's own home, with the
/// agents' files where their own variables say), the agent's own settings file included when the
/// client merged into it before. Agents never configured are left alone; one failure does not stop the
/// others. Never forces over a Codex configuration the client does not manage.
std::vector<TokenRefresh> refresh_configured_agents(const client::ActivationRecord& payload,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace falvorn::desktop_client
