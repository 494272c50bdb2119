/*
 * Runs the built tool-config writer as a child process and checks how it merges the client's
 * provider entry and default model into the openclaw JSON5 settings and the .env beside them, and
 * how --remove-agent-settings undoes that. configure writes an activation payload, runs the writer
 * and returns its result together with the settings text. value_at reads values back with the
 * settings_json5 span scanner. Cases cover unusual files restored byte for byte, files refused
 * untouched with exit code 2, validation by a program on FAKES_PATH with rollback,
 * OPENCLAW_STATE_DIR and OPENCLAW_CONFIG_PATH, and model overrides.
 */
#include "client/openclaw_settings.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/settings_json5.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Obviously fake; never a real credential.
constexpr const char* TOKEN = "fk-claw-0123456789-FAKE";

std::string payload(const std::string& model) {
    return R"({"api_keys": {"TAVRIN_API_KEY": ")" + std::string(TOKEN) +
           R"(", "OPENAI_BASE_URL": "http://127.0.0.1:9/v1"}, "models": {"openclaw": ")" + model + "\"}}";
}

#ifdef _WIN32
// No OpenClaw where the system's programs are; the stand-in is a Windows program of the build.
const std::string SYSTEM_PATH = "C:\\windows\\system32";
// FALVORN_FAKES_DIR comes first in the search path, so a program there is found before anything in
// the system folder.
const std::string FAKES_PATH =
    fs::absolute(fs::path(FALVORN_FAKES_DIR).make_preferred()).string() + ";" + SYSTEM_PATH;
#else
const std::string SYSTEM_PATH = "/usr/bin:/bin";
const std::string FAKES_PATH = std::string(FALVORN_FAKES_DIR) + ":" + SYSTEM_PATH;
#endif

/// The tool writer run as a user's shell would: only the home, PATH and what `extra` adds.
platform::CapturedRun run_writer(const TempHome& home, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extra = {},
                                 const std::string& path = SYSTEM_PATH) {
    // argv[0] is the built writer, followed by the caller's arguments unchanged.
    std::vector<std::string> argv = {TOOL_CONFIG_WRITER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME and USERPROFILE both name the test home, so the home lookup lands in it whichever
    // variable the platform reads.
    platform::Environment env = {{"HOME", home.str()}, {"USERPROFILE", home.str()}, {"PATH", path}};
    env.insert(extra.begin(), extra.end());
    // The child gets at most 60 seconds, and its exit code and both output streams come back in
    // CapturedRun.
    return platform::run_captured(argv, std::chrono::seconds(60), env);
}

// config is the settings text after the run, or empty when the run left no settings file.
struct Configured {
    platform::CapturedRun run;
    std::string config;
};

Configured configure(const TempHome& home, const std::string& model,
                     const std::map<std::string, std::string>& extra = {},
                     const std::string& path = SYSTEM_PATH) {
    // The model is part of the payload file name, so successive configures in one home do not
    // overwrite each other's payload.
    const fs::path activation = home.write_file("activation-" + model + ".json", payload(model));
    Configured configured{run_writer(home,
                                     {"--activation-json", activation.string(), "--home", home.str(),
                                      "--tool", "openclaw", "--agent-settings"},
                                     extra, path),
                          ""};
    const fs::path config = home.path() / ".openclaw" / "openclaw.json";
    // A refused first configure leaves no settings file, and config then stays empty.
    if (fs::exists(config)) {
        configured.config = read_file(config);
    }
    return configured;
}

platform::CapturedRun remove(const TempHome& home) {
    // Removal passes no activation payload: it needs only the home and the tool.
    return run_writer(home, {"--home", home.str(), "--tool", "openclaw", "--remove-agent-settings"});
}

// The value OpenClaw reads at `names`, found through the span locator (which is what the merge uses).
std::string value_at(const std::string& text, const std::vector<std::string>& names) {
    // check_document gives the offset of the top-level object and scan_object lists its members
    // with their value spans, so each name steps one object deeper.
    client::settings_json5::Object object =
        client::settings_json5::scan_object(text, client::settings_json5::check_document(text));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t index = object.find(names[i]);
        // find returns members.size() when no member has the name.
        if (index == object.members.size()) {
            return "<absent>";
        }
        const auto& member = object.members[index];
        if (i + 1 == names.size()) {
            // This is the raw source slice of the value, so callers compare the exact text the
            // merge wrote, quotes and spacing included.
            return text.substr(member.value_start, member.value_end - member.value_start);
        }
        // The next name is looked up in the object that starts at this member's value.
        object = client::settings_json5::scan_object(text, member.value_start);
    }
    return "<absent>";
}

TEST(OpenClawSettingsTool, OddFilesGetTheEntriesAndComeBackByteForByte) {
    struct Case {
        const char* label;
        std::optional<std::string> file;  // none: no openclaw.json at all
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"empty object", "{}"},
        {"blank", " \n\t\n"},
        {"comments everywhere, unquoted keys, single quotes, trailing commas",
         "// my settings\n/* block */ { // after brace\n  gateway: { port: 18789, /* inline */ },\n"
         "  agents: { // mine\n    defaults: { workspace: '~/work', }, // end defaults\n  },\n"
         "  note: 'a } and a // inside',\n}\n// tail\n"},
        {"CR LF lines, an existing provider and a model of the user's",
         "{\r\n  \"models\": {\r\n    \"providers\": {\r\n      \"mine\": {\"baseUrl\": "
         "\"http://127.0.0.1:8/v1\", "
         "\"models\": []}\r\n    }\r\n  },\r\n  \"agents\": {\"defaults\": {\"model\": "
         "\"mine/x\"}}\r\n}\r\n"},
        {"unicode escapes in keys name the same objects",
         "{\n  'm\\u006fdels': {\n    pr\\u006fviders: {},\n  },\n  \"\\u0061gents\": {},\n  s: "
         "'\\u00e9\\\n'\n}"},
        {"an entry named like the client's, nested objects and odd numbers",
         "{models: {providers: {falvorn: {baseUrl: 'http://127.0.0.1:7/v1', models: [{id: 'old', name: "
         "'old'}]}}},"
         " agents: {defaults: {model: {primary: 'falvorn/old', fallbacks: ['a/b']}}}, n: [0x1F, +.5, "
         "Infinity, "
         "-NaN, 1e3,], deep: {a: {b: {c: [{}, [], {d: null}]}}}}"},
        {"byte order mark and U+2028 as white space",
         "\xEF\xBB\xBF{\xE2\x80\xA8"
         "a: 1\xC2\xA0}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempHome home;
        const fs::path config = home.path() / ".openclaw" / "openclaw.json";
        const fs::path env_file = home.path() / ".openclaw" / ".env";
        if (c.file) {
            // write_text puts the user's file in place before the first configure; with nullopt no
            // settings file exists.
            write_text(config, *c.file);
        }

        const Configured first = configure(home, "gw-one");
        ASSERT_EQ(first.run.exit_code, 0) << first.run.stdout_text << first.run.stderr_text;
        // The provider entry holds ${FALVORN_API_KEY} rather than the key itself, and the key goes
        // only into the .env line checked below.
        EXPECT_EQ(value_at(first.config, {"models", "providers", "falvorn"}),
                  R"({"baseUrl": "http://127.0.0.1:9/v1", "apiKey": "${FALVORN_API_KEY}", )"
                  R"("api": "openai-completions", "models": [{"id": "gw-one", "name": "gw-one"}]})");
        EXPECT_EQ(value_at(first.config, {"agents", "defaults", "model"}),
                  R"({"primary": "falvorn/gw-one"})");
        EXPECT_EQ(read_file(env_file), "FALVORN_API_KEY=" + std::string(TOKEN) + "\n");
#ifndef _WIN32  // no permission bits there
        EXPECT_EQ(file_mode(env_file), 0600u);
#endif
        // The key must appear neither on standard output nor in the record under .falvorn.
        EXPECT_EQ(first.run.stdout_text.find(TOKEN), std::string::npos);
        EXPECT_EQ(read_file(home.path() / ".falvorn" / "agent-settings.json").find(TOKEN), std::string::npos);
        if (c.file) {
            // The user's bytes are all still there, in order: only the client's were added or replaced.
            const client::settings_json5::Object top = client::settings_json5::scan_object(
                first.config, client::settings_json5::check_document(first.config));
            // top.open is the offset of the top object's brace, so everything before it (byte
            // order mark, comments, white space) must come through untouched.
            EXPECT_TRUE(first.config.starts_with(c.file->substr(0, top.open)));
        }

        // A re-configure with another model replaces the client's values, not the user's originals.
        const Configured second = configure(home, "gw-two");
        ASSERT_EQ(second.run.exit_code, 0) << second.run.stdout_text;
        EXPECT_EQ(value_at(second.config, {"agents", "defaults", "model"}),
                  R"({"primary": "falvorn/gw-two"})");

        const auto removed = remove(home);
        ASSERT_EQ(removed.exit_code, 0) << removed.stdout_text << removed.stderr_text;
        if (c.file) {
            // After removal the user's file must match the original exactly, which covers
            // comments, quoting, CR LF and trailing commas.
            EXPECT_EQ(read_file(config), *c.file);
        } else {
            // With no settings file at the start, removal deletes the file the configure created.
            EXPECT_FALSE(fs::exists(config)) << read_file(config);
        }
        EXPECT_FALSE(fs::exists(env_file)) << "the .env the client created is gone again";
    }
}

TEST(OpenClawSettingsTool, TheUsersEnvAndTheirChangesSinceStay) {
    const TempHome home;
    // The user's own .env uses CR LF and holds another key.
    const fs::path env_file = home.write_file(".openclaw/.env", "# mine\r\nOPENAI_API_KEY=user-key\r\n");
    const fs::path config = home.write_file(".openclaw/openclaw.json", "{ agents: { defaults: {} } }");
    ASSERT_EQ(configure(home, "gw").run.exit_code, 0);
    // The client's line is appended with \n after the user's CR LF lines, which are kept as they
    // were.
    EXPECT_EQ(read_file(env_file),
              "# mine\r\nOPENAI_API_KEY=user-key\r\nFALVORN_API_KEY=" + std::string(TOKEN) + "\n");

    // The user points the default model elsewhere after the merge: removal leaves it and says so.
    std::string edited = read_file(config);
    const std::string ours = R"({"primary": "falvorn/gw"})";
    // The user's edit replaces the client's model value with 'mine/m' directly in the merged text.
    edited.replace(edited.find(ours), ours.size(), "'mine/m'");
    write_text(config, edited);
    const auto removed = remove(home);
    ASSERT_EQ(removed.exit_code, 0) << removed.stderr_text;
    // Removal reports success and lists agents.defaults.model under kept because the value is no
    // longer the one the client wrote.
    EXPECT_EQ(removed.stdout_text,
              "{\"ok\": true, \"agent_settings_path\": " + platform::to_compact_text(Json(config.string())) +
                  ", \"agent_env_path\": " + platform::to_compact_text(Json(env_file.string())) +
                  ", \"removed\": true, \"kept\": [\"agents.defaults.model\"]}\n");
    // Only the model member survives, keeping the key formatting the merge wrote and the user's
    // value, while the client's other additions are gone.
    EXPECT_EQ(read_file(config), "{ agents: { defaults: {\n  \"model\": 'mine/m'\n} } }");
    EXPECT_EQ(read_file(env_file), "# mine\r\nOPENAI_API_KEY=user-key\r\n");
}

TEST(OpenClawSettingsTool, FilesTheMergeCannotChangeSafelyAreRefusedUntouched) {
    struct Case {
        const char* label;
        std::string file;
        std::string why;  // the error after the file's path
    };
    const std::vector<Case> cases = {
        {"$include at the top", "{ $include: './more.json5', gateway: {} }",
         "uses $include in its top level; a configuration made of several files is not changed"},
        {"$include where the providers are", "{ models: { providers: { '$include': 'p.json5' } } }",
         "uses $include in models.providers; a configuration made of several files is not changed"},
        {"$include in the agents' defaults", "{ agents: { defaults: { \"$include\": 'd.json5' } } }",
         "uses $include in agents.defaults; a configuration made of several files is not changed"},
        {"a parent given twice", "{ models: {}, m\\u006fdels: {} }", "holds \"models\" more than once"},
        {"the owned entry given twice", "{ agents: { defaults: { model: 'a/b', 'model': 'c/d' } } }",
         "holds \"agents.defaults.model\" more than once"},
        {"a parent that is no object", "{ models: 'none' }", "holds \"models\" that is not an object"},
        {"not JSON5", "{ a: 1 /* open", "is not valid JSON5 at line 1: a comment is not closed"},
        {"two values", "{} {}", "is not valid JSON5 at line 1: more follows the value"},
        {"an array", "[]", "does not hold an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempHome home;
        const fs::path config = home.write_file(".openclaw/openclaw.json", c.file);
        const Configured configured = configure(home, "gw");
        // Every refusal exits with code 2 and prints {"ok": false, "error": ...} with the settings
        // path followed by the reason.
        EXPECT_EQ(configured.run.exit_code, 2);
        EXPECT_EQ(platform::parse_json(configured.run.stdout_text),
                  (Json{{"ok", false},
                        {"error", "cannot merge OpenClaw settings: " + config.string() + " " + c.why}}));
        // The refused file keeps its bytes, and neither the .env nor the .falvorn folder is
        // created.
        EXPECT_EQ(read_file(config), c.file);
        EXPECT_FALSE(fs::exists(home.path() / ".openclaw" / ".env"));
        EXPECT_FALSE(fs::exists(home.path() / ".falvorn")) << "wrote the tool's own files";
    }
}

TEST(OpenClawSettingsTool, OpenClawsOwnValidationDecidesAndARefusalPutsEverythingBack) {
    const std::string fakes = FAKES_PATH;
    const TempHome home;
    const std::string user = "// mine\n{ models: { providers: {} } }\n";
    const fs::path config = home.write_file(".openclaw/openclaw.json", user);
    const fs::path seen = home.path() / "seen.txt";

    // Accepted: the result says OpenClaw checked it, which it did on the files just written, with the
    // token only in the .env it loads itself.
    const Configured accepted = configure(
        home, "gw", {{"FAKE_OPENCLAW_SEEN", seen.string()}, {"FALVORN_API_KEY", "from-shell"}}, fakes);
    // FALVORN_API_KEY is set in the writer's own environment here, and the run must still succeed.
    ASSERT_EQ(accepted.run.exit_code, 0) << accepted.run.stderr_text;
    EXPECT_EQ(platform::parse_json(accepted.run.stdout_text)["results"][0]["agent_settings_checked"], true);
    // The program on FAKES_PATH writes to the seen file what it was run with, and the expected
    // text pins the settings path, its folder and an empty third line.
    EXPECT_EQ(read_file(seen), config.string() + "\n" + config.parent_path().string() + "\n\n");
    // The settings text and the record after the accepted run are the state a refused configure
    // must restore.
    const std::string configured = read_file(config);
    const std::string record = read_file(home.path() / ".falvorn" / "agent-settings.json");

    // Refused, as OpenClaw refuses a variable it cannot resolve: both files and the record go back to
    // what they were before this configure.
    const std::string verdict = R"({"valid": true, "warnings": [{"path": "models.providers.falvorn.apiKey", )"
                                R"("message": "Missing env var \"FALVORN_API_KEY\""}]})";
    const Configured refused = configure(home, "gw-next", {{"FAKE_OPENCLAW_VERDICT", verdict}}, fakes);
    EXPECT_EQ(refused.run.exit_code, 2);
    EXPECT_EQ(platform::parse_json(refused.run.stdout_text)["error"],
              "OpenClaw refused the merged configuration (models.providers.falvorn.apiKey: Missing env var "
              "\"FALVORN_API_KEY\"); " +
                  config.string() + " and " + (config.parent_path() / ".env").string() +
                  " were put back as they were");
    // The settings and the record equal the gw snapshot, not a gw-next merge.
    EXPECT_EQ(read_file(config), configured);
    EXPECT_EQ(read_file(home.path() / ".falvorn" / "agent-settings.json"), record);

    // An invalid verdict on a first configure leaves no trace in OpenClaw's folder.
    const TempHome fresh;
    const Configured invalid = configure(
        fresh, "gw",
        {{"FAKE_OPENCLAW_VERDICT", R"({"valid": false, "issues": [{"path": "x", "message": "bad"}]})"},
         {"FAKE_OPENCLAW_STATUS", "1"}},
        fakes);
    EXPECT_EQ(invalid.run.exit_code, 2);
    EXPECT_FALSE(fs::exists(fresh.path() / ".openclaw" / "openclaw.json"));
    EXPECT_FALSE(fs::exists(fresh.path() / ".openclaw" / ".env"));
    // The record still exists after the refusal, but with an empty files map.
    EXPECT_EQ(read_file(fresh.path() / ".falvorn" / "agent-settings.json"),
              with_system_line_ends("{\n  \"files\": {}\n}\n"));
}

TEST(OpenClawSettingsTool, OpenClawsStateAndConfigVariablesAreFollowedWithoutAGivenHome) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;  // values relative to the test home
        std::string config;
        std::string env_file;
    };
    // With only OPENCLAW_CONFIG_PATH set, the .env goes next to that file. When both are set, the
    // config path wins for the settings and the state folder wins for the .env.
    const std::vector<Case> cases = {
        {"defaults", {}, ".openclaw/openclaw.json", ".openclaw/.env"},
        {"OPENCLAW_STATE_DIR", {{"OPENCLAW_STATE_DIR", "state"}}, "state/openclaw.json", "state/.env"},
        {"OPENCLAW_CONFIG_PATH", {{"OPENCLAW_CONFIG_PATH", "cfg/oc.json5"}}, "cfg/oc.json5", "cfg/.env"},
        {"both",
         {{"OPENCLAW_STATE_DIR", "state"}, {"OPENCLAW_CONFIG_PATH", "cfg/oc.json5"}},
         "cfg/oc.json5",
         "state/.env"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TempHome home;
        std::map<std::string, std::string> env;
        for (const auto& [name, value] : c.env) {
            // make_preferred turns the separators into the platform's own, matching the paths the
            // writer reports.
            env[name] = (home.path() / value).make_preferred().string();
        }
        const fs::path activation = home.write_file("activation.json", payload("gw"));
        const auto run = run_writer(
            home, {"--activation-json", activation.string(), "--tool", "openclaw", "--agent-settings"}, env);
        ASSERT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
        const Json result = platform::parse_json(run.stdout_text)["results"][0];
        EXPECT_EQ(result["agent_settings_path"], (home.path() / c.config).make_preferred().string());
        EXPECT_EQ(result["agent_env_path"], (home.path() / c.env_file).make_preferred().string());
        EXPECT_TRUE(fs::exists(home.path() / c.config));
        EXPECT_EQ(read_file(home.path() / c.env_file), "FALVORN_API_KEY=" + std::string(TOKEN) + "\n");
    }
}

TEST(OpenClawSettingsTool, EntriesThatOverrideTheDefaultModelAreNamed) {
    const TempHome home;
    (void)home.write_file(".openclaw/openclaw.json",
                          "{ agents: { entries: { main: { model: 'x/y' }, work: { name: 'w' } },\n"
                          "  defaults: { modelPolicy: { allow: [ 'x/*' ] } } } }");
    const Configured configured = configure(home, "gw");
    ASSERT_EQ(configured.run.exit_code, 0) << configured.run.stderr_text;
    EXPECT_EQ(platform::parse_json(configured.run.stdout_text)["results"][0]["agent_settings_overrides"],
              Json::array({"agents.entries.main.model", "agents.defaults.modelPolicy.allow"}));
    // An empty allow list does not count as an override.
    EXPECT_TRUE(client::openclaw_model_overrides("{ agents: { defaults: { modelPolicy: { allow: [ ] } } } }")
                    .empty());
}

}  // namespace
}  // namespace falvorn::test
