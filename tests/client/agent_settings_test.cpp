/*
 * Tests the merge and removal of agent settings in two layers: the text functions for a dotenv
 * file (merge_codex_env_text, remove_codex_env_text) and for a JSON settings file
 * (merge_claude_settings_text, remove_claude_settings_text), then the two writer binaries run as
 * child processes against a temporary home. A merge returns the new text together with a record of
 * what it replaced. Removal takes that record and must give back the user's bytes, listing in kept
 * any value the user changed in the meantime. The process tests also cover the per-home lock, the
 * record file at settings_record_path, the files the writers refuse, and exit code 2 with a
 * one-line JSON error on stdout.
 */
#include "client/agent_settings.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "client/escaping.h"
#include "client/settings_lock.h"
#include "client/tool_config_writer.h"
#include "platform/json_text.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::AgentSettingsError;
using platform::Json;

// Obviously fake; never a real credential.
constexpr const char* TOKEN = "fk-agent-0123456789-FAKE";

// Activation payload shared by the process tests. Its token equals TOKEN, so tests can search
// written files and outputs for it, and its models give the model name expected in settings.json.
const char* const PAYLOAD = R"({
    "api_keys": {
        "TAVRIN_API_KEY": "fk-agent-0123456789-FAKE",
        "TAVRIN_CODEX_BASE_URL": "http://127.0.0.1:9/v1",
        "ANTHROPIC_BASE_URL": "http://127.0.0.1:9/anthropic"
    },
    "models": {"codex": "gw-codex", "claude_code": "gw-claude"}
})";

// ---- Codex .env --------------------------------------------------------------------------------------

TEST(CodexEnvMerge, OnlyTheTokenLineChangesAndRemovalGivesTheFileBackByteForByte) {
    // existing is the file before the merge (nullopt for no file); merged is the exact text
    // expected after it.
    struct Case {
        const char* label;
        std::optional<std::string> existing;
        std::string merged;
    };
    // The single line the merge owns; every expected text is built around it.
    const std::string ours = std::string("TAVRIN_API_KEY=") + TOKEN;
    const std::vector<Case> cases = {
        {"absent", std::nullopt, ours + "\n"},
        {"empty", "", ours + "\n"},
        {"comments and other keys, no final line feed", "# mine\nA=1\n\nB='x y' # note",
         "# mine\nA=1\n\nB='x y' # note\n" + ours + "\n"},
        {"replaced where it stood; later copies dropped",
         "A=1\nTAVRIN_API_KEY=old\nB=2\nexport TAVRIN_API_KEY=older\nC=3\n", "A=1\n" + ours + "\nB=2\nC=3\n"},
        {"export form and blanks around the name", "  export  TAVRIN_API_KEY = \"old\"\nC=3\n",
         ours + "\nC=3\n"},
        {"CR LF lines keep their ends", "A=1\r\nTAVRIN_API_KEY=old\r\n", "A=1\r\n" + ours + "\r\n"},
        {"longer names and comments are not ours",
         "TAVRIN_API_KEY_OLD=x\n#TAVRIN_API_KEY=y\nMY_TAVRIN_API_KEY=z\n",
         "TAVRIN_API_KEY_OLD=x\n#TAVRIN_API_KEY=y\nMY_TAVRIN_API_KEY=z\n" + ours + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // nullptr as the record means no earlier merge is known, so any TAVRIN_API_KEY already in
        // the file counts as the user's.
        const client::SettingsMerge merged = client::merge_codex_env_text(c.existing, TOKEN, nullptr);
        EXPECT_TRUE(merged.text == c.merged) << "merged text differs";
        // Only the "replaced where it stood" case holds "older", in a later export line; its
        // absence shows that later copies are dropped rather than rewritten.
        EXPECT_EQ(merged.text.find("older"), std::string::npos);
        // Merging again, with the record of the first merge, changes nothing.
        const client::SettingsMerge again = client::merge_codex_env_text(merged.text, TOKEN, merged.record);
        EXPECT_TRUE(again.text == merged.text);
        EXPECT_EQ(again.record, merged.record);
        // A new token on a re-configure: removal still gives back the user's file, not the older token.
        const client::SettingsMerge renewed =
            client::merge_codex_env_text(merged.text, "fk-second-token", merged.record);
        const client::SettingsRemoval removed = client::remove_codex_env_text(renewed.text, renewed.record);
        EXPECT_TRUE(removed.text == c.existing) << "removal did not give the file back";
        EXPECT_TRUE(removed.kept.empty());
    }
}

TEST(CodexEnvMerge, RemovalLeavesAValueTheUserChangedAndNamesIt) {
    // The user's own TAVRIN_API_KEY=mine is what this merge replaces, so the record keeps it for
    // removal to put back.
    const client::SettingsMerge merged =
        client::merge_codex_env_text("A=1\nTAVRIN_API_KEY=mine\n", TOKEN, nullptr);
    struct Case {
        const char* label;
        std::string now;
        // after is the text removal must produce; kept lists the keys it must report as changed by
        // the user.
        std::optional<std::string> after;
        std::vector<std::string> kept;
    };
    // If the user changed the client's line, removal keeps their value and names the key. If they
    // deleted it, nothing comes back. If only other lines changed, the client's line is found by
    // its content and mine is restored in its place.
    const std::vector<Case> cases = {
        {"changed by the user",
         "A=1\nTAVRIN_API_KEY=theirs\n",
         "A=1\nTAVRIN_API_KEY=theirs\n",
         {"TAVRIN_API_KEY"}},
        {"taken out by the user", "A=1\n", "A=1\n", {}},
        {"other lines edited around it",
         "Z=0\nA=2\n" + std::string("TAVRIN_API_KEY=") + TOKEN + "\n",
         "Z=0\nA=2\nTAVRIN_API_KEY=mine\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const client::SettingsRemoval removed = client::remove_codex_env_text(c.now, merged.record);
        EXPECT_TRUE(removed.text == c.after);
        EXPECT_EQ(removed.kept, c.kept);
    }
    // A file written by an earlier version has no record: the gateway's key goes, nothing else.
    EXPECT_TRUE(client::remove_codex_env_text("A=1\nTAVRIN_API_KEY=x\n", nullptr).text == "A=1\n");
}

TEST(CodexEnvMerge, AQuotedValueOverSeveralLinesIsOneEntry) {
    // A certificate kept in the file; a line inside it that looks like an assignment is part of it.
    const std::vector<std::string> files = {
        "CA_PEM=\"-----BEGIN CERTIFICATE-----\nTAVRIN_API_KEY=inside-the-value\n\\\"still\\\" inside\n"
        "-----END CERTIFICATE-----\"\nOTHER=1\n",
        "export "
        "CA_PEM='-----BEGIN\r\nTAVRIN_API_KEY=inside-the-value\r\n-----END'\r\nTAVRIN_API_KEY=users-own\r\n",
        "A=\"one line\" # \"\nTAVRIN_API_KEY=users-own\nB='x\nTAVRIN_API_KEY=inside-the-value'\n",
    };
    // In each file a TAVRIN_API_KEY= line sits inside a quoted value: in double quotes with
    // escaped quotes, in single quotes with CR LF, or after a # comment that itself contains a
    // quote. Quoting is tracked across lines, so only users-own is replaced.
    for (const std::string& existing : files) {
        SCOPED_TRACE(existing);
        const client::SettingsMerge merge = client::merge_codex_env_text(existing, TOKEN, nullptr);
        EXPECT_NE(merge.text.find("TAVRIN_API_KEY=inside-the-value"), std::string::npos) << merge.text;
        EXPECT_EQ(merge.text.find("users-own"), std::string::npos) << merge.text;
        EXPECT_NE(merge.text.find(std::string("TAVRIN_API_KEY=") + TOKEN), std::string::npos);
        // Removal with the record gives back the exact original, including the look-alike lines
        // embedded in values.
        EXPECT_EQ(client::remove_codex_env_text(merge.text, merge.record).text, existing);
    }
}

TEST(CodexEnvMerge, TokensOutsideThePlainSetAreQuotedOrRefused) {
    // Characters outside the plain set force single quotes: "a$b c#d" is written as 'a$b c#d', and
    // the empty token as ''.
    EXPECT_EQ(client::merge_codex_env_text("", "a$b c#d", nullptr).text, "TAVRIN_API_KEY='a$b c#d'\n");
    EXPECT_EQ(client::merge_codex_env_text("", "", nullptr).text, "TAVRIN_API_KEY=''\n");
    // A single quote cannot sit inside single quotes, and a line break would split the line, so
    // both are refused with AgentSettingsError, whose message must not contain the token.
    for (const std::string token : {"it's", "line\nbreak"}) {
        try {
            (void)client::merge_codex_env_text("A=1\n", token, nullptr);
            ADD_FAILURE() << "accepted a token the file cannot carry";
        } catch (const AgentSettingsError& error) {
            EXPECT_EQ(std::string(error.what()).find(token), std::string::npos) << "message quotes the token";
        }
    }
}

// ---- Claude Code settings.json ------------------------------------------------------------------------

const client::ClaudeGateway GATEWAY{"http://gw/anthropic", TOKEN, "gw-model", "gw-key-helper"};

// Settings files as people keep them; each must come back byte for byte after configure and remove.
const std::vector<std::pair<const char*, std::optional<std::string>>> SETTINGS_FILES = {
    {"absent", std::nullopt},
    {"empty", ""},
    {"blank lines", "\n\n"},
    {"empty object", "{}"},
    {"empty object, line feed", "{}\n"},
    {"empty object over lines", "{\n}\n"},
    {"pretty, env with other entries",
     "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"permissions\": {\n    "
     "\"allow\": "
     "[\"Bash(ls)\"],\n    \"deny\": []\n  }\n}\n"},
    {"the user's own credentials, endpoint and helper",
     "{\n  \"apiKeyHelper\": \"~/bin/key.sh\",\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-user-1\",\n"
     "    \"ANTHROPIC_AUTH_TOKEN\": \"user-other-service\",\n    \"DISABLE_TELEMETRY\": \"1\",\n"
     "    \"ANTHROPIC_BASE_URL\": \"https://other.example/v1\",\n    \"CLAUDE_CODE_USE_BEDROCK\": \"1\"\n  "
     "},\n"
     "  \"model\": \"opus\"\n}\n"},
    {"a lone credential in env",
     "{\n    \"env\": {\n        \"ANTHROPIC_API_KEY\": \"sk-user-1\"\n    }\n}\n"},
    {"a lone helper", "{\"apiKeyHelper\": \"k\"}"},
    {"escapes, unicode and big numbers kept as written",
     "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"echo \\u00e9 \\\"q\\\" \\\\ \\/\"},\n"
     "  \"n\": 123456789012345678901234567890,\n  \"f\": 1.50e+03,\n  \"名前\": \"値 ✓\",\n"
     "  \"env\": {\"ANTHROPIC\\u005fAPI_KEY\": \"sk-escaped\", \"X\": \"{\\\"}\"}\n}"},
    {"CR LF lines, no final line feed", "{\r\n  \"env\": {\r\n    \"A\": \"1\"\r\n  }\r\n}"},
    {"one line", "{\"env\":{\"A\":\"1\",\"ANTHROPIC_API_KEY\":\"k\"},\"theme\":\"light\"}"},
    {"tabs, env null", "{\n\t\"env\": null,\n\t\"x\": [1, {\"env\": {}}]\n}\n"},
    {"env empty", "{\n  \"env\": {},\n  \"y\": true\n}\n"},
    {"byte order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}\n"},
    {"set-aside entries side by side",
     "{\"env\": {\"CLAUDE_CODE_USE_VERTEX\": \"1\", \"ANTHROPIC_API_KEY\": \"a\", "
     "\"CLAUDE_CODE_OAUTH_TOKEN\": \"o\", \"Z\": \"z\"}, \"apiKeyHelper\": \"h\"}"},
};

// Collects the keys in CLAUDE_OWNED_ENTRIES whose role is set_aside: entries the merge takes out
// of effect while configured. The test then checks that they are in neither env nor the top level.
std::vector<std::string> set_aside_keys() {
    std::vector<std::string> keys;
    for (const client::ClaudeOwnedEntry& entry : client::CLAUDE_OWNED_ENTRIES) {
        if (entry.role == client::ClaudeEntryRole::set_aside) {
            keys.emplace_back(entry.key);
        }
    }
    return keys;
}

TEST(ClaudeSettingsMerge, TheGatewayIsTheOnlyEndpointAndCredentialAndRemovalGivesTheFileBack) {
    for (const auto& [label, existing] : SETTINGS_FILES) {
        SCOPED_TRACE(label);
        const client::SettingsMerge merged =
            client::merge_claude_settings_text(existing, GATEWAY, nullptr, "/x/settings.json");
        const Json parsed = platform::parse_json(merged.text);
        EXPECT_EQ(parsed.at("env").at("ANTHROPIC_BASE_URL"), "http://gw/anthropic");
        EXPECT_TRUE(parsed.at("env").at("ANTHROPIC_AUTH_TOKEN") == TOKEN);
        EXPECT_EQ(parsed.at("env").at("ANTHROPIC_MODEL"), "gw-model");
        // A key stored by Claude Code's own login is displaced by the helper, a shell's by the blank.
        EXPECT_EQ(parsed.at("apiKeyHelper"), "gw-key-helper");
        EXPECT_EQ(parsed.at("env").at("ANTHROPIC_API_KEY"), "");
        for (const std::string& key : set_aside_keys()) {
            EXPECT_FALSE(parsed.at("env").contains(key) || parsed.contains(key)) << key << " still in effect";
        }
        // Everything the client does not own is still there as it was.
        if (existing && !existing->empty() && existing->find_first_not_of("\n") != std::string::npos) {
            Json original = platform::parse_json(*existing);
            Json rest = parsed;
            for (Json* settings : {&original, &rest}) {
                settings->erase("apiKeyHelper");
                if (settings->contains("env") && (*settings)["env"].is_object()) {
                    for (const client::ClaudeOwnedEntry& entry : client::CLAUDE_OWNED_ENTRIES) {
                        (*settings)["env"].erase(std::string(entry.key));
                    }
                    // Dropping an emptied env on both sides covers files where the merge created
                    // env, or where env held only owned entries.
                    if ((*settings)["env"].empty()) {
                        settings->erase("env");
                    }
                } else if (settings->contains("env") && (*settings)["env"].is_null()) {
                    settings->erase("env");
                }
            }
            EXPECT_EQ(rest, original);
        }
        // Merging again with the record changes nothing; a new token changes only the token.
        const client::SettingsMerge again =
            client::merge_claude_settings_text(merged.text, GATEWAY, merged.record, "/x/settings.json");
        // The same text comes back because the record lets the merge recognise the values it
        // wrote, instead of treating them as the user's.
        EXPECT_TRUE(again.text == merged.text);
        client::ClaudeGateway renewed = GATEWAY;
        renewed.token = "fk-second-token";
        const client::SettingsMerge second =
            client::merge_claude_settings_text(merged.text, renewed, merged.record, "/x/settings.json");
        // second.record must still carry what the first merge replaced, so the original comes back
        // despite the token change; nullopt in existing means removal reports no file.
        const client::SettingsRemoval removed =
            client::remove_claude_settings_text(second.text, second.record, "/x/settings.json");
        EXPECT_TRUE(removed.text == existing) << "removal did not give the file back byte for byte";
        EXPECT_TRUE(removed.kept.empty());
    }
}

TEST(ClaudeSettingsMerge, TheKeyHelperPrintsExactlyTheTokenWhereverTheEnvFileLies) {
    const TempHome home;
    // The token holds a double quote, $( ), backticks, a single quote and a backslash. The folder
    // names hold spaces, a quote, $ and a leading dash. Any unquoted expansion would change the
    // printed text or create a PWNED file.
    const std::string token = "fk-agent-0123\"$(touch PWNED)`x`'\\-FAKE";
    for (const std::string folder : {"plain", "two  words", "it's", "$HOME ${PATH}", "`touch PWNED`", "-n"}) {
        SCOPED_TRACE(folder);
        const fs::path env_file = home.path() / folder / "claude_code.env";
        (void)home.write_file(folder + "/claude_code.env",
                              "# FALVORN_MANAGED=1\n" + client::export_line("ANTHROPIC_AUTH_TOKEN", token));
        // The helper is a command that reads the token from env_file when run; the token itself
        // must not appear in it.
        const std::string helper = client::claude_key_helper(env_file);
        EXPECT_EQ(helper.find(token), std::string::npos);
        const platform::CapturedRun run =
            platform::run_captured({"/bin/sh", "-c", helper}, std::chrono::seconds(30));
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.stdout_text == token) << "the helper printed something else";
        EXPECT_FALSE(fs::exists(home.path() / "PWNED"));
        EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
    }
}

TEST(ClaudeSettingsMerge, OnlyTheOwnedEntriesBytesChange) {
    const std::string existing =
        "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-user-1\",\n"
        "    \"FOO\": \"\\u00e9\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"user-other\"\n  },\n  \"n\": "
        "123456789012345678901234567890\n}\n";
    // The model is given empty and the helper is left out, so no ANTHROPIC_MODEL entry and no
    // apiKeyHelper appear in the merged text.
    const client::SettingsMerge merged = client::merge_claude_settings_text(
        existing, client::ClaudeGateway{"http://gw/anthropic", TOKEN, ""}, nullptr, "s.json");
    // Without a helper command the user's key is blanked in place rather than moved.
    EXPECT_EQ(merged.text,
              "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"\",\n"
              "    \"FOO\": \"\\u00e9\",\n"
              "    \"ANTHROPIC_AUTH_TOKEN\": \"" +
                  std::string(TOKEN) +
                  "\",\n    \"ANTHROPIC_BASE_URL\": \"http://gw/anthropic\"\n  },\n  \"n\": "
                  "123456789012345678901234567890\n}\n");
}

TEST(ClaudeSettingsMerge, RemovalRestoresWhatWasReplacedAndNamesWhatTheUserChangedSince) {
    // The merge replaces all three values here: the helper, the key (blanked) and the model. All
    // three therefore go into the record for removal.
    const std::string existing =
        "{\"apiKeyHelper\": \"h\", \"env\": {\"ANTHROPIC_API_KEY\": \"k\", \"ANTHROPIC_MODEL\": \"mine\"}}";
    const client::SettingsMerge merged =
        client::merge_claude_settings_text(existing, GATEWAY, nullptr, "s.json");
    std::string now = merged.text;
    // The user puts another token and a helper of theirs in, and adds a setting of their own.
    const std::string ours = "\"ANTHROPIC_AUTH_TOKEN\": \"" + std::string(TOKEN) + "\"";
    now.replace(now.find(ours), ours.size(), "\"ANTHROPIC_AUTH_TOKEN\": \"edited\"");
    const std::string helper = "\"apiKeyHelper\": \"gw-key-helper\"";
    now.replace(now.find(helper), helper.size(), "\"apiKeyHelper\": \"new\"");
    // Inserting a new first member shifts every later byte, and removal still works, so it does
    // not depend on the offsets seen at merge time.
    now.replace(now.find('{'), 1, "{\"theme\": \"x\",");
    const client::SettingsRemoval removed = client::remove_claude_settings_text(now, merged.record, "s.json");
    ASSERT_TRUE(removed.text);
    // kept names the two values the user replaced, in the order shown, with env entries written as
    // env.KEY; ANTHROPIC_BASE_URL, left unchanged, is simply removed.
    EXPECT_EQ(removed.kept, (std::vector<std::string>{"apiKeyHelper", "env.ANTHROPIC_AUTH_TOKEN"}));
    // The user's helper "new" and token "edited" stay, while the key and the model the merge
    // replaced come back as k and mine.
    EXPECT_EQ(platform::parse_json(*removed.text), (Json{{"theme", "x"},
                                                         {"apiKeyHelper", "new"},
                                                         {"env", Json{{"ANTHROPIC_API_KEY", "k"},
                                                                      {"ANTHROPIC_MODEL", "mine"},
                                                                      {"ANTHROPIC_AUTH_TOKEN", "edited"}}}}));

    // A re-configure after the user changed a value of the client's: theirs becomes the one to restore.
    const client::SettingsMerge second =
        client::merge_claude_settings_text(now, GATEWAY, merged.record, "s.json");
    const client::SettingsRemoval back =
        client::remove_claude_settings_text(second.text, second.record, "s.json");
    EXPECT_TRUE(back.text == *removed.text);
}

// A proxy of the user's in Claude Code's own env sees the token in the clear when the gateway is http://.
TEST(ClaudeSettingsMerge, ProxiesThatWouldCarryTheTokenInTheClearAreNamed) {
    struct Case {
        const char* settings;
        const char* base_url;
        std::vector<std::string> named;
    };
    // A proxy is named only if the base URL's scheme is http in any letter case, its value is a
    // non-blank string, and NO_PROXY or no_proxy does not cover the gateway host. "*" covers every
    // host, while ".example" and "*.EXAMPLE" cover hosts ending in that domain. "ample" does not
    // cover gw.example.
    const Case cases[] = {
        {R"({"env": {"HTTPS_PROXY": "http://proxy:3128"}})", "http://gw.example/anthropic", {"HTTPS_PROXY"}},
        {R"({"env": {"http_proxy": "p:1", "ALL_PROXY": "socks5://p:2", "HTTP_PROXY": " "}})",
         "HTTP://GW.example:8080",
         {"http_proxy", "ALL_PROXY"}},
        {R"({"env": {"HTTPS_PROXY": "http://proxy:3128"}})", "https://gw.example/anthropic", {}},
        {R"({"env": {"HTTPS_PROXY": "p:1", "NO_PROXY": "localhost, .example"}})", "http://gw.example", {}},
        {R"({"env": {"HTTPS_PROXY": "p:1", "no_proxy": "*.EXAMPLE"}})", "http://a.gw.example", {}},
        {R"({"env": {"HTTPS_PROXY": "p:1", "NO_PROXY": "*"}})", "http://gw.example", {}},
        {R"({"env": {"HTTPS_PROXY": "p:1", "NO_PROXY": "gw.example"}})", "http://u@gw.example:8080/a@b", {}},
        {R"({"env": {"HTTPS_PROXY": "p:1", "NO_PROXY": "other.example,ample"}})",
         "http://gw.example",
         {"HTTPS_PROXY"}},
        {R"({"env": {"HTTPS_PROXY": 3128}})", "http://gw.example", {}},
        {R"({"env": "HTTPS_PROXY"})", "http://gw.example", {}},
        {R"(not json)", "http://gw.example", {}},
    };
    // User info, port and path in the URL do not change the host that is matched. A value that is
    // not a string, an env that is not an object, and text that is not JSON give no names.
    for (const Case& c : cases) {
        EXPECT_EQ(client::claude_cleartext_proxies(c.settings, c.base_url), c.named)
            << c.settings << " " << c.base_url;
    }
}

TEST(ClaudeSettingsMerge, ContentThatCannotBeMergedIsRefusedNamingTheFile) {
    const fs::path path = "/home/someone/.claude/settings.json";
    struct Case {
        std::string existing;
        bool removal_refuses;  // a key given twice is refused only where the client would edit it
    };
    // Refused on both paths: a trailing comma, a comment, a top-level array or string, an env that
    // is a list or text, and cut-off text. A duplicated key is refused by merge only.
    const std::vector<Case> cases = {
        {"{\"env\": {\"A\": \"1\"},}", true},
        {"// comment\n{}", true},
        {"[]", true},
        {"\"text\"", true},
        {R"({"env": ["ANTHROPIC_API_KEY"]})", true},
        {R"({"env": "ANTHROPIC_API_KEY=x"})", true},
        {"{\"secret\": \"sk-live-1", true},
        {R"({"env": {"ANTHROPIC_API_KEY": "sk-live-1", "ANTHROPIC_API_KEY": "sk-live-2"}})", false},
        {R"({"env": {}, "env": {"sk-live": "1"}})", false},
    };
    // A record with an empty operations list gives removal nothing to undo, so its refusal comes
    // from reading the content itself.
    const Json no_operations{{"operations", Json::array()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        // Runs call and requires an AgentSettingsError whose message names the full path and holds
        // no sk-live text; returning normally counts as a failure.
        const auto expect_refused = [&](const auto& call) {
            try {
                call();
                ADD_FAILURE() << "took content that cannot be merged";
            } catch (const AgentSettingsError& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find(path.string()), std::string::npos) << message;
                EXPECT_EQ(message.find("sk-live"), std::string::npos) << "message quotes the file";
            }
        };
        expect_refused([&] { (void)client::merge_claude_settings_text(c.existing, GATEWAY, nullptr, path); });
        if (c.removal_refuses) {
            expect_refused(
                [&] { (void)client::remove_claude_settings_text(c.existing, no_operations, path); });
        }
    }
}

// ---- the writers with agent settings, as processes ------------------------------------------------

/// A path as the tools show it: with the system's own separators.
std::string shown(const fs::path& path) {
    return fs::path(path).make_preferred().string();
}

/// The same inside a JSON string, where Windows' backslashes are escaped.
std::string in_json(const fs::path& path) {
    // Dumps the string as JSON and strips the outer quotes, leaving the escaped body to splice
    // into an expected output line.
    const std::string quoted = Json(shown(path)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

/// Files holding the token are the owner's alone: mode 0600 here. On Windows the same call sets an access
/// list granting the owner alone, which the Windows platform tests check; there is no mode to read.
void expect_owner_only(const fs::path& path) {
#ifndef _WIN32
    EXPECT_EQ(file_mode(path), 0600u) << path;
#else
    (void)path;
#endif
}

platform::CapturedRun run(const char* tool, std::vector<std::string> args) {
    // Puts the binary in front of its arguments and runs it with a 30 second limit, capturing the
    // exit code and both streams.
    args.insert(args.begin(), tool);
    return platform::run_captured(args, std::chrono::seconds(30));
}

/// Every file below `root`, relative, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Keys each regular file by its path relative to root, so two snapshots of one home compare
    // entry by entry; directories leave no entry.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
}

// A fresh home holding the payload, with `variable` naming the directory `below` it (unset when none).
struct AgentHome {
    // Members start in declaration order: home exists before payload is written into it and before
    // scoped sets the variable. With below at nullopt, the variable is passed as nullopt.
    AgentHome(const char* variable, const std::optional<std::string>& below)
        : payload(home.write_file("activation.json", PAYLOAD).string()),
          scoped(variable,
                 below ? std::optional<std::string>((home.path() / *below).string()) : std::nullopt) {}
    TempHome home;
    std::string payload;
    ScopedEnv scoped;
};

class AgentSettingsToolTest : public ::testing::Test {
protected:
    // Each test gets a fresh TempHome with the payload written as activation.json.
    void SetUp() override { payload_ = home_.write_file("activation.json", PAYLOAD).string(); }
    TempHome home_;
    std::string payload_;
};

TEST_F(AgentSettingsToolTest, CodexFilesAllGoToOneHomeAndTheTokenComesBackOutAlone) {
    struct Case {
        const char* label;
        std::optional<std::string> codex_home;  // $CODEX_HOME, below the test home
        bool home_given;                        // --home on the command line
        std::string codex_dir;                  // where everything goes, relative to the test home
    };
    const std::vector<Case> cases = {
        {"default home", std::nullopt, true, ".codex"},
        {"a given home wins over CODEX_HOME", "elsewhere/codex", true, ".codex"},
        {"CODEX_HOME set, no home given", "elsewhere/codex", false, "elsewhere/codex"},
    };
    // Across the cases, a given --home puts every file in home/.codex whatever CODEX_HOME says;
    // without --home, CODEX_HOME decides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AgentHome agent("CODEX_HOME", c.codex_home);
        const TempHome& home = agent.home;
        const fs::path dir = home.path() / c.codex_dir;
        // The user's .env has no final line feed. The merge adds one before its own line, and
        // removal must give back the file without it.
        const fs::path env_file = home.write_file(c.codex_dir + "/.env", "# mine\nOTHER=1");
        (void)home.write_file(c.codex_dir + "/config.toml", "model = \"mine\"\n");
        // Widened to 0644 so that the owner-only check below shows the writer narrows the mode of
        // a file that already existed.
        fs::permissions(env_file, fs::perms(0644));
        std::vector<std::string> home_args;
        if (c.home_given) {
            home_args = {"--home", home.str()};
        }
        std::vector<std::string> args = {"--activation-json", agent.payload, "--force", "--agent-settings"};
        args.insert(args.end(), home_args.begin(), home_args.end());

        const auto written = run(CODEX_CONFIG_WRITER_BIN, args);
        ASSERT_EQ(written.exit_code, 0) << written.stderr_text;
        const Json output = platform::parse_json(written.stdout_text);
        // config.toml and its backups go to the same resolved directory as .env, so every file
        // follows one home.
        EXPECT_EQ(output.at("config_path"), shown((dir / "config.toml")));
        EXPECT_EQ(platform::path_from_utf8(output.at("backup_path").get<std::string>()).parent_path(),
                  dir / "backups");
        EXPECT_EQ(output.at("agent_env_path"), shown(env_file));
        EXPECT_TRUE(read_file(env_file) == "# mine\nOTHER=1\nTAVRIN_API_KEY=" + std::string(TOKEN) + "\n");
        expect_owner_only(env_file);
        const fs::path record = home.path() / ".falvorn" / "agent-settings.json";
        expect_owner_only(record);
        // stdout reports paths but never the token.
        EXPECT_EQ(written.stdout_text.find(TOKEN), std::string::npos);

        std::vector<std::string> remove_args = {"--remove-agent-settings"};
        remove_args.insert(remove_args.end(), home_args.begin(), home_args.end());
        // Taken after configure. The two files removal is expected to change are reset to these
        // bytes below, so any other difference means removal wrote something more.
        const auto before = snapshot(home.path());
        const auto removed = run(CODEX_CONFIG_WRITER_BIN, remove_args);
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        auto after = snapshot(home.path());
        for (const fs::path& changed : {env_file, record}) {
            after[fs::relative(changed, home.path()).string()] =
                before.at(fs::relative(changed, home.path()).string());
        }
        EXPECT_TRUE(after == before) << "the removal wrote another file";
        EXPECT_EQ(removed.stdout_text,
                  "{\"ok\": true, \"agent_env_path\": \"" + in_json(env_file) + "\", \"removed\": true}\n");
        EXPECT_EQ(removed.stderr_text, "");
        EXPECT_EQ(read_file(env_file), "# mine\nOTHER=1");
        // The record file stays but holds no file entries once its only entry is undone.
        EXPECT_EQ(platform::parse_json(read_file(record)), (Json{{"files", Json::object()}}));

        // Nothing left to take back: nothing written, reported as such.
        const auto again = run(CODEX_CONFIG_WRITER_BIN, remove_args);
        // A second removal finds nothing recorded, reports removed false, and leaves the file as
        // it is.
        EXPECT_NE(again.stdout_text.find("\"removed\": false"), std::string::npos);
        EXPECT_EQ(read_file(env_file), "# mine\nOTHER=1");
    }
}

// The user's own settings, with a credential for another service and a helper of their own.
const char* const USER_SETTINGS =
    "{\n"
    "  \"apiKeyHelper\": \"~/bin/other-key.sh\",\n"
    "  \"env\": {\n"
    "    \"ANTHROPIC_AUTH_TOKEN\": \"user-token-for-another-service\",\n"
    "    \"DISABLE_TELEMETRY\": \"1\",\n"
    "    \"ANTHROPIC_BASE_URL\": \"https://other.example/anthropic\"\n"
    "  },\n"
    "  \"n\": 123456789012345678901234567890,\n"
    "  \"statusLine\": {\"command\": \"echo \\u00e9\"}\n"
    "}\n";

TEST_F(AgentSettingsToolTest, ClaudeSettingsHoldOnlyTheGatewayWhileConfiguredAndComeBackByteForByte) {
    struct Case {
        const char* label;
        std::optional<std::string> config_dir;  // $CLAUDE_CONFIG_DIR below the test home
        bool home_given;
        std::string settings;  // relative to the test home
    };
    const std::vector<Case> cases = {
        {"default directory", std::nullopt, true, ".claude/settings.json"},
        {"a given home wins over CLAUDE_CONFIG_DIR", "cfg/claude", true, ".claude/settings.json"},
        {"CLAUDE_CONFIG_DIR set, no home given", "cfg/claude", false, "cfg/claude/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AgentHome agent("CLAUDE_CONFIG_DIR", c.config_dir);
        const TempHome& home = agent.home;
        const fs::path settings = home.write_file(c.settings, USER_SETTINGS);
        fs::permissions(settings, fs::perms(0644));
        // Files of the user's that once looked like the writer's temporaries.
        const std::vector<fs::path> lookalikes = {
            home.write_file(
                fs::relative(settings.parent_path(), home.path()).string() + "/.settings.json.before_merge",
                "1"),
            home.write_file(
                fs::relative(settings.parent_path(), home.path()).string() + "/.settings.json.old_settings",
                "2")};
        // hermes is configured in the same run and checked only for having no settings path;
        // removal names claude_code alone.
        std::vector<std::string> args = {"--activation-json", agent.payload, "--tool",
                                         "claude_code",       "--tool",      "hermes",
                                         "--agent-settings"};
        std::vector<std::string> remove_args = {"--tool", "claude_code", "--remove-agent-settings"};
        // --home goes into both runs, so configure and removal agree on where the settings lie.
        if (c.home_given) {
            for (auto* list : {&args, &remove_args}) {
                list->insert(list->end(), {"--home", home.str()});
            }
        }

        auto written = run(TOOL_CONFIG_WRITER_BIN, args);
        ASSERT_EQ(written.exit_code, 0) << written.stderr_text;
        EXPECT_EQ(written.stderr_text, "");
        const Json results = platform::parse_json(written.stdout_text).at("results");
        // results follows the order of the --tool flags: index 0 is claude_code and index 1 is
        // hermes.
        EXPECT_EQ(results[0].at("agent_settings_path"), shown(settings));
        EXPECT_EQ(results[1].size(), 5u) << "Hermes has no settings file of its own to name";
        // The key helper reads the token from the client's own env file; the user's helper waits aside.
        const std::string helper =
            client::claude_key_helper(home.path() / ".falvorn/tools/claude_code/claude_code.env");
        EXPECT_EQ(helper.find(TOKEN), std::string::npos);
        // The whole file is compared. The user's AUTH_TOKEN and BASE_URL take the gateway's values
        // in place, and DISABLE_TELEMETRY stays between them. ANTHROPIC_MODEL and a blank
        // ANTHROPIC_API_KEY are appended. The helper appears JSON-quoted, and the number and the
        // escape keep their bytes.
        EXPECT_EQ(read_file(settings),
                  "{\n"
                  "  \"apiKeyHelper\": " +
                      Json(helper).dump() +
                      ",\n"
                      "  \"env\": {\n"
                      "    \"ANTHROPIC_AUTH_TOKEN\": \"" +
                      std::string(TOKEN) +
                      "\",\n"
                      "    \"DISABLE_TELEMETRY\": \"1\",\n"
                      "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9/anthropic\",\n"
                      "    \"ANTHROPIC_MODEL\": \"gw-claude\",\n"
                      "    \"ANTHROPIC_API_KEY\": \"\"\n"
                      "  },\n"
                      "  \"n\": 123456789012345678901234567890,\n"
                      "  \"statusLine\": {\"command\": \"echo \\u00e9\"}\n"
                      "}\n");
        expect_owner_only(settings);
        const fs::path record = home.path() / ".falvorn" / "agent-settings.json";
        expect_owner_only(record);
        // No .falvorn.bak copy is left beside the settings; what removal restores comes from the
        // record.
        EXPECT_FALSE(fs::exists(settings.string() + ".falvorn.bak"));
        EXPECT_EQ(written.stdout_text.find(TOKEN), std::string::npos);

        // A re-configure does not take the client's own values for the user's.
        ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, args).exit_code, 0);
        const auto removed = run(TOOL_CONFIG_WRITER_BIN, remove_args);
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        EXPECT_EQ(removed.stdout_text, "{\"ok\": true, \"agent_settings_path\": \"" + in_json(settings) +
                                           "\", \"removed\": true}\n");
        EXPECT_TRUE(read_file(settings) == USER_SETTINGS) << "not the user's file byte for byte";
        // Files named like temporaries in the settings folder belong to the user and must survive
        // both runs.
        for (const fs::path& lookalike : lookalikes) {
            EXPECT_TRUE(fs::exists(lookalike)) << lookalike << " was swept";
        }
    }
}

TEST_F(AgentSettingsToolTest, RemovalNamesWhatTheUserChangedAndLeavesIt) {
    const fs::path settings = home_.write_file(".claude/settings.json", USER_SETTINGS);
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str(), "--tool",
                                           "claude_code", "--agent-settings"})
                  .exit_code,
              0);
    std::string edited = read_file(settings);
    const std::string model = "\"ANTHROPIC_MODEL\": \"gw-claude\"";
    // The user changes the model the client wrote, so removal must keep my-model and list
    // env.ANTHROPIC_MODEL in kept.
    edited.replace(edited.find(model), model.size(), "\"ANTHROPIC_MODEL\": \"my-model\"");
    write_text(settings, edited);
    const auto removed = run(TOOL_CONFIG_WRITER_BIN,
                             {"--home", home_.str(), "--tool", "claude_code", "--remove-agent-settings"});
    ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
    EXPECT_EQ(removed.stdout_text, "{\"ok\": true, \"agent_settings_path\": \"" + in_json(settings) +
                                       "\", \"removed\": true, \"kept\": [\"env.ANTHROPIC_MODEL\"]}\n");
    std::string expected = USER_SETTINGS;
    // USER_SETTINGS had no ANTHROPIC_MODEL, so the kept entry ends up as the last env member: the
    // expected text inserts it just before the line that closes env.
    expected.replace(expected.find("\n  },"), 0, ",\n    \"ANTHROPIC_MODEL\": \"my-model\"");
    EXPECT_EQ(read_file(settings), expected);
}

TEST_F(AgentSettingsToolTest, WhatWasSetAsideComesBackWhenTheUserTookOutItsObjectOrEmptiedTheFile) {
    struct Case {
        const char* label;
        std::function<std::string(const Json& configured)> edit;  // the user's edit while configured
        Json restored;
    };
    const std::vector<Case> cases = {
        {"env taken out",
         [](Json configured) {
             configured.erase("env");
             return platform::to_file_text(configured);
         },
         Json::array({"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"})},
        {"the whole content deleted", [](const Json&) { return std::string("\n"); },
         Json::array({"apiKeyHelper", "env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempHome home;
        const std::string payload = home.write_file("activation.json", PAYLOAD).string();
        const fs::path settings = home.write_file(".claude/settings.json", USER_SETTINGS);
        ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, {"--activation-json", payload, "--home", home.str(), "--tool",
                                               "claude_code", "--agent-settings"})
                      .exit_code,
                  0);
        // The edit works on the configured file's parsed JSON, and its result is written back
        // before removal runs.
        write_text(settings, c.edit(platform::parse_json(read_file(settings))));
        const auto removed = run(TOOL_CONFIG_WRITER_BIN,
                                 {"--home", home.str(), "--tool", "claude_code", "--remove-agent-settings"});
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        const Json output = platform::parse_json(removed.stdout_text);
        const Json result = platform::parse_json(read_file(settings));
        const Json user = platform::parse_json(USER_SETTINGS);
        // Whatever the edit, the user's credential, endpoint and helper come back, and no trace of
        // TOKEN is left.
        EXPECT_EQ(result.at("env").at("ANTHROPIC_AUTH_TOKEN"), user["env"]["ANTHROPIC_AUTH_TOKEN"]);
        EXPECT_EQ(result.at("env").at("ANTHROPIC_BASE_URL"), user["env"]["ANTHROPIC_BASE_URL"]);
        EXPECT_EQ(result.at("apiKeyHelper"), user["apiKeyHelper"]);
        EXPECT_EQ(read_file(settings).find(TOKEN), std::string::npos);
        // value() turns a missing "restored" into an empty list, so an output without it fails
        // against either case.
        EXPECT_EQ(output.value("restored", Json::array()), c.restored);
    }
}

TEST_F(AgentSettingsToolTest, RemovalFromAFileAnEarlierVersionConfiguredTakesOnlyItsOwnValues) {
    // An earlier version kept no record: its values are those of the tool's env bundle.
    (void)home_.write_file(".falvorn/tools/claude_code/claude_code.env",
                           "# FALVORN_MANAGED=1\n# FALVORN_TOOL=claude_code\n"
                           "export ANTHROPIC_API_KEY=\"fk-old-0123456789\"\n"
                           "export ANTHROPIC_BASE_URL=\"http://gw/anthropic\"\n");
    // The settings hold the env bundle's key and endpoint, plus the user's A and ANTHROPIC_MODEL.
    // With no record, removal matches values against the bundle, so only the two matching entries
    // go.
    const fs::path settings = home_.write_file(
        ".claude/settings.json",
        "{\n  \"env\": {\n    \"A\": \"1\",\n    \"ANTHROPIC_API_KEY\": \"fk-old-0123456789\",\n"
        "    \"ANTHROPIC_BASE_URL\": \"http://gw/anthropic\",\n    \"ANTHROPIC_MODEL\": \"mine\"\n  }\n}\n");
    const auto removed = run(TOOL_CONFIG_WRITER_BIN,
                             {"--home", home_.str(), "--tool", "claude_code", "--remove-agent-settings"});
    ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
    // removed is true and no kept list appears, since no entry holding the bundle's values had
    // been changed.
    EXPECT_EQ(removed.stdout_text,
              "{\"ok\": true, \"agent_settings_path\": \"" + in_json(settings) + "\", \"removed\": true}\n");
    EXPECT_EQ(read_file(settings),
              "{\n  \"env\": {\n    \"A\": \"1\",\n    \"ANTHROPIC_MODEL\": \"mine\"\n  }\n}\n");
}

TEST_F(AgentSettingsToolTest, RemovalWithoutTheRecordTakesOutTheKeyHelperAndTheBlankKey) {
    const fs::path settings = home_.write_file(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str(), "--tool",
                                           "claude_code", "--agent-settings"})
                  .exit_code,
              0);
    // Deleting the record leaves removal with only the env bundle's values to go by.
    fs::remove(home_.path() / ".falvorn" / "agent-settings.json");
    const auto removed = run(TOOL_CONFIG_WRITER_BIN,
                             {"--home", home_.str(), "--tool", "claude_code", "--remove-agent-settings"});
    ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
    // The model, the endpoint and the token go as values the env file still holds; the env object the
    // client made stays, emptied.
    EXPECT_EQ(platform::parse_json(read_file(settings)), (Json{{"theme", "dark"}, {"env", Json::object()}}));
}

TEST_F(AgentSettingsToolTest, WithoutAnAnthropicBaseUrlClaudeSettingsAreLeftAndTheToolSaysWhy) {
    Json payload = platform::parse_json(PAYLOAD);
    // Without ANTHROPIC_BASE_URL there is no endpoint to point the settings at.
    payload["api_keys"].erase("ANTHROPIC_BASE_URL");
    const fs::path activation = home_.write_file("no-anthropic.json", platform::to_file_text(payload));
    const fs::path settings = home_.write_file(".claude/settings.json", USER_SETTINGS);
    const auto result =
        run(TOOL_CONFIG_WRITER_BIN, {"--activation-json", activation.string(), "--home", home_.str(),
                                     "--tool", "claude_code", "--agent-settings"});
    // Exit 2, with the same reason in stderr and in the result's agent_settings_error and the
    // settings untouched. The tool's env bundle is still written, but no record is, since no
    // settings were merged.
    EXPECT_EQ(result.exit_code, 2);
    const std::string why =
        "the activation names no Anthropic base URL, so " + shown(settings) + " was left as it is";
    EXPECT_EQ(result.stderr_text, "tool_config_writer: error: " + why + "\n");
    const Json results = platform::parse_json(result.stdout_text).at("results");
    EXPECT_EQ(results[0].at("agent_settings_error"), why);
    EXPECT_FALSE(results[0].contains("agent_settings_path"));
    EXPECT_TRUE(read_file(settings) == USER_SETTINGS);
    EXPECT_TRUE(fs::exists(home_.path() / ".falvorn" / "tools" / "claude_code" / "claude_code.env"));
    EXPECT_FALSE(fs::exists(home_.path() / ".falvorn" / "agent-settings.json"));
}

TEST_F(AgentSettingsToolTest, AnHttpGatewayBehindTheUsersProxyIsConfiguredWithAWarningAndTheProxyKept) {
    Json payload = platform::parse_json(PAYLOAD);
    payload["api_keys"]["ANTHROPIC_BASE_URL"] = "http://gateway.internal/anthropic";
    const fs::path activation = home_.write_file("http.json", platform::to_file_text(payload));
    const fs::path settings =
        home_.write_file(".claude/settings.json", R"({"env": {"HTTPS_PROXY": "http://proxy:3128"}})");
    const auto result =
        run(TOOL_CONFIG_WRITER_BIN, {"--activation-json", activation.string(), "--home", home_.str(),
                                     "--tool", "claude_code", "--agent-settings"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    const Json results = platform::parse_json(result.stdout_text).at("results");
    EXPECT_EQ(
        results[0].at("agent_settings_warnings"),
        Json::array({"HTTPS_PROXY in " + shown(settings) +
                     " sends the gateway's token through that proxy unencrypted (the gateway address is "
                     "http://)"}));
    // The proxy entry is not one the client owns, so it stays as the user wrote it.
    EXPECT_EQ(platform::parse_json(read_file(settings)).at("env").at("HTTPS_PROXY"), "http://proxy:3128");
}

TEST_F(AgentSettingsToolTest, FilesTheClientMayNotChangeAreRefusedWithoutBlocking) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;  // puts the thing at the path
        std::string reason;
        // Set for cases that need another owner, which only root can arrange.
        bool as_root_only = false;
    };
    std::vector<Case> cases = {
        {"a directory", [](const fs::path& path) { fs::create_directories(path); },
         "is not a regular file (nor a link to one), so it was left alone"},
        {"above 16 MiB",
         [](const fs::path& path) {
             write_text(path, "{}\n");
             // One byte past 16 MiB, so the size alone triggers the refusal.
             fs::resize_file(path, 16u * 1024 * 1024 + 1);
         },
         "is larger than 16 MiB, more than any settings file holds, so it was left alone"},
        {"read-only",
         [](const fs::path& path) {
             write_text(path, "{}\n");
             fs::permissions(path, fs::perms(0444));
         },
         "is read-only; it was left alone (make it writable to let the client change it)"},
    };
#ifndef _WIN32
    // Pipes, links and other owners: what Windows (and Wine) cannot make the same way.
    cases.insert(
        cases.end(),
        {
            {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
             "is not a regular file (nor a link to one), so it was left alone"},
            {"a link to a device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
             "is not a regular file (nor a link to one), so it was left alone"},
            {"owner read only",
             [](const fs::path& path) {
                 write_text(path, "{}\n");
                 fs::permissions(path, fs::perms(0400));
             },
             "is read-only; it was left alone (make it writable to let the client change it)"},
            {"a link to nothing",
             [](const fs::path& path) { fs::create_symlink(path.string() + ".gone", path); },
             "is a link to a file that does not exist"},
            {"a link to another user's file",
             [](const fs::path& path) {
                 const fs::path other = path.parent_path() / "system-file";
                 write_text(other, "{}\n");
                 // The target is given to another user id, so the link resolves to a file the test
                 // user does not own.
                 ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
                 fs::create_symlink(other, path);
             },
             "links to a file owned by another user, so it was left alone", true},
            {"a folder on the way linking to another user's folder",
             [](const fs::path& path) {
                 // Here the settings file is reached through a linked parent folder owned by
                 // another user, and the refusal uses the same wording as for a linked file.
                 const fs::path team = path.parent_path().parent_path() / "team-folder";
                 fs::create_directories(team);
                 write_text(team / path.filename(), "{}\n");
                 ASSERT_EQ(::chown((team / path.filename()).c_str(), 65534, 65534), 0);
                 ASSERT_EQ(::chown(team.c_str(), 65534, 65534), 0);
                 fs::remove(path.parent_path());
                 fs::create_directory_symlink(team, path.parent_path());
             },
             "links to a file owned by another user, so it was left alone", true},
        });
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
#ifndef _WIN32
        if (c.as_root_only && ::geteuid() != 0) {
            continue;  // only root can give a file to another user
        }
#endif
        // Each thing is placed both at the settings.json path for TOOL_CONFIG_WRITER_BIN and at
        // the .env path for CODEX_CONFIG_WRITER_BIN.
        for (const bool claude : {true, false}) {
            const TempHome home;
            const fs::path payload = home.write_file("activation.json", PAYLOAD);
            const fs::path path = home.path() / (claude ? ".claude/settings.json" : ".codex/.env");
            fs::create_directories(path.parent_path());
            c.make(path);
            // symlink_status sees the link itself and status sees what it points at, so both the
            // kind of entry and the mode must be unchanged after each run.
            const auto before = fs::symlink_status(path);
            const auto mode = fs::status(path).permissions();
            const char* tool = claude ? TOOL_CONFIG_WRITER_BIN : CODEX_CONFIG_WRITER_BIN;
            // Configure and removal must each fail with exit 2 and one JSON error line naming the
            // path and the reason. timed_out staying false shows that a named pipe is not opened
            // in a way that waits.
            std::vector<std::vector<std::string>> runs = {
                {"--activation-json", payload.string(), "--home", home.str(), "--agent-settings"},
                {"--home", home.str(), "--remove-agent-settings"}};
            for (const auto& args : runs) {
                const auto result = run(tool, args);
                EXPECT_FALSE(result.timed_out);
                EXPECT_EQ(result.exit_code, 2) << result.stderr_text;
                EXPECT_EQ(result.stdout_text,
                          "{\"ok\": false, \"error\": \"" + in_json(path) + ": " + c.reason + "\"}\n");
                EXPECT_EQ(fs::symlink_status(path).type(), before.type());
                EXPECT_EQ(fs::status(path).permissions(), mode);
            }
        }
    }
}

TEST_F(AgentSettingsToolTest, LinkedSettingsStayLinkedAndAnUnchangedFileIsStillTightened) {
    // Settings kept in a dotfiles folder and linked in: the link stays, the file it points at is merged.
    const fs::path kept = home_.write_file("dotfiles/claude-settings.json", "{\"theme\": \"dark\"}");
    fs::create_directories(home_.path() / ".claude");
    // The settings path is a link into dotfiles; the merge writes through it to kept and leaves
    // the link in place.
    fs::create_symlink(kept, home_.path() / ".claude" / "settings.json");
    const std::vector<std::string> args = {
        "--activation-json", payload_, "--home", home_.str(), "--tool", "claude_code", "--agent-settings"};
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, args).exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(home_.path() / ".claude" / "settings.json"));
    EXPECT_EQ(platform::parse_json(read_file(kept)).at("env").at("ANTHROPIC_MODEL"), "gw-claude");
    expect_owner_only(kept);

    // A second configure changes no byte, yet a mode the user widened in between is narrowed again.
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN,
                  {"--activation-json", payload_, "--home", home_.str(), "--agent-settings"})
                  .exit_code,
              0);
    const fs::path env_file = home_.path() / ".codex" / ".env";
    for (const fs::path& file : {kept, env_file}) {
        fs::permissions(file, fs::perms(0644));
    }
    // The bytes are captured after widening; comparing them after the runs shows that only the
    // mode was touched.
    const std::string settings_before = read_file(kept);
    const std::string env_before = read_file(env_file);
    ASSERT_EQ(run(TOOL_CONFIG_WRITER_BIN, args).exit_code, 0);
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN,
                  {"--activation-json", payload_, "--home", home_.str(), "--agent-settings"})
                  .exit_code,
              0);
    EXPECT_EQ(read_file(kept), settings_before);
    EXPECT_EQ(read_file(env_file), env_before);
    expect_owner_only(kept);
    expect_owner_only(env_file);
}

TEST_F(AgentSettingsToolTest, SettingsThatCannotBeMergedStopTheConfigureBeforeAnythingIsWritten) {
    // The // comment makes the JSON invalid, so the settings cannot be merged.
    const std::string broken = "{\"env\": {\"FOO\": \"1\"}, // mine\n}";
    const fs::path settings = home_.write_file(".claude/settings.json", broken);
    // Both configure and removal must refuse before writing anything: the settings keep their
    // bytes and no .falvorn directory appears.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--activation-json", payload_, "--home", home_.str(), "--agent-settings"},
          std::vector<std::string>{"--home", home_.str(), "--remove-agent-settings"}}) {
        const auto result = run(TOOL_CONFIG_WRITER_BIN, args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.stdout_text, "{\"ok\": false, \"error\": \"cannot merge agent settings: " +
                                          in_json(settings) + " is not valid JSON\"}\n");
        EXPECT_EQ(read_file(settings), broken);
        EXPECT_FALSE(fs::exists(home_.path() / ".falvorn")) << "wrote the tools' own files";
    }
}

TEST_F(AgentSettingsToolTest, FlagsAreCheckedAsUsage) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    // --agent-settings without --activation-json is a usage error, and so is configuring and
    // removing in one run. Usage errors exit 2 with empty stdout and text on stderr, unlike the
    // JSON errors elsewhere.
    const std::vector<Case> cases = {
        {CODEX_CONFIG_WRITER_BIN, {"--home", "x", "--agent-settings"}},
        {TOOL_CONFIG_WRITER_BIN, {"--home", "x", "--agent-settings"}},
        {CODEX_CONFIG_WRITER_BIN, {"--activation-json", "a", "--agent-settings", "--remove-agent-settings"}},
        {TOOL_CONFIG_WRITER_BIN, {"--activation-json", "a", "--agent-settings", "--remove-agent-settings"}},
    };
    for (const Case& c : cases) {
        const auto result = run(c.tool, c.args);
        EXPECT_EQ(result.exit_code, 2) << c.tool;
        EXPECT_EQ(result.stdout_text, "");
        EXPECT_FALSE(result.stderr_text.empty());
    }
}

TEST_F(AgentSettingsToolTest, ReconfiguringCodexKeepsTheUserSettingsWithoutTheFlag) {
    // A configure without --agent-settings first; user lines are then appended in the system's
    // line ends.
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str()}).exit_code,
              0);
    const fs::path config = home_.path() / ".codex" / "config.toml";
    const std::string first = read_file(config);
    // The user's lines in the file's own line ends (CR LF where the client writes it so).
    const std::string users = with_system_line_ends("\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    (void)home_.write_file(".codex/config.toml", first + users);
    // A second run without the flag keeps the appended lines, reports no agent_env_path, and
    // creates no .env.
    const auto again = run(CODEX_CONFIG_WRITER_BIN, {"--activation-json", payload_, "--home", home_.str()});
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(read_file(config), first + users);
    EXPECT_EQ(again.stdout_text.find("agent_env_path"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.path() / ".codex" / ".env"));
}

// ---- one run at a time per home -----------------------------------------------------------------------

struct WriterCase {
    const char* label;
    const char* tool;
    const char* file;  // the agent's file, below the home
    const char* user_text;
};

// Each case pairs a writer binary with the agent file it merges, and with user text holding values
// the merge replaces: a TAVRIN_API_KEY of the user's, or USER_SETTINGS.
const WriterCase WRITERS[] = {
    {"Codex .env", CODEX_CONFIG_WRITER_BIN, ".codex/.env", "# mine\nTAVRIN_API_KEY=users-own-key\nOTHER=1\n"},
    {"Claude settings.json", TOOL_CONFIG_WRITER_BIN, ".claude/settings.json", USER_SETTINGS},
};

std::vector<std::string> configure_args(const WriterCase& writer, const std::string& payload,
                                        const TempHome& home) {
    std::vector<std::string> args = {"--activation-json", payload, "--home", home.str(), "--agent-settings"};
    // The two writers are told apart by comparing the binary path with TOOL_CONFIG_WRITER_BIN.
    // CODEX_CONFIG_WRITER_BIN gets --force, while the tool writer is limited to claude_code.
    if (std::string_view(writer.tool) == TOOL_CONFIG_WRITER_BIN) {
        args.insert(args.end(), {"--tool", "claude_code"});
    } else {
        args.push_back("--force");
    }
    return args;
}

// The tool writer takes back every agent's own files unless told which: Claude Code's alone here.
std::vector<std::string> remove_args(const WriterCase& writer, const TempHome& home) {
    std::vector<std::string> args = {"--home", home.str(), "--remove-agent-settings"};
    if (std::string_view(writer.tool) == TOOL_CONFIG_WRITER_BIN) {
        args.insert(args.end(), {"--tool", "claude_code"});
    }
    return args;
}

TEST(AgentSettingsLock, ParallelConfiguresThenOneRemovalGiveTheUsersFileBack) {
    constexpr int RUNS = 12;
    for (const WriterCase& writer : WRITERS) {
        SCOPED_TRACE(writer.label);
        const TempHome home;
        const fs::path file = home.write_file(writer.file, writer.user_text);
        (void)home.write_file(".codex/config.toml", "model = \"mine\"\n");
        std::vector<std::string> payloads;
        for (int i = 0; i < RUNS; ++i) {
            std::string text = PAYLOAD;
            // Each run gets its own token, so the twelve configures write different values to the
            // same file.
            text.replace(text.find(TOKEN), std::string_view(TOKEN).size(),
                         "fk-parallel-" + std::to_string(i) + "-FAKE");
            payloads.push_back(home.write_file("activation-" + std::to_string(i) + ".json", text).string());
        }
        std::vector<std::future<platform::CapturedRun>> runs;
        for (const std::string& payload : payloads) {
            // payload is captured by value. writer and home are captured by reference and outlive
            // the futures, because get() is called on each one below.
            runs.push_back(std::async(std::launch::async, [&writer, &home, payload] {
                return run(writer.tool, configure_args(writer, payload, home));
            }));
        }
        // All twelve must exit 0. The single removal after them must then restore the user's text
        // with an empty kept list, which needs each configure to have kept the user's original
        // values recorded rather than an earlier run's token.
        for (auto& result : runs) {
            const platform::CapturedRun done = result.get();
            EXPECT_EQ(done.exit_code, 0) << done.stdout_text << done.stderr_text;
        }
        const auto removed = run(writer.tool, remove_args(writer, home));
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        EXPECT_EQ(platform::parse_json(removed.stdout_text).value("kept", Json::array()), Json::array());
        EXPECT_TRUE(read_file(file) == writer.user_text) << read_file(file);
    }
}

TEST(AgentSettingsLock, ARunThatFindsTheHomeBusyFailsWithExit2AndChangesNothing) {
    for (const WriterCase& writer : WRITERS) {
        SCOPED_TRACE(writer.label);
        const TempHome home;
        const fs::path file = home.write_file(writer.file, writer.user_text);
        const std::string payload = home.write_file("activation.json", PAYLOAD).string();
        // The test process takes the per-home lock itself and holds it until held goes out of
        // scope, so every writer run in the loop finds the home busy.
        const client::SettingsLock held = client::lock_agent_settings(home.str());
        const std::string busy = "another configuration of " + home.str() +
                                 " is still running; nothing was changed, try again when it has ended";
        // Both configure and removal report the busy home as exit 2 with a JSON error, leaving the
        // agent file as it was and creating no record.
        for (const auto& args : {configure_args(writer, payload, home), remove_args(writer, home)}) {
            const auto result = run(writer.tool, args);
            EXPECT_EQ(result.exit_code, 2);
            EXPECT_EQ(platform::parse_json(result.stdout_text), (Json{{"ok", false}, {"error", busy}}));
        }
        EXPECT_TRUE(read_file(file) == writer.user_text);
        EXPECT_FALSE(fs::exists(client::settings_record_path(home.str())));
    }
}

// ---- the record gone or damaged -----------------------------------------------------------------------

TEST(AgentSettingsRecord, WithoutTheRecordRemovalTakesOutWhatStillHoldsTheClientsValues) {
    struct Case {
        const WriterCase& writer;
        const char* user_text;
    };
    // Neither user text holds a value the merge replaces, so every client value can go even
    // without a record.
    const Case cases[] = {
        {WRITERS[0], "# mine\nOTHER=1\n"},
        {WRITERS[1], "{\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  },\n  \"theme\": \"dark\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer.label);
        const TempHome home;
        const fs::path file = home.write_file(c.writer.file, c.user_text);
        const std::string payload = home.write_file("activation.json", PAYLOAD).string();
        ASSERT_EQ(run(c.writer.tool, configure_args(c.writer, payload, home)).exit_code, 0);
        ASSERT_NE(read_file(file).find(TOKEN), std::string::npos);
        // Deleting the record forces removal to find the client's values by matching them.
        fs::remove(client::settings_record_path(home.str()));
        const auto removed = run(c.writer.tool, remove_args(c.writer, home));
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        // Removal still reports removed true, and the file holds exactly the user text again.
        EXPECT_NE(removed.stdout_text.find("\"removed\": true}"), std::string::npos) << removed.stdout_text;
        EXPECT_EQ(read_file(file), c.user_text);
    }
}

TEST(AgentSettingsRecord, WithoutTheRecordAValueTheClientNeverWroteStaysAndIsNamed) {
    const TempHome home;
    // Configured once, so the client knows its token; the user's own key under the same name is not it.
    const std::string payload = home.write_file("activation.json", PAYLOAD).string();
    ASSERT_EQ(run(CODEX_CONFIG_WRITER_BIN, {"--activation-json", payload, "--home", home.str()}).exit_code,
              0);
    const fs::path env_file = home.write_file(".codex/.env", "TAVRIN_API_KEY=users-own-key\n");
    const fs::path settings = home.write_file(".claude/settings.json",
                                              "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"users-own-key\"}}\n");
    // The .env removal leaves a TAVRIN_API_KEY that differs from the known token, reports removed
    // false, and names the key in kept.
    const auto codex = run(CODEX_CONFIG_WRITER_BIN, {"--home", home.str(), "--remove-agent-settings"});
    EXPECT_EQ(codex.stdout_text, "{\"ok\": true, \"agent_env_path\": \"" + in_json(env_file) +
                                     "\", \"removed\": false, \"kept\": [\"TAVRIN_API_KEY\"]}\n");
    EXPECT_EQ(read_file(env_file), "TAVRIN_API_KEY=users-own-key\n");
    const auto claude = run(TOOL_CONFIG_WRITER_BIN,
                            {"--home", home.str(), "--tool", "claude_code", "--remove-agent-settings"});
    // The settings.json removal also leaves the user's token, reports removed false, and names
    // nothing in kept.
    EXPECT_EQ(claude.stdout_text,
              "{\"ok\": true, \"agent_settings_path\": \"" + in_json(settings) + "\", \"removed\": false}\n");
    EXPECT_EQ(read_file(settings), "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"users-own-key\"}}\n");
}

/// The record in the form earlier versions wrote: each value the client set in full, read back from
/// the merged file.
Json record_with_values(Json record, const std::string& merged) {
    // For a dotenv entry, set becomes the whole TAVRIN_API_KEY line found in merged. For other
    // entries, each operation with a set member gets the JSON dump of the value now in merged,
    // found by its object and key.
    for (auto& [path, entry] : record.at("files").items()) {
        if (entry.at("format") == "dotenv") {
            // The line runs from the key up to, but not including, its line feed.
            const std::size_t line = merged.find("TAVRIN_API_KEY=" + std::string(TOKEN));
            entry["set"] = merged.substr(line, merged.find('\n', line) - line);
            continue;
        }
        const Json settings = platform::parse_json(merged);
        for (Json& operation : entry.at("operations")) {
            if (operation.contains("set")) {
                const std::string object = operation.at("object");
                // An empty object name means the key sits at the top level of the settings, like
                // apiKeyHelper.
                const Json& holder = object.empty() ? settings : settings.at(object);
                operation["set"] = holder.at(operation.at("key").get<std::string>()).dump();
            }
        }
    }
    return record;
}

TEST(AgentSettingsRecord, ItHoldsNoValueOfTheClientsAndRecordsHoldingThemStillWork) {
    for (const WriterCase& writer : WRITERS) {
        SCOPED_TRACE(writer.label);
        const TempHome home;
        const fs::path file = home.write_file(writer.file, writer.user_text);
        (void)home.write_file(".codex/config.toml", "model = \"mine\"\n");
        const std::string payload = home.write_file("activation.json", PAYLOAD).string();
        const fs::path record_file = client::settings_record_path(home.str());
        ASSERT_EQ(run(writer.tool, configure_args(writer, payload, home)).exit_code, 0);
        const std::string merged = read_file(file);
        ASSERT_NE(merged.find(TOKEN), std::string::npos);
        // The record written by configure must never contain TOKEN.
        EXPECT_EQ(read_file(record_file).find(TOKEN), std::string::npos) << "the record holds the token";
        // What the merge replaced is the user's and is kept whole, for removal to give it back.
        EXPECT_NE(read_file(record_file)
                      .find(std::string_view(writer.user_text).find("users-own-key") != std::string_view::npos
                                ? "users-own-key"
                                : "user-token-for-another-service"),
                  std::string::npos);

        // Rebuilds the record in its value-holding form and checks that it does hold the token.
        const std::string earlier =
            platform::to_file_text(record_with_values(platform::parse_json(read_file(record_file)), merged));
        ASSERT_NE(earlier.find(TOKEN), std::string::npos);
        // Removal reads a record of the earlier form...
        (void)home.write_file(fs::relative(record_file, home.path()).string(), earlier);
        // Removal with that record still gives back the user text.
        const auto removed = run(writer.tool, remove_args(writer, home));
        ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
        EXPECT_TRUE(read_file(file) == writer.user_text) << read_file(file);
        // ...and a configure that changes nothing in the file still rewrites it without the token.
        (void)home.write_file(writer.file, merged);
        (void)home.write_file(fs::relative(record_file, home.path()).string(), earlier);
        // With merged and the value-holding record put back, a configure leaves the file's bytes
        // alone but rewrites the record without the token. A final removal using it restores the
        // user text.
        ASSERT_EQ(run(writer.tool, configure_args(writer, payload, home)).exit_code, 0);
        EXPECT_TRUE(read_file(file) == merged);
        EXPECT_EQ(read_file(record_file).find(TOKEN), std::string::npos);
        ASSERT_EQ(run(writer.tool, remove_args(writer, home)).exit_code, 0);
        EXPECT_TRUE(read_file(file) == writer.user_text) << read_file(file);
    }
}

TEST(AgentSettingsRecord, ADamagedOrReadOnlyRecordIsRefusedByConfigureAndRemoval) {
    struct Case {
        const char* label;
        std::function<std::string(const fs::path& file)> record;  // the record's text for that agent file
        std::string why;
        bool read_only = false;
    };
    // The message says the record holds what removal restores, which is why a damaged record stops
    // configure as well as removal.
    const std::string damaged =
        " is damaged; it holds what removal restores, so nothing was changed (move it aside to configure "
        "again; removal then takes out only the client's values)";
    // Builds a record whose files object has one entry, keyed by the agent file's path as the
    // writers show it, holding the given JSON value.
    const auto entry = [](const std::string& value) {
        return [value](const fs::path& file) {
            return "{\"files\": {" + Json(shown(file)).dump() + ": " + value + "}}";
        };
    };
    // The damaged forms are: cut-off JSON, files that is a list, an entry that is text, an entry
    // of an unknown format, and an entry whose operations and replaced are objects.
    const std::vector<Case> cases = {
        {"not JSON", [](const fs::path&) { return std::string("{\"files\": "); }, damaged},
        {"files not an object", [](const fs::path&) { return std::string("{\"files\": []}"); }, damaged},
        {"the file's entry a text", entry("\"x\""), damaged},
        {"the file's entry of another format",
         entry("{\"format\": \"other\", \"operations\": [], \"set\": \"x\", \"replaced\": []}"), damaged},
        {"operations and replaced lines that are not lists",
         entry("{\"format\": \"claude_settings\", \"operations\": {}, \"set\": \"x\", \"replaced\": {}}"),
         damaged},
        {"read-only", [](const fs::path&) { return std::string("{\"files\": {}}\n"); },
         ": is read-only; it was left alone (make it writable to let the client change it)", true},
    };
    for (const Case& c : cases) {
        for (const WriterCase& writer : WRITERS) {
            SCOPED_TRACE(std::string(c.label) + ", " + writer.label);
            const TempHome home;
            const fs::path file = home.write_file(writer.file, writer.user_text);
            const std::string payload = home.write_file("activation.json", PAYLOAD).string();
            const fs::path record = client::settings_record_path(home.str());
            (void)home.write_file(".falvorn/agent-settings.json", c.record(file));
            if (c.read_only) {
                // 0400 lets the record be read but not written.
                fs::permissions(record, fs::perms(0400));
            }
            const std::string before = read_file(record);
            for (const auto& args : {configure_args(writer, payload, home), remove_args(writer, home)}) {
                const auto result = run(writer.tool, args);
                EXPECT_EQ(result.exit_code, 2);
                // A read-only record gets the "cannot use" prefix and the others the damaged
                // wording. Either way both runs exit 2, and neither the agent file nor the record
                // changes.
                const std::string expected = (c.read_only ? "cannot use the record of merged agent settings "
                                                          : "the record of merged agent settings ") +
                                             shown(record) + c.why;
                EXPECT_EQ(platform::parse_json(result.stdout_text).at("error"), expected);
                EXPECT_TRUE(read_file(file) == writer.user_text);
                EXPECT_EQ(read_file(record), before);
            }
        }
    }
}

}  // namespace
}  // namespace falvorn::test
