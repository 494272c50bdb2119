// Carrying a user's Codex configuration over into the one the writer renders: the writer's own keys
// and tables get their new values in place, every other line stays as the user wrote it.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "client/agent_settings.h"
#include "client/codex_config_writer.h"
#include "client/managed_file_io.h"

namespace falvorn::client {

namespace {

using KeyPath = std::vector<std::string>;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// What the list of replaced entries says when none of the previous file could be kept.
constexpr std::string_view WHOLE_FILE_NOT_TOML = "(the whole file: not valid TOML)";
constexpr std::string_view WHOLE_FILE = "(the whole file)";

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string_view trim_left(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

std::string_view without_cr(std::string_view line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

/// A key path as TOML writes it: bare keys as they are, any other key quoted.
std::string dotted(const KeyPath& path) {
    std::string text;
    for (const std::string& key : path) {
        text += text.empty() ? "" : ".";
        const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-';
        });
        if (bare) {
            text += key;
            continue;
        }
        text += '"';
        for (const char c : key) {
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        text += '"';
    }
    return text;
}

/// The key path of a table header line such as `[mcp_servers."my server"]` or `[[a.b]]`; none when the
/// line is not a header on its own.
std::optional<KeyPath> header_path(std::string_view line) {
    toml::table parsed;
    try {
        parsed = toml::parse(line);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    KeyPath path;
    const toml::node* node = &parsed;
    while (true) {
        const toml::table* table = node->as_table();
        if (const toml::array* array = node->as_array(); array && array->size() == 1) {
            table = (*array)[0].as_table();
        }
        if (table == nullptr || table->size() > 1) {
            return std::nullopt;
        }
        if (table->empty()) {
            break;
        }
        path.emplace_back(table->begin()->first.str());
        node = &table->begin()->second;
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

/// Lines (1-based) that lie inside a value spanning several lines, after the line it starts on:
/// there a "[" at the start of a line belongs to the value, not to a table header.
void note_value_lines(const toml::node& node, std::set<std::size_t>& inside) {
    if (const toml::table* table = node.as_table()) {
        if (table->is_inline()) {
            for (std::size_t line = table->source().begin.line + 1; line <= table->source().end.line;
                 ++line) {
                inside.insert(line);
            }
        }
        for (const auto& [key, child] : *table) {
            note_value_lines(child, inside);
        }
        return;
    }
    for (std::size_t line = node.source().begin.line + 1; line <= node.source().end.line; ++line) {
        inside.insert(line);
    }
    if (const toml::array* array = node.as_array()) {
        for (const toml::node& child : *array) {
            note_value_lines(child, inside);
        }
    }
}

/// One key = value entry as written: its full key path and the lines (1-based) it spans.
struct Entry {
    KeyPath path;
    std::size_t first_line = 0;
    std::size_t last_line = 0;
    const toml::node* value = nullptr;
};

bool is_table_array(const toml::array& array) {
    return std::any_of(array.begin(), array.end(), [](const toml::node& element) {
        return element.is_table() && !element.as_table()->is_inline();
    });
}

// Tables opened by a header or by dotted keys are walked into; an inline table is one entry.
void collect_entries(const toml::table& table, KeyPath& path, std::vector<Entry>& entries) {
    for (const auto& [key, node] : table) {
        path.push_back(std::string(key.str()));
        if (const toml::table* child = node.as_table(); child && !child->is_inline()) {
            collect_entries(*child, path, entries);
        } else if (const toml::array* array = node.as_array(); array && is_table_array(*array)) {
            for (const toml::node& element : *array) {
                if (const toml::table* item = element.as_table()) {
                    collect_entries(*item, path, entries);
                }
            }
        } else {
            entries.push_back(Entry{path, key.source().begin.line,
                                    std::max<std::size_t>(key.source().begin.line, node.source().end.line),
                                    &node});
        }
        path.pop_back();
    }
}

/// A parsed configuration cut into its top-level part and its table sections, by line.
struct Layout {
    std::vector<std::string> lines;
    struct Section {
        KeyPath header;              ///< empty for the part before the first header
        bool array = false;          ///< a `[[...]]` header
        std::size_t first_line = 1;  ///< the header line (1-based); the top part starts at 1
        std::size_t end_line = 1;    ///< one past the section's last line
        std::vector<Entry> entries;
    };
    std::vector<Section> sections;  ///< the top part first, then each header in file order
};

Layout lay_out(std::string_view text, const toml::table& document) {
    Layout layout;
    layout.lines = split_lines(text);
    std::set<std::size_t> inside_values;
    note_value_lines(document, inside_values);

    const std::size_t past_end = layout.lines.size() + 1;
    layout.sections.push_back(Layout::Section{{}, false, 1, past_end, {}});
    for (std::size_t number = 1; number <= layout.lines.size(); ++number) {
        const std::string_view line = trim_left(layout.lines[number - 1]);
        if (line.empty() || line.front() != '[' || inside_values.count(number) != 0) {
            continue;
        }
        if (auto path = header_path(without_cr(line))) {
            layout.sections.back().end_line = number;
            layout.sections.push_back(
                Layout::Section{std::move(*path), line.starts_with("[["), number, past_end, {}});
        }
    }

    std::vector<Entry> entries;
    KeyPath path;
    collect_entries(document, path, entries);
    // The parser keeps a table's keys sorted; the file's order is the one that counts.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first_line < b.first_line; });
    for (Entry& entry : entries) {
        const auto section =
            std::find_if(layout.sections.rbegin(), layout.sections.rend(),
                         [&](const Layout::Section& s) { return s.first_line <= entry.first_line; });
        section->entries.push_back(std::move(entry));
    }
    return layout;
}

/// What the writer renders: its top-level keys, then its own tables, each key on one line.
struct Rendered {
    std::vector<std::string> head;  ///< the lines before the first table, without trailing blank lines
    std::map<std::string, std::string> top_keys;  ///< key -> its line
    struct Table {
        KeyPath path;
        std::vector<std::string> lines;                         ///< header and keys
        std::vector<std::pair<std::string, std::string>> keys;  ///< key -> its line, in order
    };
    std::vector<Table> tables;

    static const std::string* line_of(const std::vector<std::pair<std::string, std::string>>& keys,
                                      const std::string& key) {
        for (const auto& [name, line] : keys) {
            if (name == key) {
                return &line;
            }
        }
        return nullptr;
    }
};

Rendered analyse_fresh(std::string_view fresh) {
    const toml::table document = toml::parse(fresh);
    const Layout layout = lay_out(fresh, document);
    Rendered rendered;
    for (const Layout::Section& section : layout.sections) {
        std::vector<std::pair<std::string, std::string>> keys;
        for (const Entry& entry : section.entries) {
            keys.emplace_back(entry.path.back(), layout.lines[entry.first_line - 1]);
        }
        if (section.header.empty()) {
            for (std::size_t number = section.first_line; number < section.end_line; ++number) {
                rendered.head.push_back(layout.lines[number - 1]);
            }
            while (!rendered.head.empty() && is_blank(rendered.head.back())) {
                rendered.head.pop_back();
            }
            rendered.top_keys.insert(keys.begin(), keys.end());
            continue;
        }
        Rendered::Table table{section.header, {layout.lines[section.first_line - 1]}, keys};
        for (const auto& [key, line] : keys) {
            table.lines.push_back(line);
        }
        rendered.tables.push_back(std::move(table));
    }
    return rendered;
}

bool is_own_comment(std::string_view line) {
    line = without_cr(line);
    return line == "# FALVORN_MANAGED=1" ||
           line == "# Generated by Falvorn client. Do not put plaintext tokens in this file.";
}

bool same_string(const toml::node& value, const std::string& line) {
    const std::optional<std::string> text = value.value<std::string>();
    if (!text) {
        return false;
    }
    try {
        const toml::table parsed = toml::parse(line);
        const std::optional<std::string> ours = parsed.begin()->second.value<std::string>();
        return ours == text;
    } catch (const toml::parse_error&) {
        return false;
    }
}

bool parses(std::string_view text) {
    try {
        (void)toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

/// What becomes of one entry of the user's file.
enum class Fate { keep, writer_key, clash };

/// Keys of the writer's provider table that add headers or query parameters, and with them possibly
/// a credential of the user's, to every request to the gateway: they go, like a clash, and are named.
bool adds_credentials(const KeyPath& path, const KeyPath& table) {
    static const std::set<std::string> KEYS = {"env_http_headers", "http_headers", "query_params"};
    return table == KeyPath{"model_providers", std::string(PROVIDER_ID)} && path.size() > table.size() &&
           starts_with(path, table) && KEYS.count(path[table.size()]) != 0;
}

class CarryOver {
public:
    CarryOver(const Rendered& fresh, bool foreign) : fresh_(fresh), foreign_(foreign) {}

    CodexCarryOver run(const Layout& previous) {
        std::vector<std::string> out = fresh_.head;
        std::set<KeyPath> present;
        std::vector<KeyPath> dropped_arrays;
        for (const Layout::Section& section : previous.sections) {
            if (section.header.empty()) {
                std::vector<std::string> kept = kept_lines(previous, section, nullptr);
                std::erase_if(kept, [](const std::string& line) { return is_own_comment(line); });
                // The user's own first lines follow the writer's; a table right away gets a blank line.
                if (kept.empty() || std::all_of(kept.begin(), kept.end(), is_blank)) {
                    kept = {""};
                }
                out.insert(out.end(), kept.begin(), kept.end());
                continue;
            }
            const bool under_dropped_array =
                std::any_of(dropped_arrays.begin(), dropped_arrays.end(),
                            [&](const KeyPath& array) { return starts_with(section.header, array); });
            if (under_dropped_array || section_clashes(section)) {
                if (!under_dropped_array) {
                    note(section.header);
                }
                if (section.array) {
                    dropped_arrays.push_back(section.header);
                }
                // The comments and blank lines after its last entry lead into the next table.
                std::size_t last = section.first_line;
                for (const Entry& entry : section.entries) {
                    last = std::max(last, entry.last_line);
                }
                for (std::size_t number = last + 1; number < section.end_line; ++number) {
                    out.push_back(previous.lines[number - 1]);
                }
                continue;
            }
            const Rendered::Table* owned = nullptr;
            for (const Rendered::Table& table : fresh_.tables) {
                if (!section.array && section.header == table.path) {
                    owned = &table;
                    present.insert(table.path);
                }
            }
            const std::vector<std::string> kept = kept_lines(previous, section, owned);
            out.insert(out.end(), kept.begin(), kept.end());
        }
        // The writer's tables the file did not have yet go at its end.
        for (const Rendered::Table& table : fresh_.tables) {
            if (present.count(table.path) != 0) {
                continue;
            }
            if (!out.empty() && !is_blank(out.back())) {
                out.emplace_back();
            }
            out.insert(out.end(), table.lines.begin(), table.lines.end());
        }
        std::string text;
        for (const std::string& line : out) {
            text += line;
            text += '\n';
        }
        return CodexCarryOver{std::move(text), std::move(replaced_)};
    }

private:
    // A section the writer's content cannot stand beside: one that redefines a writer's top-level key
    // as a table, an array of tables where the writer has a table, or a table in place of a key the
    // writer sets in its own table.
    bool section_clashes(const Layout::Section& section) const {
        if (fresh_.top_keys.count(section.header.front()) != 0) {
            return true;
        }
        return std::any_of(fresh_.tables.begin(), fresh_.tables.end(), [&](const Rendered::Table& table) {
            if ((section.array && starts_with(table.path, section.header)) ||
                adds_credentials(section.header, table.path)) {
                return true;
            }
            return section.header.size() > table.path.size() && starts_with(section.header, table.path) &&
                   Rendered::line_of(table.keys, section.header[table.path.size()]) != nullptr;
        });
    }

    Fate fate(const Entry& entry, const KeyPath& header) const {
        const KeyPath& path = entry.path;
        if (fresh_.top_keys.count(path.front()) != 0) {
            return header.empty() && path.size() == 1 && !entry.value->is_table() ? Fate::writer_key
                                                                                  : Fate::clash;
        }
        for (const Rendered::Table& table : fresh_.tables) {
            if (path.size() < table.path.size() && starts_with(table.path, path)) {
                return Fate::clash;  // a value where the writer needs a table
            }
            if (!starts_with(path, table.path)) {
                continue;
            }
            if (!starts_with(header, table.path) || path.size() == table.path.size() ||
                adds_credentials(path, table.path)) {
                return Fate::clash;  // the writer's table written inline or with dotted keys
            }
            if (header == table.path && Rendered::line_of(table.keys, path[table.path.size()]) != nullptr) {
                return path.size() == table.path.size() + 1 && !entry.value->is_table() ? Fate::writer_key
                                                                                        : Fate::clash;
            }
        }
        return Fate::keep;
    }

    // The section's lines without its dropped entries; in one of the writer's tables, each key the
    // writer sets takes the writer's line in its place, and the ones it lacked follow the header.
    std::vector<std::string> kept_lines(const Layout& previous, const Layout::Section& section,
                                        const Rendered::Table* owned) {
        std::map<std::size_t, std::size_t> dropped;  // first line -> last line
        std::map<std::size_t, std::string> replaced_by;
        std::set<std::string> written;
        for (const Entry& entry : section.entries) {
            const Fate what = fate(entry, section.header);
            if (what == Fate::keep) {
                continue;
            }
            dropped[entry.first_line] = entry.last_line;
            const std::string* ours = nullptr;
            if (what == Fate::writer_key) {
                ours = owned != nullptr ? Rendered::line_of(owned->keys, entry.path.back())
                                        : &fresh_.top_keys.at(entry.path.front());
            }
            if (what == Fate::clash || (foreign_ && !same_string(*entry.value, *ours))) {
                note(entry.path);
            }
            if (owned != nullptr && ours != nullptr && written.insert(entry.path.back()).second) {
                const std::string& line = previous.lines[entry.first_line - 1];
                replaced_by[entry.first_line] = *ours + (line.size() != without_cr(line).size() ? "\r" : "");
            }
        }
        // The writer's keys the table lacked follow its last key of the writer's, or else the header.
        std::size_t insert_after = section.first_line;
        for (const auto& [first, line] : replaced_by) {
            insert_after = first;
        }
        std::vector<std::string> kept;
        for (std::size_t number = section.first_line; number < section.end_line; ++number) {
            const std::size_t at = number;
            if (const auto drop = dropped.find(number); drop != dropped.end()) {
                if (const auto ours = replaced_by.find(number); ours != replaced_by.end()) {
                    kept.push_back(ours->second);
                }
                number = drop->second;
            } else {
                kept.push_back(previous.lines[number - 1]);
            }
            if (owned != nullptr && at == insert_after) {
                for (const auto& [key, line] : owned->keys) {
                    if (written.count(key) == 0) {
                        kept.push_back(line);
                    }
                }
            }
        }
        return kept;
    }

    void note(const KeyPath& path) {
        std::string name = dotted(path);
        if (std::find(replaced_.begin(), replaced_.end(), name) == replaced_.end()) {
            replaced_.push_back(std::move(name));
        }
    }

    const Rendered& fresh_;
    bool foreign_;
    std::vector<std::string> replaced_;
};

}  // namespace

CodexCarryOver carry_over_codex_settings(std::string_view previous, std::string_view fresh) {
    const bool foreign = !is_managed(previous);
    // An editor's byte order mark says nothing about the settings; the writer's marker must lead.
    if (previous.starts_with(UTF8_BOM)) {
        previous.remove_prefix(UTF8_BOM.size());
    }
    toml::table document;
    try {
        document = toml::parse(previous);
    } catch (const toml::parse_error&) {
        return CodexCarryOver{std::string(fresh), {std::string(WHOLE_FILE_NOT_TOML)}};
    }
    Rendered rendered;
    try {
        rendered = analyse_fresh(fresh);
    } catch (const toml::parse_error&) {
        // A model name with a line break makes the writer's own text unreadable; nothing can be kept.
        return CodexCarryOver{std::string(fresh), {std::string(WHOLE_FILE)}};
    }
    CodexCarryOver merged = CarryOver(rendered, foreign).run(lay_out(previous, document));
    // A combination the rules above do not foresee must still leave Codex a file it can read.
    if (!parses(merged.text)) {
        return CodexCarryOver{std::string(fresh), {std::string(WHOLE_FILE)}};
    }
    return merged;
}

}  // namespace falvorn::client
