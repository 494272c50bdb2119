/*
 * Writes the files that activate a tool under a home: the env bundle, profile.json and state.json,
 * and optionally the settings files of Claude Code or OpenClaw that belong to that tool.
 * write_tool_config takes the home's settings lock, composes every text and settings change first,
 * and only then writes, so a failure while composing leaves all files untouched.
 * remove_tool_agent_settings undoes the agent-settings part under the same lock.
 * AgentSettingsError from the helpers is turned into ToolConfigError, so callers catch a single
 * type. The write_supported_tool_configs overloads run write_tool_config once per tool id, and
 * each run takes its own lock.
 */
#include "client/tool_config_writer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/agent_table.h"
#include "client/managed_file_io.h"
#include "client/openclaw_settings.h"
#include "client/settings_lock.h"
#include "client/tool_profiles.h"
#include "client/utc_time.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

Json string_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        list.push_back(item);
    }
    return list;
}

// A missing key and an empty value both give an empty string, so the checks on the gateway below
// treat the two cases alike.
std::string value_of(const ToolProfile& profile, const char* key) {
    const auto found = profile.env.find(key);
    return found == profile.env.end() ? std::string() : found->second;
}

// Converts the lock's timeout error into ToolConfigError and keeps its message, which names the
// home.
SettingsLock locked(const std::optional<std::string>& home) {
    try {
        return lock_agent_settings(home);
    } catch (const AgentSettingsError& error) {
        throw ToolConfigError(error.what());
    }
}

}  // namespace

// Optional fields are left out of the dict when they are unset or empty, so a tool without agent
// settings yields only the five core keys.
Json ToolConfigWriteResult::to_dict() const {
    Json dict = Json::object();
    dict["tool_id"] = tool_id;
    dict["env_path"] = env_path.string();
    dict["profile_path"] = profile_path.string();
    dict["state_path"] = state_path.string();
    dict["mode"] = mode;
    if (agent_settings_path) {
        dict["agent_settings_path"] = agent_settings_path->string();
    }
    if (agent_env_path) {
        dict["agent_env_path"] = agent_env_path->string();
    }
    if (agent_settings_checked) {
        dict["agent_settings_checked"] = *agent_settings_checked;
    }
    if (!agent_settings_overrides.empty()) {
        dict["agent_settings_overrides"] = string_list(agent_settings_overrides);
    }
    if (!agent_settings_warnings.empty()) {
        dict["agent_settings_warnings"] = string_list(agent_settings_warnings);
    }
    if (agent_settings_error) {
        dict["agent_settings_error"] = *agent_settings_error;
    }
    return dict;
}

bool is_supported_tool(std::string_view tool_id) {
    return std::find(std::begin(SUPPORTED_TOOLS), std::end(SUPPORTED_TOOLS), tool_id) !=
           std::end(SUPPORTED_TOOLS);
}

// The preview comes from redact_env, and updated_at records the time of the call.
Json render_state(const ToolProfile& profile) {
    Json env_preview = Json::object();
    for (const auto& [key, value] : redact_env(profile.env)) {
        env_preview[key] = value;
    }
    Json state = Json::object();
    state["managed"] = true;
    state["tool_id"] = profile.tool_id;
    state["display_name"] = profile.display_name;
    state["model"] = profile.model;
    state["env_preview"] = std::move(env_preview);
    state["command_candidates"] = string_list(profile.command_candidates);
    state["updated_at"] = iso_utc_now();
    return state;
}

ToolConfigWriteResult write_tool_config(const ToolProfile& profile, const std::optional<std::string>& home,
                                        bool agent_settings) {
    // Checked before the lock is taken, so an unsupported tool touches nothing on disk, not even
    // the home directory.
    if (!is_supported_tool(profile.tool_id)) {
        throw ToolConfigError("unsupported tool writer: " + profile.tool_id);
    }
    const fs::path home_dir = platform::resolve_home(home);
    const fs::path tool_dir = paths::tool_dir(home_dir, profile.tool_id);
    // Held from the first read of the record to the last write, so that parallel runs do not interleave.
    const SettingsLock lock = locked(home);
    ToolConfigWriteResult result{
        .tool_id = profile.tool_id,
        .env_path = paths::tool_env_path(home_dir, profile.tool_id),
        .profile_path = tool_dir / "profile.json",
        .state_path = tool_dir / "state.json",
        .mode = "created",
        .agent_settings_path = std::nullopt,
        .agent_env_path = std::nullopt,
        .agent_settings_overrides = {},
        .agent_settings_checked = std::nullopt,
        .agent_settings_warnings = {},
        .agent_settings_error = std::nullopt,
    };
    // The mode is "updated" when any one of the three files already exists, even if the other two
    // are missing.
    if (platform::path_exists(result.env_path) || platform::path_exists(result.profile_path) ||
        platform::path_exists(result.state_path)) {
        result.mode = "updated";
    }

    // Everything is composed before the first write, so a failure to compose leaves the files alone.
    const std::string env_text = "# " + std::string(MANAGED_MARKER) + "\n" + render_env_bundle(profile);
    const std::string profile_text = platform::to_file_text(profile.to_dict());
    const Json state = render_state(profile);
    std::optional<SettingsChange> claude_settings;
    // Only tools whose settings file is claude_settings get this step. A missing base URL is
    // reported in agent_settings_error rather than thrown, and the tool's own files are still
    // written.
    if (agent_settings && settings_file_of(profile.tool_id) == AgentSettingsFile::claude_settings) {
        const ClaudeGateway gateway{value_of(profile, "ANTHROPIC_BASE_URL"),
                                    value_of(profile, "ANTHROPIC_AUTH_TOKEN"),
                                    value_of(profile, "ANTHROPIC_MODEL")};
        const platform::Environment environment = platform::current_environment();
        if (gateway.base_url.empty()) {
            // Without its endpoint the token would go to whatever endpoint the file names, or the vendor.
            result.agent_settings_error = "the activation names no Anthropic base URL, so " +
                                          agent_files(home, environment).claude_settings().string() +
                                          " was left as it is";
        } else {
            try {
                claude_settings = compose_claude_settings(home, environment, gateway);
            } catch (const AgentSettingsError& error) {
                throw ToolConfigError(error.what());
            }
        }
    }

    std::optional<OpenClawChanges> openclaw_settings;
    if (agent_settings && settings_file_of(profile.tool_id) == AgentSettingsFile::openclaw_config) {
        const OpenClawGateway gateway{value_of(profile, "FALVORN_BASE_URL"), profile.model};
        const platform::Environment environment = platform::current_environment();
        // Either value missing skips OpenClaw's settings and is reported in agent_settings_error.
        // The error names the base URL when both are missing.
        if (gateway.base_url.empty() || gateway.model.empty()) {
            // Without both, OpenClaw's provider would have no address or no model to ask for.
            result.agent_settings_error = std::string("the activation names no ") +
                                          (gateway.base_url.empty() ? "OpenAI base URL" : "model") + ", so " +
                                          openclaw_config_path(home, environment).string() +
                                          " was left as it is";
        } else {
            try {
                openclaw_settings = compose_openclaw_settings(home, environment, gateway,
                                                              value_of(profile, "FALVORN_API_KEY"));
            } catch (const AgentSettingsError& error) {
                throw ToolConfigError(error.what());
            }
        }
    }

    // LF on every system: a POSIX shell that sources the file (Git Bash on Windows) would keep a CR.
    // Unchanged files are left as they are, so that a repeated activation rewrites nothing.
    detail::_write_if_changed(result.env_path, env_text, platform::LineEnds::as_given);
    // The env file holds the full token; owner-only even if the atomic writer's mode ever changes.
    platform::set_owner_only(result.env_path);
    // Written after the env file; a throw here leaves the env file written and the agent settings
    // not yet applied.
    detail::_write_if_changed(result.profile_path, profile_text);
    detail::_write_state_if_changed(result.state_path, state);
    if (claude_settings) {
        apply_settings_change(*claude_settings);
        result.agent_settings_path = claude_settings->path;
        // When the composed change holds no text, an empty string is checked, which is expected to
        // yield no proxy warnings.
        const std::string merged = claude_settings->text.value_or("");
        for (const std::string& proxy :
             claude_cleartext_proxies(merged, value_of(profile, "ANTHROPIC_BASE_URL"))) {
            result.agent_settings_warnings.push_back(
                proxy + " in " + claude_settings->path.string() +
                " sends the gateway's token through that proxy unencrypted (the gateway address is http://)");
        }
    }
    if (openclaw_settings) {
        try {
            // apply_openclaw_settings writes the changes and returns the value kept in
            // agent_settings_checked; its error is turned into ToolConfigError like the others.
            result.agent_settings_checked = apply_openclaw_settings(*openclaw_settings);
        } catch (const AgentSettingsError& error) {
            throw ToolConfigError(error.what());
        }
        result.agent_settings_path = openclaw_settings->config.path;
        result.agent_env_path = openclaw_settings->env.path;
        result.agent_settings_overrides = openclaw_settings->overrides;
    }
    return result;
}

ToolAgentSettingsRemoval remove_tool_agent_settings(const std::optional<std::string>& home,
                                                    std::string_view tool_id) {
    const AgentSettingsFile file = settings_file_of(tool_id);
    // Tools without a settings file of their own are refused before the lock is taken.
    if (file == AgentSettingsFile::none) {
        throw ToolConfigError("no agent settings of its own: " + std::string(tool_id));
    }
    const SettingsLock lock = locked(home);
    if (file == AgentSettingsFile::openclaw_config) {
        OpenClawChanges changes;
        try {
            changes = compose_openclaw_settings_removal(home, platform::current_environment());
        } catch (const AgentSettingsError& error) {
            throw ToolConfigError(error.what());
        }
        // The token first: a config left behind without it would only stop OpenClaw, never leak it.
        for (const SettingsChange* change : {&changes.env, &changes.config}) {
            if (change->previous) {
                apply_settings_change(*change);
            }
        }
        // The kept entries of the config come before those of the env file.
        std::vector<std::string> kept = changes.config.kept;
        kept.insert(kept.end(), changes.env.kept.begin(), changes.env.kept.end());
        // removed is true when either file existed before and its change alters it.
        const bool removed = (changes.config.previous && changes.config.changes()) ||
                             (changes.env.previous && changes.env.changes());
        return ToolAgentSettingsRemoval{"openclaw", changes.config.path, changes.env.path, removed, kept};
    }
    SettingsChange change;
    try {
        change = compose_claude_settings_removal(home, platform::current_environment());
    } catch (const AgentSettingsError& error) {
        throw ToolConfigError(error.what());
    }
    if (change.previous) {
        apply_settings_change(change);
    }
    return ToolAgentSettingsRemoval{"claude_code", change.path,
                                    std::nullopt,  change.previous && change.changes(),
                                    change.kept,   change.restored};
}

// Tools are checked one at a time inside the loop, so an unsupported id later in the list throws
// after the tools before it have already been written.
std::vector<ToolConfigWriteResult> write_supported_tool_configs(const ActivationRecord& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids,
                                                                bool agent_settings) {
    const ToolProfileMap profiles = profiles_from_activation(activation_payload);
    std::vector<ToolConfigWriteResult> results;
    for (const auto& tool_id : tool_ids) {
        if (!is_supported_tool(tool_id)) {
            throw ToolConfigError("unsupported tool writer: " + tool_id);
        }
        // Each call takes and releases the settings lock on its own, so another run may hold it
        // between two tools.
        results.push_back(write_tool_config(profiles.at(tool_id), home, agent_settings));
    }
    return results;
}

std::vector<ToolConfigWriteResult> write_supported_tool_configs(const Json& activation_payload,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::string>& tool_ids,
                                                                bool agent_settings) {
    return write_supported_tool_configs(ActivationRecord(activation_payload), home, tool_ids, agent_settings);
}

std::vector<ToolConfigWriteResult> write_supported_tool_configs(const ActivationRecord& activation_payload,
                                                                const std::optional<std::string>& home) {
    // Covers every tool in SUPPORTED_TOOLS in its order, with agent_settings left at its declared
    // default.
    return write_supported_tool_configs(
        activation_payload, home,
        std::vector<std::string>(std::begin(SUPPORTED_TOOLS), std::end(SUPPORTED_TOOLS)));
}

std::vector<ToolConfigWriteResult> write_supported_tool_configs(const Json& activation_payload,
                                                                const std::optional<std::string>& home) {
    return write_supported_tool_configs(ActivationRecord(activation_payload), home);
}

}  // namespace falvorn::client
