/*
 * Refreshes the files of agents the client configured before, using a new activation payload.
 * Codex and each supported tool count as configured only when their state file exists under the
 * resolved home. For each one, the code first decides whether the agent's own settings file was
 * merged into before, using the merge record or else the saved token. It then calls the matching
 * writer with that answer. Each agent yields one TokenRefresh, and an exception only marks that
 * agent as failed.
 */
#include "desktop_client/token_refresh.h"

#include <exception>
#include <optional>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/agent_table.h"
#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/managed_file_io.h"
#include "client/openclaw_settings.h"
#include "client/tool_config_writer.h"
#include "platform/files.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// A missing file and a file that cannot be read both give none, so callers treat an unreadable
// file as an absent one.
std::optional<std::string> read_or_none(const fs::path& path) {
    try {
        return platform::path_exists(path) ? std::optional(client::read_utf8_file(path)) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Whether the client merged into `agent_file` before: the merge record names it; without a record
/// (files from before the record existed), whether the file still holds the token the client's own
/// env file holds, which only a merge can have put there.
bool merged_before(const fs::path& home, const fs::path& agent_file, const std::string& client_token) {
    // When a record file exists, its answer is final: unparsable text, or a record without a
    // "files" object, gives false without falling back to the token search.
    if (const auto record_text = read_or_none(client::paths::settings_record_path(home))) {
        try {
            const Json record = platform::parse_json(*record_text);
            const auto files = record.find("files");
            return files != record.end() && files->is_object() && files->contains(agent_file.string());
        } catch (const std::exception&) {
            return false;
        }
    }
    // Without a record, an empty token never counts as found, because searching for "" would match
    // any file.
    const auto text = read_or_none(agent_file);
    return text && !client_token.empty() && text->find(client_token) != std::string::npos;
}

// A missing file, an unreadable file and a missing key all give "", which merged_before treats as
// no token.
std::string env_value(const fs::path& env_file, const std::string& key) {
    try {
        const client::EnvMap env = client::read_env_file(env_file);
        const auto found = env.find(key);
        return found == env.end() ? "" : found->second;
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

// ok decides which line is built: on success it names the path, otherwise the error text.
std::string TokenRefresh::log_line() const {
    return ok ? "已为 " + name + " 写入新令牌：" + path : "未能为 " + name + " 写入新令牌：" + error;
}

std::vector<TokenRefresh> refresh_configured_agents(const client::ActivationRecord& payload,
                                                    const std::optional<fs::path>& home) {
    std::vector<TokenRefresh> results;
    // The writers take the same home, so they rewrite the very files found here.
    const std::optional<std::string> home_text = home ? std::optional(home->string()) : std::nullopt;
    // home_text is passed on to the writers as well, so they resolve the same home that files.home
    // came from.
    const client::AgentFiles files = client::agent_files(home_text);

    const fs::path codex_env = client::paths::codex_env_path(files.home);
    // Codex gets an entry only when its state file exists; a Codex never configured produces no
    // result at all.
    if (platform::path_exists(client::paths::codex_state_path(files.home))) {
        TokenRefresh refresh;
        refresh.agent = "codex";
        refresh.name = "Codex";
        try {
            // The saved token is read from the client's Codex env file and searched for in the
            // Codex agent's env file.
            refresh.agent_settings =
                merged_before(files.home, files.codex_agent_env(),
                              env_value(codex_env, std::string(client::CODEX_TOKEN_KEY)));
            const client::CodexWriteResult written = client::write_codex_config(
                client::activation_config_from_payload(payload), home_text, false, refresh.agent_settings);
            refresh.ok = true;
            refresh.path = written.config_path.string();
        } catch (const std::exception& error) {
            refresh.error = error.what();
        }
        results.push_back(std::move(refresh));
    }

    // Tools follow Codex in the order of SUPPORTED_TOOLS, and only those with a state file get an
    // entry.
    for (const std::string_view id : client::SUPPORTED_TOOLS) {
        const std::string tool_id(id);
        if (!platform::path_exists(client::paths::tool_state_path(files.home, tool_id))) {
            continue;
        }
        TokenRefresh refresh;
        refresh.agent = tool_id;
        refresh.name = std::string(client::find_agent(tool_id)->display_name);
        try {
            // Only claude_settings and openclaw_config agents are checked for an earlier merge;
            // for any other agent, agent_settings stays false.
            const client::AgentSettingsFile own_file = client::find_agent(tool_id)->settings_file;
            if (own_file == client::AgentSettingsFile::claude_settings) {
                const fs::path env_file = client::paths::tool_env_path(files.home, tool_id);
                // ANTHROPIC_AUTH_TOKEN is preferred, and ANTHROPIC_API_KEY is tried only when the
                // first is empty or absent.
                std::string token = env_value(env_file, "ANTHROPIC_AUTH_TOKEN");
                if (token.empty()) {
                    token = env_value(env_file, "ANTHROPIC_API_KEY");
                }
                refresh.agent_settings = merged_before(files.home, files.claude_settings(), token);
            }
            if (own_file == client::AgentSettingsFile::openclaw_config) {
                const fs::path env_file = client::paths::tool_env_path(files.home, tool_id);
                refresh.agent_settings =
                    merged_before(files.home, files.openclaw_config,
                                  env_value(env_file, std::string(client::OPENCLAW_TOKEN_KEY)));
            }
            // Writing one tool id at a time keeps one tool's failure from touching the others; an
            // empty result makes at(0) throw, which counts as a failure.
            const std::vector<client::ToolConfigWriteResult> written =
                client::write_supported_tool_configs(payload, home_text, {tool_id}, refresh.agent_settings);
            refresh.ok = true;
            refresh.path = written.at(0).env_path.string();
        } catch (const std::exception& error) {
            // On failure ok stays false and path stays empty; only the message is kept.
            refresh.error = error.what();
        }
        results.push_back(std::move(refresh));
    }
    return results;
}

}  // namespace falvorn::desktop_client
