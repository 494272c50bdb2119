#include "client/agent_settings.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/codex_launcher.h"
#include "client/managed_file_io.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/paths.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// ---- lines ----

/// The text cut at line feeds; `ends_with_newline` tells whether the last line had one.
struct Lines {
    std::vector<std::string> items;
    bool ends_with_newline = true;
};

Lines split_lines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.items.emplace_back(text.substr(start));
            lines.ends_with_newline = false;
            break;
        }
        lines.items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const Lines& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        text += lines.items[i];
        if (i + 1 < lines.items.size() || lines.ends_with_newline) {
            text += '\n';
        }
    }
    return text;
}

std::string_view trim_left(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

std::string_view without_cr(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// ---- Codex .env ----

/// True when the line assigns `key`, as "KEY=…" or "export KEY=…" (blanks allowed around the name).
bool assigns_key(std::string_view line, std::string_view key) {
    line = trim_left(line);
    if (line.substr(0, 6) == "export" && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
        line = trim_left(line.substr(6));
    }
    if (line.substr(0, key.size()) != key) {
        return false;
    }
    line = trim_left(line.substr(key.size()));
    return !line.empty() && line.front() == '=';
}

/// Whether `rest` holds the quote that closes a value opened with `quote` (double quotes take
/// backslash escapes, single quotes none).
bool closes(std::string_view rest, char quote) {
    for (std::size_t at = 0; at < rest.size(); ++at) {
        if (quote == '"' && rest[at] == '\\') {
            ++at;
        } else if (rest[at] == quote) {
            return true;
        }
    }
    return false;
}

/// For each line, whether it belongs to a quoted value opened on an earlier line (a certificate kept
/// in the file): part of that entry, never an assignment of its own.
std::vector<bool> continuation_lines(const Lines& lines) {
    std::vector<bool> inside(lines.items.size(), false);
    char open = 0;
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        std::string_view line = without_cr(lines.items[i]);
        if (open != 0) {
            inside[i] = true;
            if (closes(line, open)) {
                open = 0;
            }
            continue;
        }
        line = trim_left(line);
        const std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view value = trim_left(line.substr(equals + 1));
        if (!value.empty() && (value.front() == '"' || value.front() == '\'') &&
            !closes(value.substr(1), value.front())) {
            open = value.front();
        }
    }
    return inside;
}

/// The lines that assign `key`, leaving out lines inside another entry's quoted value.
std::vector<std::size_t> assignments(const Lines& lines, std::string_view key) {
    const std::vector<bool> inside = continuation_lines(lines);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        if (!inside[i] && assigns_key(without_cr(lines.items[i]), key)) {
            found.push_back(i);
        }
    }
    return found;
}

// Codex reads the file with dotenv rules: a plain value is taken as written, a single-quoted one
// literally; both forms avoid any expansion of "$".
std::string env_line(std::string_view key, std::string_view token) {
    const bool plain = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.+/=:@%,~").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(key) + "=" + std::string(token);
    }
    if (token.find_first_of("'\n\r") != std::string_view::npos) {
        throw AgentSettingsError(key == CODEX_TOKEN_KEY
                                     ? "the gateway token holds a character Codex's .env file cannot carry"
                                     : "the gateway token holds a character a .env file cannot carry");
    }
    return std::string(key) + "='" + std::string(token) + "'";
}

fs::path claude_settings_path(const std::optional<std::string>& home, const platform::Environment& env) {
    return agent_files(home, env).claude_settings();
}

fs::path codex_env_path(const std::optional<std::string>& home, const platform::Environment& env) {
    return agent_files(home, env).codex_agent_env();
}

// ---- the record ----

AgentSettingsError damaged_record(const fs::path& record_path);

}  // namespace

Json load_settings_record(const fs::path& record_path) {
    std::optional<std::string> text;
    try {
        text = read_agent_file(record_path, record_path.parent_path().parent_path());
    } catch (const AgentSettingsError& error) {
        // Says why (read-only, not a file, ...): the user can only fix what is named.
        throw AgentSettingsError("cannot use the record of merged agent settings " +
                                 std::string(error.what()));
    }
    if (!text) {
        return Json::object();
    }
    try {
        Json record = platform::parse_json(*text);
        if (record.is_object() && (!record.contains("files") || record["files"].is_object())) {
            return record;
        }
    } catch (const nlohmann::json::exception&) {
    }
    throw damaged_record(record_path);
}

namespace {

AgentSettingsError damaged_record(const fs::path& record_path) {
    return AgentSettingsError("the record of merged agent settings " + record_path.string() +
                              " is damaged; it holds what removal restores, so nothing was changed (move it "
                              "aside to configure again; removal then takes out only the client's values)");
}

bool is_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

/// Whether a file's entry has the shape its merge wrote. Anything else would be read as "nothing
/// recorded", and the next merge would save the gateway's values as the user's own.
bool well_formed(const Json& entry, std::string_view format) {
    if (!entry.is_object() || entry.value("format", Json()) != Json(format)) {
        return false;
    }
    if (format == "dotenv") {
        const auto replaced = entry.find("replaced");
        return is_text(entry, "set") && replaced != entry.end() && replaced->is_array() &&
               std::all_of(replaced->begin(), replaced->end(),
                           [](const Json& line) { return line.is_object() && is_text(line, "text"); });
    }
    const auto operations = entry.find("operations");
    // Claude Code's operations name their object; OpenClaw's the path of objects to it.
    const bool by_path = format == "openclaw_json5";
    return operations != entry.end() && operations->is_array() &&
           std::all_of(operations->begin(), operations->end(), [by_path](const Json& operation) {
               if (!operation.is_object() || !is_text(operation, "key")) {
                   return false;
               }
               if (by_path ? !(operation.contains("path") && operation["path"].is_array() &&
                               std::all_of(operation["path"].begin(), operation["path"].end(),
                                           [](const Json& part) { return part.is_string(); }))
                           : !is_text(operation, "object")) {
                   return false;
               }
               const auto original = operation.find("original");
               return is_text(operation, "set") || (original != operation.end() && original->is_object());
           });
}

}  // namespace

Json settings_file_record(const Json& record, const fs::path& path, const fs::path& record_path,
                          std::string_view format) {
    const auto files = record.find("files");
    if (files == record.end()) {
        return nullptr;
    }
    const auto found = files->find(path.string());
    if (found == files->end()) {
        return nullptr;
    }
    if (!well_formed(*found, format)) {
        throw damaged_record(record_path);
    }
    return *found;
}

namespace {

Json load_record(const fs::path& record_path) {
    return load_settings_record(record_path);
}

Json file_record(const Json& record, const fs::path& path, const fs::path& record_path,
                 std::string_view format) {
    return settings_file_record(record, path, record_path, format);
}

SettingsChange plan(const std::optional<std::string>& home, const fs::path& path) {
    SettingsChange change;
    change.path = path;
    change.record_path = settings_record_path(home);
    change.previous = read_agent_file(path, platform::resolve_home(home));
    return change;
}

/// The index of the line that is the recorded `ours` (with or without a CR); lines.items.size() when none.
std::size_t find_line(const Lines& lines, std::string_view ours) {
    const std::vector<bool> inside = continuation_lines(lines);
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        if (!inside[i] && recorded_set_is(ours, without_cr(lines.items[i]))) {
            return i;
        }
    }
    return lines.items.size();
}

}  // namespace

SettingsMerge merge_codex_env_text(const std::optional<std::string>& existing, std::string_view token,
                                   const Json& record, std::string_view key) {
    const std::string ours = env_line(key, token);
    std::optional<std::string> base = existing;
    bool created = !existing;
    if (existing && record.is_object()) {
        base = remove_codex_env_text(*existing, record, key).text;
        created = !base || record.value("created", false);
    }
    Lines lines = split_lines(base.value_or(""));
    std::vector<std::string> kept;
    Json replaced = Json::array();
    bool placed = false;
    const std::vector<std::size_t> assigned = assignments(lines, key);
    for (std::size_t i = 0; i < lines.items.size(); ++i) {
        const std::string& line = lines.items[i];
        if (std::find(assigned.begin(), assigned.end(), i) == assigned.end()) {
            kept.push_back(line);
            continue;
        }
        replaced.push_back(Json{{"line", i}, {"text", line}});
        if (!placed) {
            // A file written with CR LF keeps its line ends.
            kept.push_back(ours + (line.size() != without_cr(line).size() ? "\r" : ""));
            placed = true;
        }
    }
    Json file_record{
        {"format", "dotenv"}, {"created", created}, {"set", recorded_set(ours)}, {"replaced", replaced}};
    if (!placed) {
        kept.push_back(ours);
        file_record["newline_added"] = !lines.ends_with_newline;
        lines.ends_with_newline = true;
    }
    lines.items = std::move(kept);
    return SettingsMerge{join_lines(lines), std::move(file_record)};
}

SettingsRemoval remove_codex_env_text(std::string_view existing, const Json& record, std::string_view key) {
    Lines lines = split_lines(existing);
    SettingsRemoval removal;
    if (!record.is_object()) {
        // Written by an earlier version that kept no record: the gateway's key is the client's own.
        const std::vector<std::size_t> assigned = assignments(lines, key);
        for (auto at = assigned.rbegin(); at != assigned.rend(); ++at) {
            lines.items.erase(lines.items.begin() + static_cast<std::ptrdiff_t>(*at));
        }
        removal.text = join_lines(lines);
        return removal;
    }
    const std::size_t ours = find_line(lines, record.value("set", std::string()));
    const Json replaced = record.value("replaced", Json::array());
    if (ours == lines.items.size()) {
        if (!assignments(lines, key).empty()) {
            removal.kept.emplace_back(key);
        }
        removal.text = std::string(existing);
        return removal;
    }
    if (replaced.empty()) {
        lines.items.erase(lines.items.begin() + static_cast<std::ptrdiff_t>(ours));
        if (ours == lines.items.size() && record.value("newline_added", false)) {
            lines.ends_with_newline = false;
        }
    } else {
        // The first assignment stood where the client's line is; the later ones go back to their lines.
        lines.items[ours] = replaced[0].value("text", std::string());
        for (std::size_t i = 1; i < replaced.size(); ++i) {
            const std::size_t at = std::min(replaced[i].value("line", std::size_t{0}), lines.items.size());
            lines.items.insert(lines.items.begin() + static_cast<std::ptrdiff_t>(at),
                               replaced[i].value("text", std::string()));
        }
    }
    removal.text = join_lines(lines);
    if (record.value("created", false) && removal.text->empty()) {
        removal.text.reset();
    }
    return removal;
}

namespace {
constexpr std::string_view DIGEST_PREFIX = "sha256:";
}  // namespace

std::string recorded_set(std::string_view text) {
    return std::string(DIGEST_PREFIX) + platform::sha256_hex(text);
}

bool is_recorded_digest(std::string_view recorded) {
    // No value the client writes starts so: a dotenv line starts with its key, a JSON value never does.
    return recorded.substr(0, DIGEST_PREFIX.size()) == DIGEST_PREFIX;
}

bool recorded_set_is(std::string_view recorded, std::string_view text) {
    return is_recorded_digest(recorded) ? recorded == recorded_set(text) : recorded == text;
}

fs::path settings_record_path(const std::optional<std::string>& home) {
    return paths::settings_record_path(platform::resolve_home(home));
}

namespace {

/// The tokens the client wrote into its own env files. An agent's file that still holds one of them
/// holds it because of the client, record or not (an earlier version kept none; the user may delete it).
std::vector<std::string> client_tokens(const std::optional<std::string>& home) {
    const fs::path home_dir = platform::resolve_home(home);
    std::vector<std::string> tokens;
    const auto collect = [&tokens](const fs::path& file, std::initializer_list<const char*> keys) {
        EnvMap values;
        try {
            values = read_env_file(file);
        } catch (const std::exception&) {
            return;
        }
        for (const char* key : keys) {
            const auto found = values.find(key);
            if (found != values.end() && !found->second.empty() &&
                std::find(tokens.begin(), tokens.end(), found->second) == tokens.end()) {
                tokens.push_back(found->second);
            }
        }
    };
    if (platform::path_exists(paths::codex_env_path(home_dir))) {
        collect(paths::codex_env_path(home_dir), {"TAVRIN_API_KEY", "OPENAI_API_KEY"});
    }
    const fs::path claude_env = paths::tool_env_path(home_dir, "claude_code");
    if (platform::path_exists(claude_env)) {
        collect(claude_env, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"});
    }
    return tokens;
}

/// The record of Codex's .env; without one, the client's own token line when the file holds it.
Json codex_record(const std::optional<std::string>& home, const SettingsChange& change) {
    Json record = file_record(load_record(change.record_path), change.path, change.record_path, "dotenv");
    if (!record.is_null() || !change.previous) {
        return record;
    }
    const Lines lines = split_lines(*change.previous);
    for (const std::string& token : client_tokens(home)) {
        std::string ours;
        try {
            ours = env_line(CODEX_TOKEN_KEY, token);
        } catch (const AgentSettingsError&) {
            continue;
        }
        if (find_line(lines, ours) < lines.items.size()) {
            return Json{{"format", "dotenv"}, {"created", false}, {"set", ours}, {"replaced", Json::array()}};
        }
    }
    return nullptr;
}

/// The record of Claude Code's settings.json; without one, an entry still holding what the client
/// writes there (its token, endpoint or model, known from its env files) is the client's.
Json claude_record(const std::optional<std::string>& home, const SettingsChange& change) {
    Json record =
        file_record(load_record(change.record_path), change.path, change.record_path, "claude_settings");
    if (!record.is_null() || !change.previous) {
        return record;
    }
    EnvMap values;
    Json settings;
    try {
        settings = platform::parse_json(*change.previous);
    } catch (const std::exception&) {
        return nullptr;
    }
    const fs::path claude_env = paths::tool_env_path(platform::resolve_home(home), "claude_code");
    try {
        if (platform::path_exists(claude_env)) {
            values = read_env_file(claude_env);
        }
    } catch (const std::exception&) {
    }
    if (!settings.is_object()) {
        return nullptr;
    }
    const auto found_env = settings.find("env");
    const Json env = found_env != settings.end() && found_env->is_object() ? *found_env : Json::object();
    const std::vector<std::string> tokens = client_tokens(home);
    Json operations = Json::array();
    // The earlier version wrote the token as ANTHROPIC_API_KEY.
    for (const char* key :
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL"}) {
        const auto current = env.find(key);
        if (current == env.end() || !current->is_string()) {
            continue;
        }
        const std::string value = current->get<std::string>();
        const std::string_view name = key;
        const bool ours = name == "ANTHROPIC_AUTH_TOKEN" || name == "ANTHROPIC_API_KEY"
                              ? std::find(tokens.begin(), tokens.end(), value) != tokens.end()
                              : values.contains(key) && !value.empty() && values.at(key) == value;
        if (ours) {
            operations.push_back(Json{{"object", "env"}, {"key", key}, {"set", Json(value).dump()}});
        }
    }
    // The key helper names the client's own env file; with it goes the blank key that made it count.
    const auto helper = settings.find("apiKeyHelper");
    if (helper != settings.end() && *helper == claude_key_helper(claude_env)) {
        operations.push_back(Json{{"object", ""}, {"key", "apiKeyHelper"}, {"set", helper->dump()}});
        const auto blank_key = env.find("ANTHROPIC_API_KEY");
        if (blank_key != env.end() && *blank_key == "") {
            operations.push_back(Json{{"object", "env"}, {"key", "ANTHROPIC_API_KEY"}, {"set", "\"\""}});
        }
    }
    return operations.empty() ? Json(nullptr)
                              : Json{{"format", "claude_settings"}, {"operations", operations}};
}

}  // namespace

SettingsChange compose_codex_env(const std::optional<std::string>& home, const platform::Environment& env,
                                 std::string_view token) {
    SettingsChange change = plan(home, codex_env_path(home, env));
    const Json record = codex_record(home, change);
    SettingsMerge merge = merge_codex_env_text(change.previous, token, record);
    change.text = std::move(merge.text);
    change.record = std::move(merge.record);
    return change;
}

SettingsChange compose_codex_env_removal(const std::optional<std::string>& home,
                                         const platform::Environment& env) {
    SettingsChange change = plan(home, codex_env_path(home, env));
    const Json record = codex_record(home, change);
    change.text = change.previous;
    if (change.previous && record.is_null() && !client_tokens(home).empty()) {
        // None of its assignments holds a token the client wrote: they are the user's.
        const Lines lines = split_lines(*change.previous);
        if (!assignments(lines, CODEX_TOKEN_KEY).empty()) {
            change.kept.emplace_back(CODEX_TOKEN_KEY);
        }
        return change;
    }
    if (change.previous) {
        SettingsRemoval removal = remove_codex_env_text(*change.previous, record);
        change.text = std::move(removal.text);
        change.kept = std::move(removal.kept);
    }
    return change;
}

SettingsChange compose_claude_settings(const std::optional<std::string>& home,
                                       const platform::Environment& env, const ClaudeGateway& gateway) {
    SettingsChange change = plan(home, claude_settings_path(home, env));
    const Json record = claude_record(home, change);
    ClaudeGateway with_helper = gateway;
    if (with_helper.key_helper.empty() && !gateway.token.empty()) {
        with_helper.key_helper =
            claude_key_helper(paths::tool_env_path(platform::resolve_home(home), "claude_code"));
    }
    SettingsMerge merge = merge_claude_settings_text(change.previous, with_helper, record, change.path);
    change.text = std::move(merge.text);
    change.record = std::move(merge.record);
    return change;
}

SettingsChange compose_claude_settings_removal(const std::optional<std::string>& home,
                                               const platform::Environment& env) {
    SettingsChange change = plan(home, claude_settings_path(home, env));
    const Json record = claude_record(home, change);
    change.text = change.previous;
    if (change.previous) {
        SettingsRemoval removal = remove_claude_settings_text(*change.previous, record, change.path);
        change.text = std::move(removal.text);
        change.kept = std::move(removal.kept);
        change.restored = std::move(removal.restored);
    }
    return change;
}

std::optional<std::string> read_agent_file(const fs::path& path, const fs::path& home_dir) {
    try {
        return platform::read_replaceable_file(path, MAX_AGENT_FILE_SIZE, home_dir);
    } catch (const platform::FileRefused& refused) {
        throw AgentSettingsError(path.string() + ": " + refused.what());
    }
}

void apply_settings_change(const SettingsChange& change) {
    // The record first: should the file's write fail, removal still knows what was set and replaced.
    Json record = load_record(change.record_path);
    if (!record.contains("files")) {
        record["files"] = Json::object();
    }
    if (change.record.is_null()) {
        record["files"].erase(change.path.string());
    } else {
        record["files"][change.path.string()] = change.record;
    }
    if (record["files"] != load_record(change.record_path).value("files", Json::object())) {
        detail::_atomic_write(change.record_path, platform::to_file_text(record));
    }
    if (!change.text) {
        if (change.previous) {
            fs::remove(change.path);
        }
        return;
    }
    // A settings file kept elsewhere and linked in (a dotfiles folder) stays linked.
    std::error_code error;
    const fs::path target =
        fs::is_symlink(change.path, error) ? fs::weakly_canonical(change.path) : change.path;
    if (change.changes()) {
        // The user's file, edited in place: its own line ends stay, CR LF or not, on every system.
        detail::_atomic_write(target, *change.text, platform::LineEnds::as_given);
    }
    if (!change.record.is_null()) {
        // Holding the token, it ends owner-only even when nothing changed, whatever mode it was given.
        platform::set_owner_only(target);
    }
}

}  // namespace falvorn::client
