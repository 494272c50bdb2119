#include "desktop_client/agent_restore.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <toml++/toml.h>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/agent_table.h"
#include "client/codex_config_writer.h"
#include "client/codex_launcher.h"
#include "client/managed_file_io.h"
#include "client/openclaw_settings.h"
#include "client/settings_lock.h"
#include "desktop_client/gateway.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// The record's note of the newest Codex backup a restore has already given back: older backups belong
// to configurations that were undone before, never to the one being undone now.
constexpr const char* CODEX_BACKUPS_SPENT_KEY = "codex_config_backups_restored_through";

const client::AgentEntry& agent_of(const std::string& tool_id) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    if (agent == nullptr) {
        throw DesktopClientError("unknown agent: " + tool_id);
    }
    return *agent;
}

std::optional<std::string> home_text(const std::optional<fs::path>& home) {
    return home ? std::optional(home->string()) : std::nullopt;
}

/// The cards that share the agent's files: every Codex card, or the agent alone.
std::vector<std::string> sharing_cards(const client::AgentEntry& agent) {
    std::vector<std::string> ids;
    for (const client::AgentEntry& other : client::AGENT_TABLE) {
        if (other.tool_id == agent.tool_id ||
            (agent.setup == client::AgentSetup::codex && other.setup == client::AgentSetup::codex)) {
            ids.emplace_back(other.tool_id);
        }
    }
    return ids;
}

std::vector<fs::path> client_files_of(const client::AgentEntry& agent, const fs::path& home) {
    if (agent.setup == client::AgentSetup::codex) {
        return {client::paths::codex_env_path(home), client::paths::codex_state_path(home)};
    }
    const std::string id(agent.tool_id);
    return {client::paths::tool_env_path(home, id), client::paths::tool_profile_path(home, id),
            client::paths::tool_state_path(home, id)};
}

/// The agent's own files that the client merges into (Codex's config.toml aside).
std::vector<fs::path> merged_files_of(const client::AgentEntry& agent, const client::AgentFiles& files) {
    if (agent.setup == client::AgentSetup::codex) {
        return {files.codex_agent_env()};
    }
    switch (agent.settings_file) {
        case client::AgentSettingsFile::claude_settings:
            return {files.claude_settings()};
        case client::AgentSettingsFile::openclaw_config:
            return {files.openclaw_config, files.openclaw_state / ".env"};
        case client::AgentSettingsFile::none:
            break;
    }
    return {};
}

bool recorded(const Json& record, const fs::path& path) {
    const auto files = record.find("files");
    return files != record.end() && files->is_object() && files->contains(path.string());
}

/// A backup of config.toml, ordered as the writer named them: by time, then by the counter it adds
/// within one second.
struct CodexBackup {
    std::string stamp;
    int counter = 0;
    fs::path path;

    bool operator<(const CodexBackup& other) const {
        return std::tie(stamp, counter) < std::tie(other.stamp, other.counter);
    }
};

std::optional<CodexBackup> parse_backup_name(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string prefix = "config.toml.";
    const std::string suffix = ".bak";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto dot = middle.find('.');
    CodexBackup backup{middle.substr(0, dot), 0, path};
    if (dot != std::string::npos) {
        const std::string counter = middle.substr(dot + 1);
        if (counter.empty() ||
            !std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            counter.size() > 6) {
            return std::nullopt;
        }
        backup.counter = std::stoi(counter);
    }
    return backup;
}

std::vector<CodexBackup> codex_backups(const fs::path& folder, const std::string& spent_through) {
    std::vector<CodexBackup> backups;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error)) {
            continue;
        }
        if (auto backup = parse_backup_name(entry.path())) {
            backups.push_back(std::move(*backup));
        }
    }
    std::sort(backups.begin(), backups.end());
    if (const auto spent = parse_backup_name(folder / spent_through)) {
        std::erase_if(backups, [&spent](const CodexBackup& backup) { return !(*spent < backup); });
    }
    return backups;
}

/// What becomes of Codex's config.toml.
struct CodexConfigRestore {
    enum class Action { none, write, remove, keep_changed, keep_not_ours } action = Action::none;
    std::string original;            ///< the bytes to put back (write)
    std::optional<fs::path> newest;  ///< the newest backup there is, spent once the file is given back
};

/// The model and address the client's configuration was written with: from the client's env file for
/// Codex, else from the configuration itself.
std::pair<std::string, std::string> codex_model_and_address(const fs::path& home, const std::string& config) {
    std::string model;
    std::string address;
    try {
        const client::EnvMap env = client::read_env_file(client::paths::codex_env_path(home));
        const auto value = [&env](const char* key) {
            const auto found = env.find(key);
            return found == env.end() ? std::string() : found->second;
        };
        model = value("OPENAI_MODEL");
        address = value("TAVRIN_CODEX_BASE_URL");
    } catch (const std::exception&) {
        // Gone or unreadable: the configuration itself says what it was written with.
    }
    if (model.empty() || address.empty()) {
        try {
            const toml::table table = toml::parse(config);
            model = table["model"].value_or(std::string());
            address = table["model_providers"][std::string(client::PROVIDER_ID)]["base_url"].value_or(
                std::string());
        } catch (const toml::parse_error&) {
        }
    }
    return {model, address};
}

CodexConfigRestore plan_codex_config(const client::AgentFiles& files, const Json& record) {
    CodexConfigRestore plan;
    const std::optional<std::string> current =
        platform::read_regular_file(files.codex_config(), client::MAX_AGENT_FILE_SIZE);
    if (!current) {
        return plan;
    }
    if (!client::is_managed(*current)) {
        plan.action = CodexConfigRestore::Action::keep_not_ours;
        return plan;
    }
    const std::vector<CodexBackup> backups =
        codex_backups(files.codex_backups(), record.value(CODEX_BACKUPS_SPENT_KEY, std::string()));
    // The first replacement's backup holds the file as it was before the client: the user's own, or (with
    // the marker) one the client had created where there was none.
    std::optional<std::string> original;
    if (!backups.empty()) {
        plan.newest = backups.back().path;
        std::string first = client::read_file_bytes(backups.front().path);
        if (!client::is_managed(first)) {
            original = std::move(first);
        }
    }
    // Unchanged since means: exactly what the writer makes of that original with the same values.
    const auto [model, address] = codex_model_and_address(files.home, *current);
    const std::string fresh =
        client::render_codex_toml(client::CodexActivationConfig{"", address, model, "", ""});
    const std::string expected = original ? client::carry_over_codex_settings(*original, fresh).text : fresh;
    if (expected != *current) {
        plan.action = CodexConfigRestore::Action::keep_changed;
        return plan;
    }
    if (original) {
        plan.action = CodexConfigRestore::Action::write;
        plan.original = std::move(*original);
    } else {
        plan.action = CodexConfigRestore::Action::remove;
    }
    return plan;
}

/// Notes the newest backup as given back, so that a later configuration's restore starts after it.
void note_backups_spent(const fs::path& record_path, const fs::path& newest) {
    Json record = client::load_settings_record(record_path);
    record[CODEX_BACKUPS_SPENT_KEY] = newest.filename().string();
    client::detail::_atomic_write(record_path, platform::to_file_text(record));
}

void note_change(AgentRestoreResult& result, const client::SettingsChange& change) {
    if (!change.kept.empty()) {
        result.kept.push_back({change.path.string(), KeptReason::changed_since, change.kept});
    } else if (change.previous && change.changes()) {
        result.restored.push_back({change.path.string(), !change.text.has_value()});
    }
}

/// Whether the client's env or state file for the agent is there.
bool holds_client_files(const client::AgentEntry& agent, const fs::path& home) {
    for (const fs::path& file : client_files_of(agent, home)) {
        if (file.filename() != "profile.json" && platform::path_exists(file)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string KeptFile::text() const {
    if (why == KeptReason::not_ours) {
        return "保留 " + path + "：它已不是客户端写入的文件，未作改动";
    }
    if (entries.empty()) {
        return "保留 " + path + "：客户端写入后它又被改动过，未作改动（原文件仍在备份中）";
    }
    std::string names;
    for (const std::string& entry : entries) {
        names += (names.empty() ? "" : "、") + entry;
    }
    return "保留 " + path + " 中客户端写入后被改动过的条目：" + names + "；其余已还原";
}

std::vector<std::string> AgentRestoreResult::log_lines() const {
    std::vector<std::string> lines;
    for (const RestoredFile& file : restored) {
        lines.push_back(file.removed ? "已删除 " + file.path + "（客户端写入前没有这个文件）"
                                     : "已还原 " + file.path);
    }
    for (const KeptFile& file : kept) {
        lines.push_back(file.text());
    }
    for (const std::string& file : cleared) {
        lines.push_back("已删除客户端的配置 " + file);
    }
    if (lines.empty()) {
        lines.emplace_back("没有需要还原的文件");
    }
    return lines;
}

std::vector<std::string> cards_sharing_files(const std::string& tool_id) {
    const client::AgentEntry* agent = client::find_agent(tool_id);
    return agent == nullptr ? std::vector<std::string>{} : sharing_cards(*agent);
}

bool agent_configured(const std::string& tool_id, const std::optional<fs::path>& home) {
    // The profile alone starts nothing: the env file or the state file tells.
    return holds_client_files(agent_of(tool_id), platform::resolve_home(home_text(home)));
}

RestorePlan plan_restore(const std::string& tool_id, const std::optional<fs::path>& home) {
    const client::AgentEntry& agent = agent_of(tool_id);
    const client::AgentFiles files = client::agent_files(home_text(home));
    RestorePlan plan{sharing_cards(agent), {}, {}};
    Json record = Json::object();
    try {
        record = client::load_settings_record(client::paths::settings_record_path(files.home));
    } catch (const client::AgentSettingsError&) {
        // Restoring says why; the plan only lists.
    }
    if (agent.setup == client::AgentSetup::codex) {
        try {
            const auto config =
                platform::read_regular_file(files.codex_config(), client::MAX_AGENT_FILE_SIZE);
            if (config && client::is_managed(*config)) {
                plan.agent_files.push_back(files.codex_config().string());
            }
        } catch (const std::exception&) {
        }
    }
    for (const fs::path& file : merged_files_of(agent, files)) {
        if (recorded(record, file) && platform::path_exists(file)) {
            plan.agent_files.push_back(file.string());
        }
    }
    for (const fs::path& file : client_files_of(agent, files.home)) {
        if (platform::path_exists(file)) {
            plan.client_files.push_back(file.string());
        }
    }
    return plan;
}

AgentRestoreResult restore_agent(const std::string& tool_id, const std::optional<fs::path>& home) {
    const client::AgentEntry& agent = agent_of(tool_id);
    const std::optional<std::string> home_option = home_text(home);
    const platform::Environment environment = platform::current_environment();
    AgentRestoreResult result{sharing_cards(agent), {}, {}, {}};
    try {
        // The same lock as configure and the command-line removal: neither runs halfway through this.
        const client::SettingsLock lock = client::lock_agent_settings(home_option);
        const client::AgentFiles files = client::agent_files(home_option, environment);
        const fs::path record_path = client::paths::settings_record_path(files.home);
        const Json record = client::load_settings_record(record_path);
        const bool configured = holds_client_files(agent, files.home);
        // A file the record does not name is taken apart only while the client's own files tell which
        // token is the client's: without them, what it holds is the user's.
        const auto apply = [&record, configured](const client::SettingsChange& change) {
            if (change.previous && (configured || recorded(record, change.path))) {
                client::apply_settings_change(change);
                return true;
            }
            return false;
        };
        // Everything is planned before the first write, so a file that cannot be read back changes nothing.
        if (agent.setup == client::AgentSetup::codex) {
            CodexConfigRestore config = plan_codex_config(files, record);
            if (config.action == CodexConfigRestore::Action::keep_not_ours && !configured) {
                config.action = CodexConfigRestore::Action::none;  // the user's, and nothing of ours to undo
            }
            const client::SettingsChange env = client::compose_codex_env_removal(home_option, environment);
            // The token first: what is left behind without it only stops Codex, never leaks the token.
            if (apply(env)) {
                note_change(result, env);
            }
            const std::string config_path = files.codex_config().string();
            switch (config.action) {
                case CodexConfigRestore::Action::write:
                    client::detail::_atomic_write(files.codex_config(), config.original,
                                                  platform::LineEnds::as_given);
                    result.restored.push_back({config_path, false});
                    break;
                case CodexConfigRestore::Action::remove:
                    fs::remove(files.codex_config());
                    result.restored.push_back({config_path, true});
                    break;
                case CodexConfigRestore::Action::keep_changed:
                    result.kept.push_back({config_path, KeptReason::changed_since, {}});
                    break;
                case CodexConfigRestore::Action::keep_not_ours:
                    result.kept.push_back({config_path, KeptReason::not_ours, {}});
                    break;
                case CodexConfigRestore::Action::none:
                    break;
            }
            const bool given_back = config.action == CodexConfigRestore::Action::write ||
                                    config.action == CodexConfigRestore::Action::remove;
            if (given_back && config.newest) {
                note_backups_spent(record_path, *config.newest);
            }
        } else if (agent.settings_file == client::AgentSettingsFile::claude_settings) {
            const client::SettingsChange settings =
                client::compose_claude_settings_removal(home_option, environment);
            if (apply(settings)) {
                note_change(result, settings);
            }
        } else if (agent.settings_file == client::AgentSettingsFile::openclaw_config) {
            const client::OpenClawChanges changes =
                client::compose_openclaw_settings_removal(home_option, environment);
            const bool env_applied = apply(changes.env);
            if (apply(changes.config)) {
                note_change(result, changes.config);
            }
            if (env_applied) {
                note_change(result, changes.env);
            }
        }
        // Without the client's own files the agent counts as unconfigured, and no sign-in writes it again.
        for (const fs::path& file : client_files_of(agent, files.home)) {
            if (fs::remove(file)) {
                result.cleared.push_back(file.string());
            }
        }
        if (agent.setup == client::AgentSetup::tool) {
            std::error_code ignored;
            fs::remove(client::paths::tool_dir(files.home, std::string(agent.tool_id)), ignored);
        }
    } catch (const client::AgentSettingsError& error) {
        throw DesktopClientError(error.what());
    } catch (const platform::FileRefused& refused) {
        throw DesktopClientError(refused.what());
    }
    return result;
}

}  // namespace falvorn::desktop_client
