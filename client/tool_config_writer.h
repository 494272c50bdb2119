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
    /// The agent's own settings file that received the gateway values (Claude Code's settings.json,
    /// OpenClaw's openclaw.json); only when agent settings were asked for and the tool has such a file.
    std::optional<std::filesystem::path> agent_settings_path;
    /// OpenClaw's .env that received the token.
    std::optional<std::filesystem::path> agent_env_path;
    /// Entries of the agent's own file that take the model away from the gateway's.
    std::vector<std::string> agent_settings_overrides;
    /// OpenClaw's own validation accepted what was written (false: OpenClaw is not installed).
    std::optional<bool> agent_settings_checked;
    /// What the user should know about the agent's own file as merged, e.g. a proxy of theirs that the
    /// token would cross unencrypted; nothing of theirs is changed for it.
    std::vector<std::string> agent_settings_warnings = {};
    /// Why nothing was written into that file although agent settings were asked for.
    std::optional<std::string> agent_settings_error;

    /// Keys "tool_id", "env_path", "profile_path", "state_path", "mode"; paths as text. With agent
    /// settings written, "agent_settings_path" follows (then for OpenClaw "agent_env_path",
    /// "agent_settings_checked" and, when there are any, "agent_settings_overrides"), then any
    /// "agent_settings_warnings"; when they could not be written, "agent_settings_error".
    platform::Json to_dict() const;
};

/// Outcome of remove_tool_agent_settings.
struct ToolAgentSettingsRemoval {
    std::string tool_id;
    std::filesystem::path agent_settings_path;
    std::optional<std::filesystem::path> agent_env_path;  ///< OpenClaw's .env
    bool removed = false;           ///< the file changed: the client's entries are gone, the user's back
    std::vector<std::string> kept;  ///< entries left because the user changed them since the merge
    std::vector<std::string> restored = {};  ///< the user's entries brought back into an object they took out
};

/// True when `tool_id` is one of SUPPORTED_TOOLS (exact comparison).
bool is_supported_tool(std::string_view tool_id);

/// The state map of a profile: "managed", "tool_id", "display_name", "model", "env_preview"
/// (redacted), "command_candidates", "updated_at" (ISO UTC time taken at the call).
platform::Json render_state(const ToolProfile& profile);

/// Writes H/.falvorn/tools/{id}/{id}.env, profile.json and state.json (all 0600), H being `home`
/// (or the user's home when absent or empty) resolved. Throws ToolConfigError
/// "unsupported tool writer: {id}"; file-system errors pass on unchanged.
/// With `agent_settings`, Claude Code's values also go into its own settings.json (claude_config_dir),
/// merged as CLAUDE_OWNED_ENTRIES say, and the record under H/.falvorn learns what the merge replaced; a
/// file that cannot be merged throws ToolConfigError naming it before anything is written. Without an
/// Anthropic base URL that file is left alone and agent_settings_error says why; the rest is written.
ToolConfigWriteResult write_tool_config(const ToolProfile& profile,
                                        const std::optional<std::string>& home = std::nullopt,
                                        bool agent_settings = false);

/// Derives the profiles once and writes every id of `tool_ids` in the order given (an id given twice
/// is written twice). Throws ToolProfileError when the payload has no token (nothing written) and
/// ToolConfigError at the first unsupported id (the ids before it stay written).
std::vector<ToolConfigWriteResult> write_supported_tool_configs(const ActivationRecord& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids,
                                                                bool agent_settings = false);
/// The same from the parsed payload, read into its record first.
std::vector<ToolConfigWriteResult> write_supported_tool_configs(const platform::Json& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids,
                                                                bool agent_settings = false);

/// The tools that have settings files of their own, in the order removal takes them.
inline constexpr std::string_view AGENT_SETTINGS_TOOLS[] = {"claude_code", "openclaw"};

/// Takes the client's entries back out of the tool's own files (Claude Code's settings.json; OpenClaw's
/// openclaw.json and .env) and restores what they replaced, as the record says; writes nothing else.
/// Throws ToolConfigError for a file that cannot be read back (left untouched).
ToolAgentSettingsRemoval remove_tool_agent_settings(const std::optional<std::string>& home = std::nullopt,
                                                    std::string_view tool_id = "claude_code");

/// Same, for all SUPPORTED_TOOLS in their order.
std::vector<ToolConfigWriteResult> write_supported_tool_configs(
    const ActivationRecord& activation_payload, const std::optional<std::string>& home = std::nullopt);
std::vector<ToolConfigWriteResult> write_supported_tool_configs(
    const platform::Json& activation_payload, const std::optional<std::string>& home = std::nullopt);

namespace tool_config_writer {
// The managed marker and the atomic writer are shared with the other writers (managed_file_io.h).
using falvorn::client::MANAGED_MARKER;
}  // namespace tool_config_writer

}  // namespace falvorn::client
