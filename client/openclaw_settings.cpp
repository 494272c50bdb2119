// The merge into OpenClaw's openclaw.json (JSON5) and its .env: the text is edited where the owned
// entries lie, and each edit is recorded with what it takes to undo it byte for byte.
#include "client/openclaw_settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/settings_json5.h"
#include "platform/json_text.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;
using settings_json5::Member;
using settings_json5::Object;

namespace {

constexpr std::string_view FORMAT = "openclaw_json5";
constexpr std::string_view EMPTY_CONFIG = "{}\n";
constexpr std::string_view INDENT_STEP = "  ";

using Names = std::vector<std::string>;

const Names PROVIDERS = {"models", "providers"};
const Names DEFAULTS = {"agents", "defaults"};

std::string dotted(const Names& names, std::string_view key = {}) {
    std::string name;
    for (const std::string& part : names) {
        name += (name.empty() ? "" : ".") + part;
    }
    if (!key.empty()) {
        name += (name.empty() ? "" : ".") + std::string(key);
    }
    return name;
}

std::string text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string env_text(const platform::Environment& env, const char* name) {
    const auto found = env.find(name);
    return found == env.end() ? std::string() : platform::trim(found->second);
}

fs::path user_path(const std::string& text) {
    return fs::absolute(platform::expand_user(text));
}

/// OpenClaw's own home: $OPENCLAW_HOME when set, else the user's.
fs::path openclaw_home(const platform::Environment& env) {
    const std::string home = env_text(env, "OPENCLAW_HOME");
    return home.empty() ? platform::resolve_home(std::nullopt) : user_path(home);
}

/// The config text being edited; every edit rescans, as offsets move.
class ConfigText {
public:
    explicit ConfigText(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    Object top() const { return settings_json5::scan_object(text_, settings_json5::check_document(text_)); }

    /// The object at `names` below the top level; none when a step is absent or not an object.
    std::optional<Object> object(const Names& names) const {
        Object current = top();
        for (const std::string& name : names) {
            const std::size_t index = current.find(name);
            if (index == current.members.size() || text_[current.members[index].value_start] != '{') {
                return std::nullopt;
            }
            current = settings_json5::scan_object(text_, current.members[index].value_start);
        }
        return current;
    }

    std::string span(std::size_t start, std::size_t end) const { return text_.substr(start, end - start); }

    std::string value_text(const Member& member) const { return span(member.value_start, member.value_end); }

    void replace(std::size_t start, std::size_t end, std::string_view with) {
        text_.replace(start, end - start, with);
    }

    /// Adds `member` at the end of `object`, laid out like the members before it; returns the bytes
    /// written before and after it.
    Json add(const Object& object, const std::string& member) {
        const std::string newline = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        std::string prefix;
        std::string suffix;
        std::size_t at = 0;
        if (!object.members.empty()) {
            const Member& last = object.members.back();
            const std::optional<std::string> indent = indent_before(last.key_start);
            const std::string separator = indent ? newline + *indent : " ";
            if (last.comma != settings_json5::NONE) {
                // A trailing comma stays the last byte before the closing brace.
                at = last.comma + 1;
                prefix = separator;
                suffix = ",";
            } else {
                at = last.value_end;
                prefix = "," + separator;
            }
        } else {
            const std::string indent = line_indent(object.open);
            prefix = newline + indent + std::string(INDENT_STEP);
            suffix =
                span(object.open + 1, object.close).find('\n') == std::string::npos ? newline + indent : "";
            at = object.open + 1;
        }
        text_.insert(at, prefix + member + suffix);
        return Json{{"prefix", prefix}, {"suffix", suffix}};
    }

    /// Takes out a member the client added, with the separator it wrote when that is still there.
    void take_out(const Object& object, std::size_t index, const Json& inserted) {
        const Member& member = object.members[index];
        const std::string prefix = text_field(inserted, "prefix");
        const std::string suffix = text_field(inserted, "suffix");
        if (member.key_start >= prefix.size() &&
            span(member.key_start - prefix.size(), member.key_start) == prefix &&
            text_.compare(member.value_end, suffix.size(), suffix) == 0) {
            replace(member.key_start - prefix.size(), member.value_end + suffix.size(), "");
            return;
        }
        cut(object, index);
    }

private:
    /// The blanks before `pos` on its line, when only blanks precede it there.
    std::optional<std::string> indent_before(std::size_t pos) const {
        const std::size_t line_start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
        if (line_start == std::string::npos) {
            return std::nullopt;
        }
        const std::string before = span(line_start + 1, pos);
        if (before.find_first_not_of(" \t") != std::string::npos) {
            return std::nullopt;
        }
        return before;
    }

    /// The blanks that start the line holding `pos`.
    std::string line_indent(std::size_t pos) const {
        const std::size_t line_start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
        const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
        const std::size_t end = text_.find_first_not_of(" \t", from);
        return span(from, std::min(end == std::string::npos ? text_.size() : end, pos));
    }

    /// Removes member `index` with one separator, when its neighbourhood no longer matches how it was
    /// added.
    void cut(const Object& object, std::size_t index) {
        const Member& member = object.members[index];
        if (index > 0) {
            replace(object.members[index - 1].comma,
                    member.comma != settings_json5::NONE && index + 1 == object.members.size()
                        ? member.comma
                        : member.value_end,
                    "");
        } else if (member.comma != settings_json5::NONE) {
            std::size_t end = member.comma + 1;
            while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) {
                ++end;
            }
            replace(member.key_start, end, "");
        } else {
            replace(member.key_start, member.value_end, "");
        }
    }

    std::string text_;
};

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
    throw AgentSettingsError("cannot merge OpenClaw settings: " + path.string() + " " + why);
}

void check_syntax(std::string_view text, const fs::path& path) {
    std::size_t top = 0;
    try {
        top = settings_json5::check_document(text);
    } catch (const settings_json5::SyntaxError& error) {
        refuse(path, std::string("is ") + error.what());
    }
    if (text[top] != '{') {
        refuse(path, "does not hold an object");
    }
}

/// Refuses what the merge cannot change safely on the way to an owned entry: a part of the file that
/// comes from another file, a key given twice (which one counts is OpenClaw's reader's choice), and
/// something other than an object where the entry's parents are.
void check_mergeable(const ConfigText& config, const fs::path& path) {
    const std::pair<const Names*, std::string> owned_entries[] = {
        {&PROVIDERS, std::string(OPENCLAW_PROVIDER_ID)}, {&DEFAULTS, "model"}};
    for (const auto& [chain_pointer, owned] : owned_entries) {
        const Names& chain = *chain_pointer;
        Names walked;
        std::optional<Object> current = config.top();
        for (const std::string& name : chain) {
            if (current->count("$include") > 0) {
                refuse(path, "uses $include in " +
                                 (walked.empty() ? std::string("its top level") : dotted(walked)) +
                                 "; a configuration made of several files is not changed");
            }
            if (current->count(name) > 1) {
                refuse(path, "holds \"" + dotted(walked, name) + "\" more than once");
            }
            walked.push_back(name);
            const std::size_t index = current->find(name);
            if (index == current->members.size()) {
                break;
            }
            if (config.text()[current->members[index].value_start] != '{') {
                refuse(path, "holds \"" + dotted(walked) + "\" that is not an object");
            }
            current = config.object(walked);
        }
        if (walked.size() == chain.size() && current) {
            if (current->count("$include") > 0) {
                refuse(path, "uses $include in " + dotted(walked) +
                                 "; a configuration made of several files is not changed");
            }
            if (current->count(owned) > 1) {
                refuse(path, "holds \"" + dotted(walked, owned) + "\" more than once");
            }
        }
    }
}

/// Sets member `key` of the object at `names` to the text `value`; the operation for the record.
Json set_member(ConfigText& config, const Names& names, const std::string& key, const std::string& value) {
    const Object object = *config.object(names);
    Json operation{{"path", names}, {"key", key}, {"set", recorded_set(value)}};
    const std::size_t index = object.find(key);
    if (index < object.members.size()) {
        const Member& member = object.members[index];
        operation["original"] = Json{{"value", config.value_text(member)}};
        config.replace(member.value_start, member.value_end, value);
    } else {
        operation["inserted"] = config.add(object, Json(key).dump() + ": " + value);
    }
    return operation;
}

/// Makes the objects of `chain` that are missing, each an operation of its own so that removal takes
/// out only those still empty.
void ensure_objects(ConfigText& config, const Names& chain, Json& operations) {
    Names parent;
    for (const std::string& name : chain) {
        Names here = parent;
        here.push_back(name);
        if (!config.object(here)) {
            Json operation = set_member(config, parent, name, "{}");
            operation["container"] = true;
            operations.push_back(std::move(operation));
        }
        parent = std::move(here);
    }
}

/// Undoes one recorded operation; names the entry in `kept` when the user changed it since.
void undo(ConfigText& config, const Json& operation, std::vector<std::string>& kept) {
    Names names;
    if (const auto path = operation.find("path"); path != operation.end() && path->is_array()) {
        for (const Json& part : *path) {
            names.push_back(part.is_string() ? part.get<std::string>() : std::string());
        }
    }
    const std::string key = text_field(operation, "key");
    const bool container = operation.value("container", false);
    const std::optional<Object> object = config.object(names);
    const std::size_t index = object ? object->find(key) : 0;
    if (!object || index == object->members.size() ||
        !recorded_set_is(text_field(operation, "set"), config.value_text(object->members[index]))) {
        // An object the client made and the user has filled since is theirs now.
        if (!container) {
            kept.push_back(dotted(names, key));
        }
        return;
    }
    const Member& member = object->members[index];
    if (const auto original = operation.find("original"); original != operation.end()) {
        config.replace(member.value_start, member.value_end, text_field(*original, "value"));
    } else {
        config.take_out(*object, index, operation.value("inserted", Json::object()));
    }
}

bool is_empty_object(std::string_view text) {
    std::string compact;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact += c;
        }
    }
    return compact == "{}";
}

SettingsRemoval unmerge(std::string_view existing, const Json& record, const fs::path& path) {
    if (settings_json5::is_blank(existing)) {
        return SettingsRemoval{std::string(existing), {}};
    }
    check_syntax(existing, path);
    ConfigText config{std::string(existing)};
    SettingsRemoval removal;
    const Json operations = record.value("operations", Json::array());
    for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
        undo(config, *operation, removal.kept);
    }
    removal.text = config.text();
    if (is_empty_object(*removal.text)) {
        if (record.value("created", false)) {
            removal.text.reset();
        } else if (const auto blank = record.find("blank"); blank != record.end() && blank->is_string()) {
            removal.text = blank->get<std::string>();
        }
    }
    return removal;
}

std::string json_value(const Json& value, const fs::path& path) {
    try {
        return platform::to_compact_text(value);
    } catch (const nlohmann::json::exception&) {
        throw AgentSettingsError("cannot merge OpenClaw settings into " + path.string() +
                                 ": a gateway value is not valid UTF-8");
    }
}

void check_gateway_value(const std::string& value, const char* what, const fs::path& path) {
    if (value.empty()) {
        throw AgentSettingsError("the activation names no " + std::string(what) + ", so " + path.string() +
                                 " was left as it is");
    }
    // OpenClaw reads "${NAME}" in any string of its config as a variable.
    if (value.find("${") != std::string::npos) {
        throw AgentSettingsError("cannot merge OpenClaw settings into " + path.string() + ": the gateway's " +
                                 what + " holds \"${\", which OpenClaw would read as a variable");
    }
}

SettingsChange plan(const std::optional<std::string>& home, const fs::path& path,
                    const fs::path& record_path) {
    SettingsChange change;
    change.path = path;
    change.record_path = record_path;
    change.previous = read_agent_file(path, platform::resolve_home(home));
    return change;
}

}  // namespace

fs::path openclaw_state_dir(const std::optional<std::string>& home, const platform::Environment& env) {
    if (home && !home->empty()) {
        return platform::resolve_home(home) / ".openclaw";
    }
    if (const std::string state = env_text(env, "OPENCLAW_STATE_DIR"); !state.empty()) {
        return user_path(state);
    }
    if (const std::string config = env_text(env, "OPENCLAW_CONFIG_PATH"); !config.empty()) {
        return user_path(config).parent_path();
    }
    return openclaw_home(env) / ".openclaw";
}

fs::path openclaw_config_path(const std::optional<std::string>& home, const platform::Environment& env) {
    if (home && !home->empty()) {
        return platform::resolve_home(home) / ".openclaw" / "openclaw.json";
    }
    if (const std::string config = env_text(env, "OPENCLAW_CONFIG_PATH"); !config.empty()) {
        return user_path(config);
    }
    if (const std::string state = env_text(env, "OPENCLAW_STATE_DIR"); !state.empty()) {
        return user_path(state) / "openclaw.json";
    }
    return openclaw_home(env) / ".openclaw" / "openclaw.json";
}

OpenClawMerge merge_openclaw_config_text(const std::optional<std::string>& existing,
                                         const OpenClawGateway& gateway, const Json& record,
                                         const fs::path& path) {
    check_gateway_value(gateway.base_url, "OpenAI base URL", path);
    check_gateway_value(gateway.model, "model", path);
    const Json provider{{"baseUrl", gateway.base_url},
                        {"apiKey", "${" + std::string(OPENCLAW_TOKEN_KEY) + "}"},
                        {"api", OPENCLAW_PROVIDER_API},
                        {"models", Json::array({Json{{"id", gateway.model}, {"name", gateway.model}}})}};
    const Json model{{"primary", std::string(OPENCLAW_PROVIDER_ID) + "/" + gateway.model}};
    const std::string provider_text = json_value(provider, path);
    const std::string model_text = json_value(model, path);

    // What the user has now, without the client's earlier merge: its replaced values stay the ones to
    // restore, and a value the user changed since becomes the one to restore.
    std::optional<std::string> base = existing;
    bool created = !existing;
    std::optional<std::string> blank;
    if (existing && record.is_object()) {
        base = unmerge(*existing, record, path).text;
        created = !base || record.value("created", false);
        if (const auto kept = record.find("blank"); kept != record.end() && kept->is_string()) {
            blank = kept->get<std::string>();
        }
    }
    if (base && settings_json5::is_blank(*base)) {
        blank = *base;
    }
    const std::string start = !base || settings_json5::is_blank(*base) ? std::string(EMPTY_CONFIG) : *base;
    check_syntax(start, path);
    ConfigText config{start};
    check_mergeable(config, path);

    Json operations = Json::array();
    ensure_objects(config, PROVIDERS, operations);
    operations.push_back(set_member(config, PROVIDERS, std::string(OPENCLAW_PROVIDER_ID), provider_text));
    ensure_objects(config, DEFAULTS, operations);
    operations.push_back(set_member(config, DEFAULTS, "model", model_text));

    Json file_record{{"format", FORMAT}, {"created", created}, {"operations", std::move(operations)}};
    if (blank) {
        file_record["blank"] = *blank;
    }
    OpenClawMerge result{SettingsMerge{config.text(), std::move(file_record)}, {}};
    result.overrides = openclaw_model_overrides(result.merge.text);
    return result;
}

SettingsRemoval remove_openclaw_config_text(std::string_view existing, const Json& record,
                                            const fs::path& path) {
    if (!record.is_object()) {
        return SettingsRemoval{std::string(existing), {}};
    }
    try {
        return unmerge(existing, record, path);
    } catch (const AgentSettingsError&) {
        throw AgentSettingsError("cannot take the client's entries out of " + path.string() +
                                 ": it is no longer valid JSON5; it was left as it is");
    }
}

std::vector<std::string> openclaw_model_overrides(std::string_view text) {
    std::vector<std::string> overrides;
    try {
        const std::size_t top = settings_json5::check_document(text);
        if (text[top] != '{') {
            return overrides;
        }
        const ConfigText config{std::string(text)};
        if (const std::optional<Object> entries = config.object({"agents", "entries"})) {
            for (const Member& entry : entries->members) {
                if (text[entry.value_start] != '{') {
                    continue;
                }
                if (settings_json5::scan_object(text, entry.value_start).count("model") > 0) {
                    overrides.push_back("agents.entries." + entry.key + ".model");
                }
            }
        }
        if (const std::optional<Object> policy = config.object({"agents", "defaults", "modelPolicy"})) {
            const std::size_t index = policy->find("allow");
            if (index < policy->members.size()) {
                std::string allow = config.value_text(policy->members[index]);
                std::erase_if(allow, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
                if (allow != "[]") {
                    overrides.emplace_back("agents.defaults.modelPolicy.allow");
                }
            }
        }
    } catch (const settings_json5::SyntaxError&) {
    }
    return overrides;
}

OpenClawChanges compose_openclaw_settings(const std::optional<std::string>& home,
                                          const platform::Environment& env, const OpenClawGateway& gateway,
                                          std::string_view token) {
    const fs::path record_path = settings_record_path(home);
    const Json record = load_settings_record(record_path);
    OpenClawChanges changes;
    changes.config = plan(home, openclaw_config_path(home, env), record_path);
    changes.env = plan(home, openclaw_state_dir(home, env) / ".env", record_path);
    changes.config_record_before = settings_file_record(record, changes.config.path, record_path, FORMAT);
    changes.env_record_before = settings_file_record(record, changes.env.path, record_path, "dotenv");

    OpenClawMerge merged = merge_openclaw_config_text(changes.config.previous, gateway,
                                                      changes.config_record_before, changes.config.path);
    changes.config.text = std::move(merged.merge.text);
    changes.config.record = std::move(merged.merge.record);
    changes.overrides = std::move(merged.overrides);

    SettingsMerge env_merge =
        merge_codex_env_text(changes.env.previous, token, changes.env_record_before, OPENCLAW_TOKEN_KEY);
    changes.env.text = std::move(env_merge.text);
    changes.env.record = std::move(env_merge.record);
    return changes;
}

OpenClawChanges compose_openclaw_settings_removal(const std::optional<std::string>& home,
                                                  const platform::Environment& env) {
    const fs::path record_path = settings_record_path(home);
    const Json record = load_settings_record(record_path);
    OpenClawChanges changes;
    changes.config = plan(home, openclaw_config_path(home, env), record_path);
    changes.env = plan(home, openclaw_state_dir(home, env) / ".env", record_path);
    changes.config_record_before = settings_file_record(record, changes.config.path, record_path, FORMAT);
    changes.env_record_before = settings_file_record(record, changes.env.path, record_path, "dotenv");

    changes.config.text = changes.config.previous;
    if (changes.config.previous) {
        SettingsRemoval removal = remove_openclaw_config_text(
            *changes.config.previous, changes.config_record_before, changes.config.path);
        changes.config.text = std::move(removal.text);
        changes.config.kept = std::move(removal.kept);
    }
    changes.env.text = changes.env.previous;
    if (changes.env.previous && changes.env_record_before.is_object()) {
        // Without a record the client never wrote this file: the user's own variables stay untouched.
        SettingsRemoval removal =
            remove_codex_env_text(*changes.env.previous, changes.env_record_before, OPENCLAW_TOKEN_KEY);
        changes.env.text = std::move(removal.text);
        changes.env.kept = std::move(removal.kept);
    }
    return changes;
}

namespace {

/// OpenClaw's verdict on what was written: none when it accepts it, else what it reported.
std::optional<std::string> openclaw_verdict(const std::string& executable, const OpenClawChanges& changes) {
    platform::Environment environment = platform::current_environment();
    environment["OPENCLAW_CONFIG_PATH"] = changes.config.path.string();
    environment["OPENCLAW_STATE_DIR"] = changes.env.path.parent_path().string();
    // The token must come from the .env just written, as it will when OpenClaw is started elsewhere.
    environment.erase(std::string(OPENCLAW_TOKEN_KEY));
    platform::CapturedRun run;
    try {
        run = platform::run_captured(
            {executable, "config", "validate", "--json"},
            std::chrono::duration_cast<std::chrono::milliseconds>(OPENCLAW_VALIDATE_TIMEOUT), environment);
    } catch (const platform::ProcessError& error) {
        return std::string("openclaw could not be started: ") + error.what();
    }
    if (run.timed_out) {
        return "openclaw config validate did not finish in time";
    }
    Json verdict;
    const std::size_t brace = run.stdout_text.find('{');
    try {
        verdict = platform::parse_json(brace == std::string::npos ? "" : run.stdout_text.substr(brace));
    } catch (const nlohmann::json::exception&) {
        return "openclaw config validate exited with status " + std::to_string(run.exit_code) +
               " and no verdict";
    }
    std::vector<std::string> problems;
    const auto collect = [&problems, &verdict](const char* list, bool ours_only) {
        const auto found = verdict.find(list);
        if (found == verdict.end() || !found->is_array()) {
            return;
        }
        for (const Json& issue : *found) {
            const std::string path = text_field(issue, "path");
            const bool ours = path.starts_with("models.providers." + std::string(OPENCLAW_PROVIDER_ID)) ||
                              path.starts_with("agents.defaults.model");
            if (!ours_only || ours) {
                problems.push_back(path + ": " + text_field(issue, "message"));
            }
        }
    };
    collect("issues", false);
    // A warning about the client's own entries (a variable it cannot resolve) stops OpenClaw at start.
    collect("warnings", true);
    if (run.exit_code == 0 && verdict.value("valid", false) && problems.empty()) {
        return std::nullopt;
    }
    std::string text;
    for (const std::string& problem : problems) {
        text += (text.empty() ? "" : "; ") + problem;
    }
    return text.empty() ? "openclaw config validate exited with status " + std::to_string(run.exit_code)
                        : text;
}

SettingsChange reverse(const SettingsChange& change, const Json& record_before) {
    SettingsChange back;
    back.path = change.path;
    back.previous = change.text;
    back.text = change.previous;
    back.record_path = change.record_path;
    back.record = record_before;
    return back;
}

}  // namespace

bool apply_openclaw_settings(const OpenClawChanges& changes, const std::optional<std::string>& search_path) {
    apply_settings_change(changes.config);
    apply_settings_change(changes.env);
    const std::optional<std::string> executable = platform::find_executable("openclaw", search_path);
    if (!executable || !changes.config.text) {
        return false;
    }
    const std::optional<std::string> refused = openclaw_verdict(*executable, changes);
    if (!refused) {
        return true;
    }
    apply_settings_change(reverse(changes.env, changes.env_record_before));
    apply_settings_change(reverse(changes.config, changes.config_record_before));
    throw AgentSettingsError("OpenClaw refused the merged configuration (" + *refused + "); " +
                             changes.config.path.string() + " and " + changes.env.path.string() +
                             " were put back as they were");
}

}  // namespace falvorn::client
