#pragma once

#include <optional>
#include <string>

#include "desktop_client/gateway.h"
#include "platform/system_info.h"

namespace falvorn::desktop_client {

/// Where configure_assistant_agent wrote, and whether the file was new.
struct AssistantAgentRecord {
    std::string state_path;
    std::string mode;  ///< "created" or "updated"

    /// {"state_path", "mode"}.
    Json to_dict() const;
};

/// Records in ~/.falvorn/assistant-state.json that the install assistant is active (token prefix only,
/// never the token). `home` defaults to the current user's home.
AssistantAgentRecord configure_assistant_agent(const ActivationState& state, const std::string& server_url,
                                               const std::optional<std::string>& home = std::nullopt);

/// The built-in answer for a topic ("install", "activate", "quota", "troubleshoot"; any other topic
/// gives the "install" answer). Lines joined by "\n", no final newline.
std::string assistant_answer(const std::string& topic, const std::string& token_prefix = "",
                             const std::string& remaining = "");

/// What the assistant is asked for one question: the runtime ("{system} {release} / {machine}"), the
/// topic and the question, one per line.
std::string assistant_prompt(const platform::SystemFacts& facts, const std::string& topic,
                             const std::string& question);

/// The model a question goes to: the payload's models.default_text, "" when it has none.
std::string assistant_model(const client::ActivationRecord& payload);

/// Asks the gateway's chat endpoint about `question` on this machine; returns the answer's text,
/// trimmed ("" when the answer has none). The gateway's errors pass through.
std::string ask_assistant(const GatewayClient& client, const ActivationState& state, const std::string& topic,
                          const std::string& question);

}  // namespace falvorn::desktop_client
