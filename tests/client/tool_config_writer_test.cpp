/*
 * Tests how an activation payload becomes per-tool profiles and how each profile is written as an
 * env file, a profile.json and a state.json under <home>/.falvorn/tools/<id>. The first half calls
 * the library directly, and the second half runs the command-line binary as a child process. Every
 * test works inside a TempHome. The snapshot and with_time_masked helpers let whole directories
 * and state files be compared exactly despite the changing timestamp. The tests check exact file
 * contents, owner-only modes, created versus updated reporting, write order when a write fails,
 * exit codes, and that full tokens reach only env files.
 */
#include "client/tool_config_writer.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tool_profiles.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::ToolConfigError;
using client::ToolProfileError;
using platform::Json;

// Obviously fake tokens in the payload, so nothing real can ever be printed by a failing assertion.

const char* const FULL_PAYLOAD = R"({
    "api_keys": {
        "TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE",
        "OPENAI_BASE_URL": "https://gw.example/v1",
        "TAVRIN_CODEX_BASE_URL": "https://gw.example/codex",
        "ANTHROPIC_API_KEY": "fk-anthro-0123456789-FAKE",
        "ANTHROPIC_BASE_URL": "https://gw.example/anthropic"
    },
    "models": {"default_text": "通用-text", "claude": "gw-claude", "hermes": "gw-hermes"}
})";

// No OPENAI_BASE_URL, other models: tells a second write apart from the first.
const char* const SECOND_PAYLOAD =
    R"({"api_keys": {"OPENAI_API_KEY": "fk-second-0123456789-FAKE"}, "models": {"default_text": "second"}})";

// Expected claude_code.env. The payload's ANTHROPIC_API_KEY is exported as ANTHROPIC_AUTH_TOKEN
// and models.claude as ANTHROPIC_MODEL. Each value is double-quoted, and each line ends in a bare
// line feed.
const std::string CLAUDE_ENV =
    "# FALVORN_MANAGED=1\n"
    "# FALVORN_TOOL=claude_code\n"
    "export ANTHROPIC_AUTH_TOKEN=\"fk-anthro-0123456789-FAKE\"\n"
    "export ANTHROPIC_BASE_URL=\"https://gw.example/anthropic\"\n"
    "export ANTHROPIC_MODEL=\"gw-claude\"\n";

// Expected profile.json, with a two-space indent and a trailing newline. The token is cut to its
// first 12 characters plus "...", giving "fk-anthro-01...".
const std::string CLAUDE_PROFILE = R"({
  "tool_id": "claude_code",
  "display_name": "Claude Code",
  "command_candidates": [
    "claude"
  ],
  "env": {
    "ANTHROPIC_AUTH_TOKEN": "fk-anthro-01...",
    "ANTHROPIC_BASE_URL": "https://gw.example/anthropic",
    "ANTHROPIC_MODEL": "gw-claude"
  },
  "model": "gw-claude",
  "notes": [
    "CLI-first candidate; exact desktop behavior must be verified per version",
    "Do not assume official Anthropic endpoint when base URL is gateway-controlled"
  ]
}
)";

// state.json with its time replaced by TIME.
const std::string CLAUDE_STATE = R"({
  "managed": true,
  "tool_id": "claude_code",
  "display_name": "Claude Code",
  "model": "gw-claude",
  "env_preview": {
    "ANTHROPIC_AUTH_TOKEN": "fk-anthro-01...",
    "ANTHROPIC_BASE_URL": "https://gw.example/anthropic",
    "ANTHROPIC_MODEL": "gw-claude"
  },
  "command_candidates": [
    "claude"
  ],
  "updated_at": "TIME"
}
)";

// openclaw exports the TAVRIN key, OPENAI_BASE_URL and models.default_text under FALVORN_ names,
// and the non-ASCII model name is written unescaped.
const std::string OPENCLAW_ENV =
    "# FALVORN_MANAGED=1\n"
    "# FALVORN_TOOL=openclaw\n"
    "export FALVORN_API_KEY=\"fk-tavrin-0123456789-FAKE\"\n"
    "export FALVORN_BASE_URL=\"https://gw.example/v1\"\n"
    "export FALVORN_MODEL=\"通用-text\"\n";

// The expected timestamp form is a date, T, a time to the second, an optional six-digit fraction,
// and Z.
const std::regex ISO_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)");

// The state text with "updated_at" replaced by TIME, after checking its form.
std::string with_time_masked(const std::string& state_text) {
    // The re delimiter is needed because the pattern contains a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    static const std::regex updated_at(R"re("updated_at": "([^"]*)")re");
    std::smatch match;
    if (!std::regex_search(state_text, match, updated_at)) {
        ADD_FAILURE() << "no updated_at in state";
        // Returning the text unchanged makes the caller's comparison fail as well, which shows the
        // whole state file.
        return state_text;
    }
    const std::string time = match[1].str();
    EXPECT_TRUE(std::regex_match(time, ISO_UTC)) << time;
    // Index 20 is the first fraction digit (19 characters of date and time, then the dot). A
    // fraction of six zeros is therefore refused, because it must be left out instead.
    EXPECT_FALSE(time.size() > 20 && time.substr(20, 6) == "000000")
        << "zero fraction must be left out: " << time;
    return std::regex_replace(state_text, updated_at, R"("updated_at": "TIME")");
}

fs::path tool_dir(const fs::path& home, const std::string& id) {
    return home / ".falvorn" / "tools" / id;
}

// Every file under `root`, relative, with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // A root that was never created gives an empty map, which the CLI tests use to check that
    // nothing was written.
    if (!fs::exists(root)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // generic_string gives forward slashes on every platform, so keys such as
        // tools/hermes/hermes.env compare the same everywhere. Directories are recorded as <dir>
        // so that an unexpected directory still shows up.
        files[fs::relative(entry.path(), root).generic_string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    }
    return files;
}

bool no_full_token(const std::string& text) {
    // Every fake token ends in this text, which the 12-character previews always cut off, so
    // finding it means a full token was written. A true result means no full token is there.
    return text.find("0123456789-FAKE") == std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Library

TEST(ToolConfigWriter, WritesThreeFilesByteForByteWithOwnerOnlyMode) {
    // All tool profiles are built from the full payload, but only claude_code is written, so its
    // directory should hold exactly its three files.
    TempHome home;
    const auto profiles = client::profiles_from_activation(platform::parse_json(FULL_PAYLOAD));
    const auto result = client::write_tool_config(profiles.at("claude_code"), home.str());

    const fs::path dir = tool_dir(home.path(), "claude_code");
    EXPECT_EQ(result.tool_id, "claude_code");
    EXPECT_EQ(result.env_path, dir / "claude_code.env");
    EXPECT_EQ(result.profile_path, dir / "profile.json");
    EXPECT_EQ(result.state_path, dir / "state.json");
    EXPECT_EQ(result.mode, "created");
    // to_dict renders its keys in the order tool_id, env_path, profile_path, state_path, mode,
    // with each path in native text.
    EXPECT_EQ(platform::to_compact_text(result.to_dict()),
              "{\"tool_id\": \"claude_code\", \"env_path\": \"" + (dir / "claude_code.env").string() +
                  "\", \"profile_path\": \"" + (dir / "profile.json").string() + "\", \"state_path\": \"" +
                  (dir / "state.json").string() + "\", \"mode\": \"created\"}");

    // EXPECT_TRUE with == reports a mismatch without printing either env text, and both texts hold
    // a full token.
    EXPECT_TRUE(read_file(result.env_path) == CLAUDE_ENV);
    EXPECT_EQ(read_file(result.profile_path), CLAUDE_PROFILE);
    EXPECT_EQ(with_time_masked(read_file(result.state_path)), CLAUDE_STATE);
    for (const auto& path : {result.env_path, result.profile_path, result.state_path}) {
        // 0600 means read and write for the owner, and nothing for group or others.
        EXPECT_EQ(file_mode(path), 0600u) << path;
    }
    // Nothing else in the directory: no temporary files, no backups.
    EXPECT_EQ(snapshot(dir).size(), 3u);

    const auto openclaw = client::write_tool_config(profiles.at("openclaw"), home.str());
    EXPECT_TRUE(read_file(openclaw.env_path) == OPENCLAW_ENV);
    EXPECT_NE(read_file(openclaw.profile_path).find("\"model\": \"通用-text\""), std::string::npos);
}

TEST(ToolConfigWriter, RewritesReportUpdatedAndRestoreOwnerOnlyMode) {
    TempHome home;
    const auto first = client::profiles_from_activation(platform::parse_json(FULL_PAYLOAD));
    const auto second = client::profiles_from_activation(platform::parse_json(SECOND_PAYLOAD));
    const fs::path dir = tool_dir(home.path(), "hermes");

    // The first write into an empty home reports created.
    EXPECT_EQ(client::write_tool_config(first.at("hermes"), home.str()).mode, "created");

    // A hand-edited env file and widened permissions: replaced without backup, back at 0600.
    home.write_file(".falvorn/tools/hermes/hermes.env", "export OPENAI_MODEL=mine\n");
    for (const char* name : {"hermes.env", "profile.json", "state.json"}) {
        fs::permissions(dir / name, fs::perms(0644));
    }
    // SECOND_PAYLOAD has no models.hermes, so OPENAI_MODEL falls back to default_text, and its
    // OPENAI_API_KEY is exported directly. The hand edit is simply overwritten.
    const auto result = client::write_tool_config(second.at("hermes"), home.str());
    EXPECT_EQ(result.mode, "updated");
    EXPECT_TRUE(read_file(result.env_path) ==
                "# FALVORN_MANAGED=1\n# FALVORN_TOOL=hermes\n"
                "export OPENAI_API_KEY=\"fk-second-0123456789-FAKE\"\nexport OPENAI_MODEL=\"second\"\n");
    for (const char* name : {"hermes.env", "profile.json", "state.json"}) {
        EXPECT_EQ(file_mode(dir / name), 0600u) << name;
    }
    EXPECT_EQ(snapshot(dir).size(), 3u);

    // A missing base URL is left out of the env file but shown as "" in profile and state.
    const Json profile = platform::parse_json(read_file(result.profile_path));
    const Json state = platform::parse_json(read_file(result.state_path));
    EXPECT_EQ(profile["env"]["OPENAI_BASE_URL"], "");
    EXPECT_EQ(state["env_preview"]["OPENAI_BASE_URL"], "");
    // The preview is "fk-second-01", the first 12 characters of the key, plus "...".
    EXPECT_EQ(state["env_preview"]["OPENAI_API_KEY"], "fk-second-01...");

    // Only state.json left is still an earlier configuration.
    fs::remove(dir / "hermes.env");
    fs::remove(dir / "profile.json");
    // state.json alone is enough for the writer to report updated, even though the env and profile
    // files are created again.
    EXPECT_EQ(client::write_tool_config(second.at("hermes"), home.str()).mode, "updated");
}

TEST(ToolConfigWriter, FullTokenOnlyInEnvFiles) {
    TempHome home;
    // With no tool list, the three supported tools are written, and codex is not among them.
    const auto results = client::write_supported_tool_configs(platform::parse_json(FULL_PAYLOAD), home.str());
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results) {
        EXPECT_FALSE(no_full_token(read_file(result.env_path))) << result.tool_id;
        EXPECT_TRUE(no_full_token(read_file(result.profile_path))) << result.tool_id;
        EXPECT_TRUE(no_full_token(read_file(result.state_path))) << result.tool_id;
        EXPECT_TRUE(no_full_token(platform::to_compact_text(result.to_dict())));
    }
    // results[1] is hermes, which exports the TAVRIN key as OPENAI_API_KEY, previewed here as its
    // first 12 characters.
    const Json hermes_state = platform::parse_json(read_file(results[1].state_path));
    EXPECT_EQ(hermes_state["env_preview"]["OPENAI_API_KEY"], "fk-tavrin-01...");
}

TEST(ToolConfigWriter, WritesRequestedToolsInOrderAndStopsAtAnUnsupportedOne) {
    TempHome home;
    const Json payload = platform::parse_json(FULL_PAYLOAD);
    const auto all = client::write_supported_tool_configs(payload, home.str());
    std::vector<std::string> ids;
    for (const auto& result : all) {
        ids.push_back(result.tool_id);
    }
    // The default order is fixed as claude_code, hermes, openclaw.
    EXPECT_THAT(ids, ::testing::ElementsAre("claude_code", "hermes", "openclaw"));

    TempHome other;
    // Duplicates are not removed: the second hermes write finds the files of the first and reports
    // updated.
    const auto twice = client::write_supported_tool_configs(payload, other.str(), {"hermes", "hermes"});
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].mode, "created");
    EXPECT_EQ(twice[1].mode, "updated");
    // An explicit empty list writes nothing and returns no results.
    EXPECT_TRUE(client::write_supported_tool_configs(payload, other.str(), {}).empty());

    TempHome partial;
    try {
        // Ids are handled one at a time with no check of the whole list first. openclaw is written
        // before codex throws, and hermes is never reached.
        client::write_supported_tool_configs(payload, partial.str(), {"openclaw", "codex", "hermes"});
        ADD_FAILURE() << "codex accepted";
    } catch (const ToolConfigError& error) {
        EXPECT_STREQ(error.what(), "unsupported tool writer: codex");
    }
    EXPECT_TRUE(fs::exists(tool_dir(partial.path(), "openclaw") / "state.json"));
    EXPECT_FALSE(fs::exists(tool_dir(partial.path(), "hermes")));

    // profiles_from_activation does build a codex profile. Only the writer refuses it, and it does
    // so before creating any directory.
    client::ToolProfile codex = client::profiles_from_activation(payload).at("codex");
    try {
        client::write_tool_config(codex, partial.str());
        ADD_FAILURE() << "codex written";
    } catch (const ToolConfigError& error) {
        EXPECT_STREQ(error.what(), "unsupported tool writer: codex");
    }
    EXPECT_FALSE(fs::exists(tool_dir(partial.path(), "codex")));
}

TEST(ToolConfigWriter, PayloadWithoutTokenWritesNothing) {
    TempHome home;
    try {
        // The token check happens while profiles are built, before any tool id is looked at. The
        // ToolProfileError therefore comes first, ahead of the unsupported codex, and not even
        // .falvorn is created.
        client::write_supported_tool_configs(platform::parse_json(R"({"models": {"hermes": "h"}})"),
                                             home.str(), {"hermes", "codex"});
        ADD_FAILURE() << "no error";
    } catch (const ToolProfileError& error) {
        EXPECT_STREQ(error.what(), "activation payload missing api token");
    }
    EXPECT_FALSE(fs::exists(home.path() / ".falvorn"));
}

TEST(ToolConfigWriter, HomeIsResolvedBeforePathsAreReported) {
    TempHome home;
    fs::create_directories(home.path() / "real");
    fs::create_directory_symlink(home.path() / "real", home.path() / "link");
    const auto profile = client::profiles_from_activation(platform::parse_json(FULL_PAYLOAD)).at("hermes");

    // The home is resolved through symlinks first, so the reported path goes through real, not
    // link.
    EXPECT_EQ(client::write_tool_config(profile, (home.path() / "link").string()).env_path,
              tool_dir(home.path() / "real", "hermes") / "hermes.env");
    // "~" expands to $HOME, which is the temporary home, so ~/real is the directory just written
    // and the mode is updated.
    EXPECT_EQ(client::write_tool_config(profile, "~/real").mode, "updated");
    // No home, or an empty one: the user's home ($HOME is the temporary home here).
    EXPECT_EQ(client::write_tool_config(profile).state_path, tool_dir(home.path(), "hermes") / "state.json");
    EXPECT_EQ(client::write_tool_config(profile, "").mode, "updated");
}

// ---------------------------------------------------------------------------------------------
// The command-line tool, run as a process

platform::CapturedRun run_tool(const std::vector<std::string>& args) {
    // TOOL_CONFIG_WRITER_BIN becomes argv[0], and each run is limited to 30 seconds.
    std::vector<std::string> argv{TOOL_CONFIG_WRITER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_captured(argv, std::chrono::seconds(30));
}

class ToolConfigWriterCli : public ::testing::Test {
protected:
    // Payloads live outside the home so that "nothing written" is a check on the whole home.
    std::string write_payload(const std::string& name, const std::string& text) {
        return inputs_.write_file(name, text).string();
    }

    std::string result_json(const std::string& id, const std::string& mode) const {
        const fs::path dir = tool_dir(home_.path(), id);
        // json_text escapes each path, so paths containing backslashes or quotes still match the
        // tool's output text.
        return "{\"tool_id\": \"" + id + "\", \"env_path\": " + json_text((dir / (id + ".env")).string()) +
               ", \"profile_path\": " + json_text((dir / "profile.json").string()) +
               ", \"state_path\": " + json_text((dir / "state.json").string()) + ", \"mode\": \"" + mode +
               "\"}";
    }

    TempHome inputs_;
    TempHome home_;  // constructed last: $HOME points here
};

TEST_F(ToolConfigWriterCli, WritesAllSupportedToolsAndPrintsOneLine) {
    const std::string payload = write_payload("activation.json", FULL_PAYLOAD);
    const auto run = run_tool({"--activation-json", payload, "--home", home_.str()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    // Success prints one compact JSON line, with results in write order, and nothing on stderr.
    EXPECT_EQ(run.stdout_text, "{\"ok\": true, \"results\": [" + result_json("claude_code", "created") +
                                   ", " + result_json("hermes", "created") + ", " +
                                   result_json("openclaw", "created") + "]}\n");
    // The env files keep line feeds everywhere (shells read them); the JSON files take the system's line
    // ends.
    EXPECT_TRUE(read_file(tool_dir(home_.path(), "claude_code") / "claude_code.env") == CLAUDE_ENV);
    EXPECT_EQ(read_file(tool_dir(home_.path(), "claude_code") / "profile.json"),
              with_system_line_ends(CLAUDE_PROFILE));
    EXPECT_TRUE(read_file(tool_dir(home_.path(), "openclaw") / "openclaw.env") == OPENCLAW_ENV);
    EXPECT_EQ(with_time_masked(read_file(tool_dir(home_.path(), "claude_code") / "state.json")),
              with_system_line_ends(CLAUDE_STATE));
}

TEST_F(ToolConfigWriterCli, RepeatedToolIsWrittenTwiceAndDefaultHomeIsTheUsers) {
    const std::string payload = write_payload("activation.json", FULL_PAYLOAD);
    // The first run has no --home and the second an empty one. Both use $HOME, which is home_, so
    // the second run's first write already finds files and reports updated.
    for (const std::vector<std::string>& home_args : {std::vector<std::string>{}, {"--home", ""}}) {
        std::vector<std::string> args{"--activation-json", payload, "--tool", "hermes", "--tool", "hermes"};
        args.insert(args.end(), home_args.begin(), home_args.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 0);
        const std::string first_mode = home_args.empty() ? "created" : "updated";
        EXPECT_EQ(run.stdout_text, "{\"ok\": true, \"results\": [" + result_json("hermes", first_mode) +
                                       ", " + result_json("hermes", "updated") + "]}\n");
    }
    // Only the requested tool is written.
    EXPECT_FALSE(fs::exists(tool_dir(home_.path(), "claude_code")));
}

TEST_F(ToolConfigWriterCli, PayloadWithoutTokenIsAModuleErrorAndWritesNothing) {
    const std::string payload =
        write_payload("activation.json", R"({"api_keys": {"OPENAI_BASE_URL": "https://o"}})");
    // No --home is given here, so the default $HOME is home_, which the snapshot below checks is
    // still empty.
    const auto run = run_tool({"--activation-json", payload, "--tool", "openclaw"});
    // A payload that parses but has no token exits 2 and reports the error as JSON on stdout. Bad
    // input instead exits 1 with text on stderr.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.stdout_text, "{\"ok\": false, \"error\": \"activation payload missing api token\"}\n");
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_TRUE(snapshot(home_.path()).empty());
}

TEST_F(ToolConfigWriterCli, BadInputExits1AndWritesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no such file
    };
    // A directory under a .json name is a path that exists but cannot be read as a file.
    fs::create_directories(inputs_.path() / "a_directory.json");
    for (const Case& c : {
             Case{"missing.json", std::nullopt},
             Case{"a_directory.json", std::nullopt},
             Case{"not_utf8.json",
                  std::string("{\"api_keys\": {\"TAVRIN_API_KEY\": \"fk-tavrin-0123456789-FAKE\xff\"}}")},
             Case{"unterminated.json",
                  std::string(R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE)")},
             Case{"list.json", std::string("[]")},
             Case{"keys_text.json", std::string(R"({"api_keys": "fk-tavrin-0123456789-FAKE"})")},
             Case{"models_list.json",
                  std::string(
                      R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE"}, "models": ["m"]})")},
         }) {
        // Cases without content get a path that is never written, except a_directory.json, which
        // was created above.
        const std::string path =
            c.content ? write_payload(c.name, *c.content) : (inputs_.path() / c.name).string();
        const auto run = run_tool({"--activation-json", path, "--home", home_.str()});
        EXPECT_EQ(run.exit_code, 1) << c.name;
        EXPECT_EQ(run.stdout_text, "") << c.name;
        ASSERT_FALSE(run.stderr_text.empty()) << c.name;
        // If the first newline is the last character, stderr is exactly one line.
        EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1)
            << c.name << ": " << run.stderr_text;
        // Error messages must not quote the token from the bad input.
        EXPECT_TRUE(no_full_token(run.stderr_text)) << c.name;
        EXPECT_TRUE(snapshot(home_.path()).empty()) << c.name;
    }
}

TEST_F(ToolConfigWriterCli, UnwritableHomeExits1AndKeepsEarlierFiles) {
    const std::string payload = write_payload("activation.json", FULL_PAYLOAD);
    const std::string second = write_payload("second.json", SECOND_PAYLOAD);

    // A home below a regular file cannot be created at all.
    const fs::path blocker = home_.write_file("blocker", "keep me\n");
    // The home lies below a regular file, so its directories cannot be created, and the blocker's
    // content must survive.
    auto run = run_tool({"--activation-json", payload, "--home", (blocker / "home").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_FALSE(run.stderr_text.empty());
    EXPECT_TRUE(no_full_token(run.stderr_text));
    EXPECT_EQ(read_file(blocker), "keep me\n");

    // A write that fails half-way: hermes' profile.json cannot be replaced (a directory stands there).
    ASSERT_EQ(run_tool({"--activation-json", payload, "--home", home_.str()}).exit_code, 0);
    const fs::path hermes = tool_dir(home_.path(), "hermes");
    fs::remove(hermes / "profile.json");
    // A directory now stands at hermes/profile.json, so replacing that file fails.
    home_.write_file(".falvorn/tools/hermes/profile.json/keep", "x");
    const auto before = snapshot(home_.path() / ".falvorn");

    // SECOND_PAYLOAD differs from the first run's payload, so any file rewritten before the
    // failure shows changed content.
    run = run_tool({"--activation-json", second, "--home", home_.str()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1) << run.stderr_text;
    EXPECT_TRUE(no_full_token(run.stderr_text));

    const auto after = snapshot(home_.path() / ".falvorn");
    std::vector<std::string> names;
    for (const auto& [name, content] : after) {
        names.push_back(name);
    }
    std::vector<std::string> names_before;
    for (const auto& [name, content] : before) {
        names_before.push_back(name);
    }
    EXPECT_EQ(names, names_before);  // nothing lost, no temporary file left
    // Written before the failure: claude_code whole, hermes' env file. Not reached: the rest.
    EXPECT_NE(after.at("tools/claude_code/claude_code.env"), before.at("tools/claude_code/claude_code.env"));
    // Each tool writes its env file, then profile.json, then state.json, and the run stops at the
    // first failure. So hermes' env file changed, its state did not, and openclaw was never
    // reached.
    EXPECT_NE(after.at("tools/hermes/hermes.env"), before.at("tools/hermes/hermes.env"));
    EXPECT_TRUE(after.at("tools/hermes/state.json") == before.at("tools/hermes/state.json"));
    EXPECT_TRUE(after.at("tools/openclaw/openclaw.env") == before.at("tools/openclaw/openclaw.env"));
    EXPECT_TRUE(after.at("tools/openclaw/state.json") == before.at("tools/openclaw/state.json"));
}

TEST_F(ToolConfigWriterCli, UsageErrorsExit2OnStderrAndHelpExits0) {
    const std::string payload = write_payload("activation.json", FULL_PAYLOAD);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          {"--home", home_.str()},
          {"--activation-json", payload, "--tool", "codex"},
          {"--activation-json", payload, "--tool", "hermes", "--tool", "Hermes"},
          {"--activation-json", payload, "--tool"},
          {"--activation-json", payload, "--tool", "hermes", "openclaw"},
          {"--activation-json", payload, "--env"}}) {
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(run.stdout_text, "") << ::testing::PrintToString(args);
        EXPECT_FALSE(run.stderr_text.empty()) << ::testing::PrintToString(args);
    }
    // No usage error writes anything, not even for a valid id listed before the bad argument.
    EXPECT_TRUE(snapshot(home_.path()).empty());
    // Help goes to stdout with exit 0 and an empty stderr, unlike usage errors.
    for (const char* flag : {"-h", "--help"}) {
        const auto run = run_tool({flag});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.stderr_text, "");
        for (const char* text : {"Write Falvorn configs for non-Codex tools.", "--activation-json", "--home",
                                 "Tool id to write. Repeatable. Defaults to all supported tools."}) {
            EXPECT_NE(run.stdout_text.find(text), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace falvorn::test
