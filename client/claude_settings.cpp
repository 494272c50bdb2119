// The merge into Claude Code's settings.json: the text is edited where the owned entries lie, and
// each edit is recorded with what it takes to undo it byte for byte.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/agent_settings.h"
#include "client/settings_json.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace falvorn::client {

namespace fs = std::filesystem;
using platform::Json;
using settings_json::Member;
using settings_json::Object;

namespace {

constexpr std::string_view EMPTY_SETTINGS = "{}\n";

std::string entry_name(std::string_view object, std::string_view key) {
    return object.empty() ? std::string(key) : std::string(object) + "." + std::string(key);
}

std::string json_string(const std::string& value, const fs::path& path) {
    try {
        return Json(value).dump();
    } catch (const nlohmann::json::exception&) {
        throw AgentSettingsError("cannot merge agent settings into " + path.string() +
                                 ": a gateway value is not valid UTF-8");
    }
}

std::string text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// The settings text being edited; every edit rescans, as offsets move.
class SettingsText {
public:
    explicit SettingsText(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    Object top() const { return settings_json::scan_object(text_, settings_json::top_value(text_)); }

    /// The object named by `object` ("" the top level, else a member of it); none when absent or not
    /// an object.
    std::optional<Object> object(std::string_view name) const {
        const Object top_level = top();
        if (name.empty()) {
            return top_level;
        }
        const std::size_t index = top_level.find(name);
        if (index == top_level.members.size() || text_[top_level.members[index].value_start] != '{') {
            return std::nullopt;
        }
        return settings_json::scan_object(text_, top_level.members[index].value_start);
    }

    std::string_view span(std::size_t start, std::size_t end) const {
        return std::string_view(text_).substr(start, end - start);
    }

    std::string member_text(const Member& member) const {
        return std::string(span(member.key_start, member.value_end));
    }

    Json value(const Member& member) const {
        return platform::parse_json(span(member.value_start, member.value_end));
    }

    void replace(std::size_t start, std::size_t end, std::string_view with) {
        text_.replace(start, end - start, with);
    }

    void insert(std::size_t at, std::string_view what) { text_.insert(at, what); }

    /// The indentation of the line holding `member`'s key when only blanks precede it there; none
    /// when the object is written on one line.
    std::optional<std::string> line_indent(std::size_t key_start) const {
        const std::size_t line_start = text_.rfind('\n', key_start);
        const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
        const std::string_view before = span(from, key_start);
        if (line_start == std::string::npos || before.find_first_not_of(" \t") != std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(before);
    }

    /// Adds `member` at the end of `object`, laid out like the members before it; returns the bytes
    /// written before and after it.
    Json add(const Object& object, std::string_view object_name, const std::string& member) {
        std::string prefix;
        std::string suffix;
        if (!object.members.empty()) {
            const Member& last = object.members.back();
            prefix = "," + std::string(span(last.lead, last.key_start));
            insert(last.value_end, prefix + member);
        } else {
            std::optional<std::string> indent = std::string();
            if (!object_name.empty()) {
                const Object top_level = top();
                indent = line_indent(top_level.members[top_level.find(object_name)].key_start);
            }
            if (indent) {
                const std::string_view body = span(object.open + 1, object.close);
                prefix = "\n" + *indent + "  ";
                suffix = body.find('\n') == std::string_view::npos ? "\n" + *indent : "";
            }
            insert(object.open + 1, prefix + member + suffix);
        }
        return Json{{"prefix", prefix}, {"suffix", suffix}};
    }

    /// Removes member `index` of `object` with the separator that goes with it; returns what it takes
    /// to put it back where it stood.
    Json cut(const Object& object, std::size_t index) {
        const Member& member = object.members[index];
        Json original{{"member", member_text(member)},
                      {"anchor", nullptr},
                      {"prefix", ""},
                      {"suffix", ""},
                      {"gap", member.key_start - (object.open + 1)}};
        std::size_t start = member.key_start;
        std::size_t end = member.value_end;
        if (index > 0) {
            const Member& previous = object.members[index - 1];
            original["anchor"] = previous.key;
            original["prefix"] = std::string(span(previous.value_end, member.key_start));
            start = previous.value_end;
        } else if (object.members.size() > 1) {
            end = object.members[1].key_start;
            original["suffix"] = std::string(span(member.value_end, end));
        }
        replace(start, end, "");
        return original;
    }

    /// Takes out a member the client added, with the separator it wrote when that is still there.
    void take_out(const Object& object, std::size_t index, const Json& inserted) {
        const Member& member = object.members[index];
        const std::string prefix = text_field(inserted, "prefix");
        const std::string suffix = text_field(inserted, "suffix");
        const bool fits = prefix.starts_with(",") ? index > 0 : object.members.size() == 1;
        if (fits && member.key_start >= prefix.size() &&
            span(member.key_start - prefix.size(), member.key_start) == prefix &&
            span(member.value_end, std::min(text_.size(), member.value_end + suffix.size())) == suffix) {
            replace(member.key_start - prefix.size(), member.value_end + suffix.size(), "");
            return;
        }
        (void)cut(object, index);
    }

    /// Puts a member that was cut back where it stood, or at the end when its neighbour is gone.
    void put_back(const Object& object, const Json& original) {
        const std::string member = text_field(original, "member");
        const std::string prefix = text_field(original, "prefix");
        const std::string suffix = text_field(original, "suffix");
        const Json& anchor = original.at("anchor");
        if (anchor.is_string()) {
            const std::size_t index = object.find(anchor.get<std::string>());
            if (index < object.members.size()) {
                insert(object.members[index].value_end, (prefix.starts_with(",") ? prefix : ", ") + member);
                return;
            }
        } else if (!object.members.empty()) {
            insert(object.members.front().key_start, member + (suffix.empty() ? ", " : suffix));
            return;
        }
        if (!object.members.empty()) {
            insert(object.members.back().value_end, (prefix.starts_with(",") ? prefix : ", ") + member);
            return;
        }
        const std::size_t body = object.close - (object.open + 1);
        const std::size_t gap = original.value("gap", std::size_t{0});
        insert(object.open + 1 + std::min(gap, body), member);
    }

private:
    std::string text_;
};

/// The settings as a parsed value, refusing what cannot be merged.
void check_settings(std::string_view text, const fs::path& path) {
    Json settings;
    try {
        settings = platform::parse_json(text);
    } catch (const nlohmann::json::exception&) {
        // The parser's message may quote the file, which can hold secrets.
        throw AgentSettingsError("cannot merge agent settings: " + path.string() + " is not valid JSON");
    }
    if (!settings.is_object()) {
        throw AgentSettingsError("cannot merge agent settings: " + path.string() +
                                 " does not hold a JSON object");
    }
    if (settings.contains("env") && !settings["env"].is_object() && !settings["env"].is_null()) {
        throw AgentSettingsError("cannot merge agent settings: \"env\" in " + path.string() +
                                 " is not an object");
    }
}

void check_unique(const SettingsText& settings, const fs::path& path) {
    const auto twice = [&path](std::string_view name) {
        return AgentSettingsError("cannot merge agent settings: " + path.string() + " holds \"" +
                                  std::string(name) + "\" more than once");
    };
    if (settings.top().count("env") > 1) {
        throw twice("env");
    }
    for (const ClaudeOwnedEntry& entry : CLAUDE_OWNED_ENTRIES) {
        const std::optional<Object> object = settings.object(entry.object);
        if (object && object->count(entry.key) > 1) {
            throw twice(entry_name(entry.object, entry.key));
        }
    }
}

bool is_blank(std::string_view text) {
    return settings_json::top_value(text) == text.size();
}

std::string value_for(const ClaudeOwnedEntry& entry, const ClaudeGateway& gateway) {
    switch (entry.role) {
        case ClaudeEntryRole::base_url:
            return gateway.base_url;
        case ClaudeEntryRole::token:
            return gateway.token;
        case ClaudeEntryRole::model:
            return gateway.model;
        case ClaudeEntryRole::key_helper:
            return gateway.key_helper;
        case ClaudeEntryRole::cleared:
        case ClaudeEntryRole::set_aside:
            break;
    }
    return {};
}

/// Whether `current` is the value the client set, as `recorded` notes it.
bool still_set(const Json& current, const std::string& recorded) {
    if (is_recorded_digest(recorded)) {
        return recorded_set_is(recorded, current.dump());
    }
    return current == platform::parse_json(recorded);  // a record of an earlier version: the value itself
}

/// Sets member `key` of `object_name` to the JSON text `value`; the operation for the record.
Json set_member(SettingsText& settings, std::string_view object_name, const std::string& key,
                const std::string& value) {
    const Object object = *settings.object(object_name);
    // The digest of the value as parsed, so that a user's reformatting of the file still reads as ours.
    Json operation{{"object", std::string(object_name)},
                   {"key", key},
                   {"set", recorded_set(platform::parse_json(value).dump())}};
    const std::size_t index = object.find(key);
    if (index < object.members.size()) {
        const Member& member = object.members[index];
        operation["original"] =
            Json{{"value", std::string(settings.span(member.value_start, member.value_end))}};
        settings.replace(member.value_start, member.value_end, value);
    } else {
        operation["inserted"] = settings.add(object, object_name, Json(key).dump() + ": " + value);
    }
    return operation;
}

/// Undoes one recorded operation; names the entry in `removal.kept` when the user changed it since,
/// and in `removal.restored` when it comes back into an object the user took out.
void undo(SettingsText& settings, const Json& operation, SettingsRemoval& removal,
          std::set<std::string>& recreated) {
    std::vector<std::string>& kept = removal.kept;
    const std::string object_name = text_field(operation, "object");
    const std::string key = text_field(operation, "key");
    std::optional<Object> object = settings.object(object_name);
    if (!object || recreated.count(object_name) != 0) {
        const auto original = operation.find("original");
        if (original == operation.end() ||
            (!object && settings.top().find(object_name) < settings.top().members.size())) {
            return;  // the client's own value went with the object; one of another type is the user's
        }
        // The user took out the object that held what the merge replaced or set aside: those values are
        // theirs, so they come back, in an object of their own.
        if (!object) {
            (void)set_member(settings, "", object_name, "{}");
            recreated.insert(object_name);
            object = settings.object(object_name);
        }
        if (operation.contains("set")) {
            (void)settings.add(*object, object_name,
                               Json(key).dump() + ": " + text_field(*original, "value"));
        } else {
            settings.put_back(*object, *original);
        }
        removal.restored.push_back(entry_name(object_name, key));
        return;
    }
    const std::size_t index = object->find(key);
    const bool present = index < object->members.size();
    if (!operation.contains("set")) {
        // Set aside: it comes back unless the user put a value there since.
        if (present) {
            kept.push_back(entry_name(object_name, key));
        } else {
            settings.put_back(*object, operation.at("original"));
        }
        return;
    }
    const bool is_env_object = object_name.empty() && key == "env";
    if (!present) {
        if (const auto original = operation.find("original"); original != operation.end()) {
            // The user took out the entry that replaced a value of theirs: that value comes back.
            (void)settings.add(*object, object_name,
                               Json(key).dump() + ": " + text_field(*original, "value"));
            removal.restored.push_back(entry_name(object_name, key));
        } else if (!is_env_object) {
            kept.push_back(entry_name(object_name, key));
        }
        return;
    }
    const Member& member = object->members[index];
    if (!still_set(settings.value(member), text_field(operation, "set"))) {
        // An env object the user has filled since is theirs now; an entry they changed is named.
        if (!is_env_object) {
            kept.push_back(entry_name(object_name, key));
        }
        return;
    }
    if (const auto original = operation.find("original"); original != operation.end()) {
        settings.replace(member.value_start, member.value_end, text_field(*original, "value"));
    } else {
        settings.take_out(*object, index, operation.value("inserted", Json::object()));
    }
}

SettingsRemoval unmerge(std::string_view existing, const Json& record, const fs::path& path) {
    const Json operations = record.value("operations", Json::array());
    const bool set_aside = std::any_of(operations.begin(), operations.end(),
                                       [](const Json& operation) { return operation.contains("original"); });
    const bool blank = is_blank(existing);
    if (blank && !set_aside) {
        // Emptied by the user since: nothing of the client's is left in it.
        return SettingsRemoval{std::string(existing), {}, {}};
    }
    if (!blank) {
        check_settings(existing, path);
    }
    // Emptied while values of the user's were set aside: those come back all the same.
    SettingsText settings{blank ? std::string(EMPTY_SETTINGS) : std::string(existing)};
    SettingsRemoval removal;
    std::set<std::string> recreated;
    for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
        undo(settings, *operation, removal, recreated);
    }
    removal.text = settings.text();
    if (platform::parse_json(*removal.text) == Json::object()) {
        if (record.value("created", false)) {
            removal.text.reset();
        } else if (const auto blank = record.find("blank"); blank != record.end() && blank->is_string()) {
            removal.text = blank->get<std::string>();
        }
    }
    return removal;
}

}  // namespace

std::vector<std::string> claude_foreign_environment() {
    std::vector<std::string> names;
    for (const ClaudeOwnedEntry& entry : CLAUDE_OWNED_ENTRIES) {
        if (entry.object == "env" && entry.role != ClaudeEntryRole::model) {
            names.emplace_back(entry.key);
        }
    }
    for (const char* name : {"CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
                             "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR"}) {
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> claude_cleartext_proxies(std::string_view settings_text, std::string_view base_url) {
    // Only the host matters here: "http://[user@]host[:port][/path]".
    const std::string address = platform::to_lower_ascii(base_url);
    if (!address.starts_with("http://")) {
        return {};
    }
    const std::size_t end = address.find_first_of("/?#", 7);
    std::string host = address.substr(7, end == std::string::npos ? end : end - 7);
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) {
        host.erase(0, at + 1);
    }
    host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
    Json settings;
    try {
        settings = platform::parse_json(settings_text);
    } catch (const std::exception&) {
        return {};
    }
    const auto env = settings.is_object() ? settings.find("env") : settings.end();
    if (!settings.is_object() || env == settings.end() || !env->is_object()) {
        return {};
    }
    std::vector<std::string> proxies;
    for (const auto& [name, value] : env->items()) {
        const std::string lower = platform::to_lower_ascii(name);
        if (lower == "no_proxy" && value.is_string()) {
            // NO_PROXY's usual forms: "*", a host, a domain with or without a leading "." or "*.".
            std::string_view list = value.get_ref<const std::string&>();
            while (!list.empty()) {
                const std::size_t comma = std::min(list.find(','), list.size());
                std::string entry = platform::to_lower_ascii(platform::trim(list.substr(0, comma)));
                list.remove_prefix(std::min(comma + 1, list.size()));
                if (entry.starts_with("*.")) {
                    entry.erase(0, 2);
                } else if (entry.starts_with(".")) {
                    entry.erase(0, 1);
                }
                if (entry == "*" || (!entry.empty() && (host == entry || host.ends_with("." + entry)))) {
                    return {};
                }
            }
        }
        if ((lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy") && value.is_string() &&
            !platform::trim(value.get<std::string>()).empty()) {
            proxies.push_back(name);
        }
    }
    return proxies;
}

std::string claude_key_helper(const fs::path& env_file) {
    // Single quotes keep every byte of the path literal; a quote in it is closed, escaped and reopened.
    std::string quoted = "'";
    for (const char c : env_file.generic_string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    return ". " + quoted + " && printf '%s' \"$ANTHROPIC_AUTH_TOKEN\"";
}

SettingsMerge merge_claude_settings_text(const std::optional<std::string>& existing,
                                         const ClaudeGateway& gateway, const Json& record,
                                         const fs::path& path) {
    // What the user has now, without the client's earlier merge: its replaced values stay the ones
    // to restore, and a value the user changed since becomes the one to restore.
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
    if (base && is_blank(*base)) {
        blank = *base;
    }
    const std::string start = !base || is_blank(*base) ? std::string(EMPTY_SETTINGS) : *base;
    check_settings(start, path);
    SettingsText settings{start};
    check_unique(settings, path);

    // Without a helper command, a helper of the user's would still answer for the key: it goes aside.
    const auto set_aside = [&gateway](const ClaudeOwnedEntry& entry) {
        return entry.role == ClaudeEntryRole::set_aside ||
               (entry.role == ClaudeEntryRole::key_helper && gateway.key_helper.empty());
    };
    Json operations = Json::array();
    for (const ClaudeOwnedEntry& entry : CLAUDE_OWNED_ENTRIES) {
        const std::string value = value_for(entry, gateway);
        if (set_aside(entry) || (value.empty() && entry.role != ClaudeEntryRole::cleared)) {
            continue;
        }
        if (!entry.object.empty() && !settings.object(entry.object)) {
            // Absent or null: an object of its own is made to hold the entries.
            operations.push_back(set_member(settings, "", std::string(entry.object), "{}"));
        }
        operations.push_back(
            set_member(settings, entry.object, std::string(entry.key), json_string(value, path)));
    }
    // Set aside from the last in the file to the first, so that each one's neighbour is still there
    // when removal puts them back in the opposite order.
    struct Found {
        std::size_t position;
        std::string_view object;
        std::string_view key;
    };
    std::vector<Found> found;
    for (const ClaudeOwnedEntry& entry : CLAUDE_OWNED_ENTRIES) {
        if (!set_aside(entry)) {
            continue;
        }
        if (const std::optional<Object> object = settings.object(entry.object)) {
            if (const std::size_t index = object->find(entry.key); index < object->members.size()) {
                found.push_back({object->members[index].key_start, entry.object, entry.key});
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.position > b.position; });
    for (const Found& entry : found) {
        const Object object = *settings.object(entry.object);
        Json original = settings.cut(object, object.find(entry.key));
        operations.push_back(Json{{"object", std::string(entry.object)},
                                  {"key", std::string(entry.key)},
                                  {"original", std::move(original)}});
    }

    Json file_record{
        {"format", "claude_settings"}, {"created", created}, {"operations", std::move(operations)}};
    if (blank) {
        file_record["blank"] = *blank;
    }
    return SettingsMerge{settings.text(), std::move(file_record)};
}

SettingsRemoval remove_claude_settings_text(std::string_view existing, const Json& record,
                                            const fs::path& path) {
    if (!record.is_object()) {
        check_settings(existing, path);
        return SettingsRemoval{std::string(existing), {}, {}};
    }
    return unmerge(existing, record, path);
}

}  // namespace falvorn::client
