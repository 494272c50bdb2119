#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/managed_file_io.h"
#include "client/tool_profiles.h"
#include "platform/json_text.h"

namespace falvorn::client {

/// Error of the tool-configuration writer; carries only a message.
class ToolConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The tools this writer configures, in the order they are written by default. "codex" has its own
/// writer and is not among them.
inline constexpr std::string_view SUPPORTED_TOOLS[] = {"claude_code", "hermes", "openclaw"};

/// What one tool write produced. `mode` is "created" or "updated".
struct ToolConfigWriteResult {
    std::string tool_id;
    std::filesystem::path env_path;
    std::filesystem::path profile_path;
    std::filesystem::path state_path;
    std::string mode;
    /// Claude Code's own settings.json that received the gateway values; only when agent settings
    /// were asked for and the tool has such a file.
    std::optional<std::filesystem::path> agent_settings_path;
    /// The copy of that file from before the client's first change, when this write made it.
    std::optional<std::filesystem::path> agent_settings_backup_path;

    /// Keys "tool_id", "env_path", "profile_path", "state_path", "mode"; paths as text. With agent
    /// settings written, "agent_settings_path" and "agent_settings_backup_path" ("" when none) follow.
    platform::Json to_dict() const;
};

/// Outcome of remove_tool_agent_settings.
struct ToolAgentSettingsRemoval {
    std::filesystem::path agent_settings_path;
    bool removed = false;  ///< at least one of the client's keys was there and is gone
};

/// True when `tool_id` is one of SUPPORTED_TOOLS (exact comparison).
bool is_supported_tool(std::string_view tool_id);

/// The state map of a profile: "managed", "tool_id", "display_name", "model", "env_preview"
/// (redacted), "command_candidates", "updated_at" (ISO UTC time taken at the call).
platform::Json render_state(const ToolProfile& profile);

/// Writes H/.falvorn/tools/{id}/{id}.env, profile.json and state.json (all 0600), H being `home`
/// (or the user's home when absent or empty) resolved. Throws ToolConfigError
/// "unsupported tool writer: {id}"; file-system errors pass on unchanged.
/// With `agent_settings`, Claude Code's values also go into the `env` object of its own
/// settings.json ($CLAUDE_CONFIG_DIR, else H/.claude), merged; a file that cannot be merged throws
/// ToolConfigError naming it before anything is written.
ToolConfigWriteResult write_tool_config(const ToolProfile& profile,
                                        const std::optional<std::string>& home = std::nullopt,
                                        bool agent_settings = false);

/// Derives the profiles once and writes every id of `tool_ids` in the order given (an id given twice
/// is written twice). Throws ToolProfileError when the payload has no token (nothing written) and
/// ToolConfigError at the first unsupported id (the ids before it stay written).
std::vector<ToolConfigWriteResult> write_supported_tool_configs(const platform::Json& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids,
                                                                bool agent_settings = false);

/// Takes the client's keys back out of Claude Code's settings.json, leaving everything else; writes
/// nothing else. Throws ToolConfigError for a file that is not valid JSON (left untouched).
ToolAgentSettingsRemoval remove_tool_agent_settings(const std::optional<std::string>& home = std::nullopt);

/// Same, for all SUPPORTED_TOOLS in their order.
std::vector<ToolConfigWriteResult> write_supported_tool_configs(
    const platform::Json& activation_payload, const std::optional<std::string>& home = std::nullopt);

namespace tool_config_writer {
// The managed marker and the atomic writer are shared with the other writers (managed_file_io.h).
using falvorn::client::MANAGED_MARKER;
}  // namespace tool_config_writer

}  // namespace falvorn::client
