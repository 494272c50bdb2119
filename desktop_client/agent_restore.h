#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// "还原": gives an agent's own files back to what they were before the client first wrote into them,
// where the client holds the user's original, and takes away the client's own files for the agent, so
// that nothing configures it again at the next sign-in.
namespace falvorn::desktop_client {

/// A file of the agent's that the client gave back.
struct RestoredFile {
    std::string path;
    bool removed = false;  ///< it was not there before the client wrote it, and is gone again
};

/// Why an agent's file was left as it stands.
enum class KeptReason {
    changed_since,  ///< the user (or the agent) changed it after the client wrote it
    not_ours,       ///< it no longer is the file the client wrote
};

/// A file of the agent's that the client left (wholly or in part) as it stands.
struct KeptFile {
    std::string path;
    KeptReason why = KeptReason::changed_since;
    /// The entries left because they changed since; empty when the whole file was left.
    std::vector<std::string> entries;

    /// Says, in Chinese, which file was left and why.
    std::string text() const;
};

/// What "还原" would touch: the agent's own files the client wrote into and its own files for it.
struct RestorePlan {
    std::vector<std::string> tool_ids;      ///< the cards sharing these files, in the agent table's order
    std::vector<std::string> agent_files;   ///< the agent's files the client wrote into, as they are now
    std::vector<std::string> client_files;  ///< the client's own files for the agent

    bool empty() const { return agent_files.empty() && client_files.empty(); }
};

/// What "还原" did.
struct AgentRestoreResult {
    std::vector<std::string> tool_ids;  ///< the cards now unconfigured
    std::vector<RestoredFile> restored;
    std::vector<KeptFile> kept;
    std::vector<std::string> cleared;  ///< the client's own files for the agent that were removed

    /// One line per file, in Chinese, for the log.
    std::vector<std::string> log_lines() const;
};

/// The cards whose agent's files are `tool_id`'s (the Codex command line and desktop application share
/// theirs), in the agent table's order; `tool_id` alone for the others and none for an unknown id.
std::vector<std::string> cards_sharing_files(const std::string& tool_id);

/// Whether the client holds a configuration of `tool_id` under `home` (none: the user's own home): its own
/// env or state file for the agent.
bool agent_configured(const std::string& tool_id,
                      const std::optional<std::filesystem::path>& home = std::nullopt);

/// The files restore_agent would touch; reads only. Throws DesktopClientError for an unknown agent.
RestorePlan plan_restore(const std::string& tool_id,
                         const std::optional<std::filesystem::path>& home = std::nullopt);

/// Gives `tool_id`'s own files back under the home's settings lock: each merged file loses the client's
/// entries and gets back what they replaced (an entry the user changed since stays and is named); Codex's
/// config.toml, while it is still the client's and unchanged since, becomes the backup of its first
/// replacement again, or goes when there was none. The client's own files for the agent are removed.
/// The Codex command line and the desktop application share their files, so both are restored.
/// Throws DesktopClientError for an unknown agent or a file that cannot be read back (nothing changed).
AgentRestoreResult restore_agent(const std::string& tool_id,
                                 const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace falvorn::desktop_client
