/*
 * Tests how tool profiles are built from an activation payload and how they are printed.
 * `profiles_from_activation` turns parsed JSON into four profiles keyed by tool id, each with an
 * env map, a model, a display name, command candidates and notes. `render_env_bundle`, `to_dict`,
 * `redact_env`, `is_secret_key` and `shell_escape` turn a profile into the shell form (full
 * tokens) or the map form (tokens shortened). The later tests run the built tool as a child
 * process through `run_captured` and check its exit code, standard output and standard error.
 * `full_payload` and `CODEX_PROFILE_TEXT` are the shared references for both the unit tests and
 * the process tests.
 */
#include "client/tool_profiles.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

using client::EnvMap;
using client::ToolProfile;
using client::ToolProfileError;
using platform::Json;

// Obviously fake tokens, so nothing real can ever be printed by a failing assertion.
constexpr const char* TOKEN = "fk-tavrin-0123456789-FAKE";
// Used where OPENAI_API_KEY is the only key given, so the test can see that this key became the
// token.
constexpr const char* OPENAI_TOKEN = "fk-openai-0123456789-FAKE";
// Differs from TOKEN, so a test can tell whether the Claude profile took ANTHROPIC_API_KEY or fell
// back to the gateway token.
constexpr const char* ANTHROPIC_TOKEN = "fk-anthro-0123456789-FAKE";

// Every key and model group is set, so each profile takes the first choice in each of its chains.
// The payload is parsed again on each call.
Json full_payload() {
    return platform::parse_json(R"({
        "api_keys": {
            "TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE",
            "OPENAI_API_KEY": "fk-openai-0123456789-FAKE",
            "OPENAI_BASE_URL": "https://gw.example/v1",
            "TAVRIN_CODEX_BASE_URL": "https://gw.example/codex/",
            "ANTHROPIC_API_KEY": "fk-anthro-0123456789-FAKE",
            "ANTHROPIC_BASE_URL": "https://gw.example/anthropic"
        },
        "models": {"default_text": "通用-text", "codex": "gw-codex", "claude": "gw-claude", "hermes": "gw-hermes"},
        "plan": {"name": "Pro"}
    })");
}

// Only the gateway token is set, so every other env entry and model takes its default, mostly the
// empty string.
Json token_only_payload() {
    return platform::parse_json(R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE"}})");
}

// ---------------------------------------------------------------------------------------------
// Deriving profiles

TEST(ToolProfiles, FullPayloadGivesFourProfilesInOrderWithTheirEnvs) {
    // The ids are collected while iterating, because the test checks the profiles' order as well
    // as their contents.
    const auto profiles = client::profiles_from_activation(full_payload());
    std::vector<std::string> ids;
    for (const auto& profile : profiles) {
        ids.push_back(profile.tool_id);
    }
    EXPECT_THAT(ids, ::testing::ElementsAre("codex", "claude_code", "hermes", "openclaw"));

    const EnvMap codex_env{{"TAVRIN_API_KEY", TOKEN},
                           {"OPENAI_API_KEY", TOKEN},
                           {"TAVRIN_CODEX_BASE_URL", "https://gw.example/codex/"},
                           {"OPENAI_BASE_URL", "https://gw.example/codex/"},
                           {"OPENAI_MODEL", "gw-codex"}};
    // ANTHROPIC_API_KEY is present, so Claude takes it instead of the gateway token.
    const EnvMap claude_env{{"ANTHROPIC_AUTH_TOKEN", ANTHROPIC_TOKEN},
                            {"ANTHROPIC_BASE_URL", "https://gw.example/anthropic"},
                            {"ANTHROPIC_MODEL", "gw-claude"}};
    // Hermes takes the plain OPENAI_BASE_URL, not the codex base, and its own entry from the
    // models group.
    const EnvMap hermes_env{{"OPENAI_API_KEY", TOKEN},
                            {"OPENAI_BASE_URL", "https://gw.example/v1"},
                            {"OPENAI_MODEL", "gw-hermes"}};
    // OpenClaw's own features read OPENAI_* for their vendor: its profile carries the client's names.
    const EnvMap openclaw_env{{"FALVORN_API_KEY", TOKEN},
                              {"FALVORN_BASE_URL", "https://gw.example/v1"},
                              {"FALVORN_MODEL", "通用-text"}};
    // Token-holding maps are compared without printing them.
    EXPECT_TRUE(profiles.at("codex").env == codex_env);
    EXPECT_TRUE(profiles.at("claude_code").env == claude_env);
    EXPECT_TRUE(profiles.at("hermes").env == hermes_env);
    EXPECT_TRUE(profiles.at("openclaw").env == openclaw_env);

    EXPECT_EQ(profiles.at("codex").model, "gw-codex");
    EXPECT_EQ(profiles.at("claude_code").model, "gw-claude");
    EXPECT_EQ(profiles.at("hermes").model, "gw-hermes");
    // The payload has no openclaw entry in models, so OpenClaw takes default_text, which is
    // non-ASCII and must survive unchanged.
    EXPECT_EQ(profiles.at("openclaw").model, "通用-text");
    EXPECT_EQ(profiles.at("claude_code").display_name, "Claude Code");
    // `command_candidates` is a list. For claude_code it holds the single command "claude", which
    // differs from the tool id.
    EXPECT_THAT(profiles.at("claude_code").command_candidates, ::testing::ElementsAre("claude"));
    EXPECT_THAT(
        profiles.at("openclaw").notes,
        ::testing::ElementsAre(
            "OpenAI-compatible candidate; write adapter must not overwrite foreign config by default"));
}

// One step of a lookup chain: a payload, the profile to read, and which value of that profile to
// compare.
struct ChainCase {
    const char* name;
    const char* payload;
    const char* tool_id;
    const char* env_key;  // nullptr: check the profile's model
    const char* expected;
};

// Case names only: the payloads may hold tokens.
void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture holds no state. Each instance gets one ChainCase from the instantiation below.
class ToolProfileChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ToolProfileChains, TakeTheFirstFieldThatIsNotMissing) {
    const ChainCase& c = GetParam();
    // Each case parses its own payload. `at` throws ToolProfileError for an unknown id (see
    // UnknownToolIdIsAModuleError), which would fail the case.
    const auto profiles = client::profiles_from_activation(platform::parse_json(c.payload));
    const ToolProfile& profile = profiles.at(c.tool_id);
    // A null env_key reads the profile's model, not an env entry.
    const std::string actual = c.env_key != nullptr ? profile.env.at(c.env_key) : profile.model;
    EXPECT_TRUE(actual == c.expected) << c.name;  // may hold a token
}

// Example trace: in zero_false_and_empty_groups_are_missing, TAVRIN_API_KEY 0 and
// ANTHROPIC_API_KEY false both count as missing, so the Claude token falls through to
// OPENAI_API_KEY "O". In the models group, though, 4 is kept and becomes the text "4". The name
// generator uses only the case name, so payloads never appear in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolProfileChains,
    ::testing::Values(
        ChainCase{"openai_key_alone_is_the_token",
                  R"({"api_keys": {"OPENAI_API_KEY": "fk-openai-0123456789-FAKE"}})", "hermes",
                  "OPENAI_API_KEY", OPENAI_TOKEN},
        ChainCase{"tavrin_key_wins", R"({"api_keys": {"TAVRIN_API_KEY": "T", "OPENAI_API_KEY": "O"}})",
                  "codex", "OPENAI_API_KEY", "T"},
        ChainCase{"empty_tavrin_key_falls_through",
                  R"({"api_keys": {"TAVRIN_API_KEY": "", "OPENAI_API_KEY": "O"}})", "codex", "TAVRIN_API_KEY",
                  "O"},
        ChainCase{"null_tavrin_key_falls_through",
                  R"({"api_keys": {"TAVRIN_API_KEY": null, "OPENAI_API_KEY": "O"}})", "openclaw",
                  "FALVORN_API_KEY", "O"},
        ChainCase{"zero_false_and_empty_groups_are_missing",
                  R"({"api_keys": {"TAVRIN_API_KEY": 0, "OPENAI_API_KEY": "O", "ANTHROPIC_API_KEY": false}})",
                  "claude_code", "ANTHROPIC_AUTH_TOKEN", "O"},
        ChainCase{"anthropic_token_defaults_to_gateway_token", R"({"api_keys": {"TAVRIN_API_KEY": "T"}})",
                  "claude_code", "ANTHROPIC_AUTH_TOKEN", "T"},
        ChainCase{
            "codex_base_url_preferred_for_openai_base",
            R"({"api_keys": {"TAVRIN_API_KEY": "T", "OPENAI_BASE_URL": "https://o", "TAVRIN_CODEX_BASE_URL": "https://c/"}})",
            "codex", "OPENAI_BASE_URL", "https://c/"},
        ChainCase{"openai_base_when_no_codex_base",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T", "OPENAI_BASE_URL": "https://o"}})", "codex",
                  "OPENAI_BASE_URL", "https://o"},
        ChainCase{"codex_base_keeps_trailing_slash",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T", "TAVRIN_CODEX_BASE_URL": "https://c//"}})", "codex",
                  "TAVRIN_CODEX_BASE_URL", "https://c//"},
        ChainCase{"hermes_uses_default_text_before_codex",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"default_text": "d", "codex": "c"}})",
                  "hermes", nullptr, "d"},
        ChainCase{"codex_uses_its_own_model",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"default_text": "d", "codex": "c"}})",
                  "codex", "OPENAI_MODEL", "c"},
        ChainCase{"default_model_falls_back_to_codex",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"codex": "c"}})", "openclaw", nullptr,
                  "c"},
        ChainCase{
            "claude_model_falls_back_to_claude_code",
            R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"claude_code": "cc", "default_text": "d"}})",
            "claude_code", "ANTHROPIC_MODEL", "cc"},
        ChainCase{"claude_model_has_no_default",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"default_text": "d"}})", "claude_code",
                  nullptr, ""},
        ChainCase{"number_is_taken_as_text",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": {"hermes": 4}})", "hermes", nullptr,
                  "4"},
        ChainCase{"empty_groups_count_as_empty_objects",
                  R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": ""})", "hermes", "OPENAI_BASE_URL", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only TAVRIN_API_KEY and OPENAI_API_KEY can supply the token. The last payload shows that
// ANTHROPIC_API_KEY alone is not enough. A null api_keys is treated like an empty group.
TEST(ToolProfiles, PayloadWithoutTokenRaisesToolProfileError) {
    for (const char* payload :
         {R"({})", R"({"api_keys": {}})", R"({"api_keys": null, "models": {"codex": "c"}})",
          R"({"api_keys": {"TAVRIN_API_KEY": "", "OPENAI_API_KEY": null, "ANTHROPIC_API_KEY": "A"}})"}) {
        try {
            client::profiles_from_activation(platform::parse_json(payload));
            // This line is reached only when nothing was thrown. Any exception other than
            // ToolProfileError escapes and fails the test.
            ADD_FAILURE() << "no error for " << payload;
        } catch (const ToolProfileError& error) {
            EXPECT_STREQ(error.what(), "activation payload missing api token") << payload;
        }
    }
}

// A wrong shape (a non-object top level, api_keys as text or a list, models as a number) must give
// std::invalid_argument, not the module error. The message must not echo the token. An
// empty-string models group is accepted (see empty_groups_count_as_empty_objects), but the number
// 3 is not.
TEST(ToolProfiles, PayloadOfTheWrongShapeIsNotAToolProfileError) {
    for (const char* payload :
         {R"([1, 2])", R"("text")", R"({"api_keys": "fk-tavrin-0123456789-FAKE"})", R"({"api_keys": ["x"]})",
          R"({"api_keys": {"TAVRIN_API_KEY": "T"}, "models": 3})"}) {
        try {
            client::profiles_from_activation(platform::parse_json(payload));
            ADD_FAILURE() << "no error for " << payload;
        } catch (const ToolProfileError&) {
            ADD_FAILURE() << "module error for " << payload;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).find("fk-tavrin"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Env bundle and map form

ToolProfile hermes_with(EnvMap env) {
    // Builds a profile by hand with only tool_id and env set, to reach env contents that
    // derivation never produces.
    ToolProfile profile;
    profile.tool_id = "hermes";
    profile.env = std::move(env);
    return profile;
}

// A bundle is a "# FALVORN_TOOL=" header, then one export line per non-empty value, sorted by key.
// For example, the sparse claude_code profile keeps only ANTHROPIC_AUTH_TOKEN, because its base
// URL and model are empty.
TEST(ToolProfiles, EnvBundlesListNonEmptyValuesInKeyOrder) {
    const auto full = client::profiles_from_activation(full_payload());
    EXPECT_TRUE(client::render_env_bundle(full.at("codex")) ==
                "# FALVORN_TOOL=codex\n"
                "export OPENAI_API_KEY=\"fk-tavrin-0123456789-FAKE\"\n"
                "export OPENAI_BASE_URL=\"https://gw.example/codex/\"\n"
                "export OPENAI_MODEL=\"gw-codex\"\n"
                "export TAVRIN_API_KEY=\"fk-tavrin-0123456789-FAKE\"\n"
                "export TAVRIN_CODEX_BASE_URL=\"https://gw.example/codex/\"\n");
    EXPECT_TRUE(client::render_env_bundle(full.at("claude_code")) ==
                "# FALVORN_TOOL=claude_code\n"
                "export ANTHROPIC_AUTH_TOKEN=\"fk-anthro-0123456789-FAKE\"\n"
                "export ANTHROPIC_BASE_URL=\"https://gw.example/anthropic\"\n"
                "export ANTHROPIC_MODEL=\"gw-claude\"\n");

    const auto sparse = client::profiles_from_activation(token_only_payload());
    EXPECT_TRUE(client::render_env_bundle(sparse.at("claude_code")) ==
                "# FALVORN_TOOL=claude_code\nexport ANTHROPIC_AUTH_TOKEN=\"fk-tavrin-0123456789-FAKE\"\n");
    EXPECT_TRUE(client::render_env_bundle(sparse.at("openclaw")) ==
                "# FALVORN_TOOL=openclaw\nexport FALVORN_API_KEY=\"fk-tavrin-0123456789-FAKE\"\n");

    // When every value is empty, only the header line is left.
    const ToolProfile empty = hermes_with({{"OPENAI_API_KEY", ""}, {"OPENAI_MODEL", ""}});
    EXPECT_EQ(client::render_env_bundle(empty), "# FALVORN_TOOL=hermes\n");

    const ToolProfile awkward = hermes_with({{"OPENAI_MODEL", "a\"b$c`d\\e 'f' #g\t模型"}});
    EXPECT_EQ(client::render_env_bundle(awkward),
              "# FALVORN_TOOL=hermes\nexport OPENAI_MODEL=\"a\\\"b\\$c\\`d\\\\e 'f' #g\t模型\"\n");
}

// Exact text of one profile as the tool prints it; also the reference for the command-line tests.
const std::string CODEX_PROFILE_TEXT = R"({
  "tool_id": "codex",
  "display_name": "Codex CLI",
  "command_candidates": [
    "codex"
  ],
  "env": {
    "OPENAI_API_KEY": "fk-tavrin-01...",
    "OPENAI_BASE_URL": "https://gw.example/codex/",
    "OPENAI_MODEL": "gw-codex",
    "TAVRIN_API_KEY": "fk-tavrin-01...",
    "TAVRIN_CODEX_BASE_URL": "https://gw.example/codex/"
  },
  "model": "gw-codex",
  "notes": [
    "Implemented by codex_config_writer and codex_launcher"
  ]
}
)";

// The map form lists keys in a fixed order (tool_id, display_name, command_candidates, env, model,
// notes). A secret keeps its first 12 characters plus "...", so "fk-tavrin-0123456789-FAKE"
// becomes "fk-tavrin-01...".
TEST(ToolProfiles, MapFormIsRedactedWithKeysInOrder) {
    const auto profiles = client::profiles_from_activation(full_payload());
    EXPECT_EQ(platform::to_file_text(profiles.at("codex").to_dict()), CODEX_PROFILE_TEXT);

    const auto sparse = client::profiles_from_activation(token_only_payload());
    // Unlike the bundle, the map form keeps empty env values. The compact text is one line, with
    // ", " and ": " as separators.
    EXPECT_EQ(
        platform::to_compact_text(sparse.at("hermes").to_dict()),
        R"({"tool_id": "hermes", "display_name": "Hermes", "command_candidates": ["hermes"], )"
        R"("env": {"OPENAI_API_KEY": "fk-tavrin-01...", "OPENAI_BASE_URL": "", "OPENAI_MODEL": ""}, )"
        R"("model": "", "notes": ["OpenAI-compatible candidate; config file path still requires product-specific probe"]})");
    // The whole set's map form is searched for both full tokens, to check that redaction also
    // holds at the top level.
    const std::string all = platform::to_file_text(profiles.to_dict());
    EXPECT_EQ(all.find(TOKEN), std::string::npos);
    EXPECT_EQ(all.find(ANTHROPIC_TOKEN), std::string::npos);
}

// Lookup is exact and case-sensitive. "claude" is a command candidate, not an id, and the empty id
// is refused the same way.
TEST(ToolProfiles, UnknownToolIdIsAModuleError) {
    const auto profiles = client::profiles_from_activation(full_payload());
    for (const char* id : {"codex_desktop", "Codex", "", "claude"}) {
        EXPECT_FALSE(profiles.contains(id));
        try {
            profiles.at(id);
            ADD_FAILURE() << id;
        } catch (const ToolProfileError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("unknown tool: ") + id);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Redaction and escaping

TEST(ToolProfiles, ProfileRedactionRuleCountsSecretKeys) {
    // The cases show the rule: a key is secret if it ends in _API_KEY or _TOKEN with something
    // before it, or if it is "authorization" in any case. The bare suffixes, X_AUTHORIZATION,
    // TOKEN_URL and the empty key are not secret.
    struct Case {
        const char* key;
        bool secret;
    };
    for (const Case& c :
         {Case{"OPENAI_API_KEY", true}, Case{"openai_api_key", true}, Case{"Github_Token", true},
          Case{"MY_TOKEN", true}, Case{"authorization", true}, Case{"AUTHORIZATION", true},
          Case{"TOKEN", false}, Case{"API_KEY", false}, Case{"OPENAI_BASE_URL", false},
          Case{"X_AUTHORIZATION", false}, Case{"TOKEN_URL", false}, Case{"", false}}) {
        EXPECT_EQ(client::is_secret_key(c.key), c.secret) << c.key;
    }
}

// A secret keeps 12 characters counted as characters, not bytes: the 14-character WIDE_TOKEN keeps
// 12 of them. EXACT_TOKEN (exactly 12) and "abcde" (shorter) still gain "...", while an empty
// secret stays empty. The result is sorted bytewise, so hub_token comes last.
TEST(ToolProfiles, RedactEnvSortsKeysAndShortensSecrets) {
    const EnvMap env{{"TAVRIN_API_KEY", "fk-tavrin-0123456789-FAKE"},
                     {"OPENAI_API_KEY", ""},
                     {"hub_token", "abcde"},
                     {"EXACT_TOKEN", "123456789012"},
                     {"WIDE_TOKEN", "令牌令牌令牌令牌令牌令牌令牌"},
                     {"OPENAI_BASE_URL", "https://gw.example/v1"},
                     {"AUTHORIZATION", "Bearer fk-0123456789"}};
    const EnvMap expected{{"AUTHORIZATION", "Bearer fk-01..."},
                          {"EXACT_TOKEN", "123456789012..."},
                          {"OPENAI_API_KEY", ""},
                          {"OPENAI_BASE_URL", "https://gw.example/v1"},
                          {"TAVRIN_API_KEY", "fk-tavrin-01..."},
                          {"WIDE_TOKEN", "令牌令牌令牌令牌令牌令牌..."},
                          {"hub_token", "abcde..."}};
    EXPECT_EQ(client::redact_env(env), expected);
}

// Only the four characters that expand inside double quotes are escaped. A newline is kept as is.
TEST(ToolProfiles, ShellEscapeGuardsOnlyWhatADoubleQuotedShellStringExpands) {
    struct Case {
        const char* value;
        const char* escaped;
    };
    for (const Case& c : {Case{"", ""}, Case{"plain value", "plain value"}, Case{R"(a\b)", R"(a\\b)"},
                          Case{R"(say "hi")", R"(say \"hi\")"}, Case{"$HOME", "\\$HOME"},
                          Case{"`id`", "\\`id\\`"}, Case{"it's #1\t模型\n", "it's #1\t模型\n"}}) {
        EXPECT_EQ(client::shell_escape(c.value), c.escaped) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// The command-line tool, run as a process

platform::CapturedRun run_tool(const std::vector<std::string>& args) {
    // Puts the built tool's path in front of the arguments. The child is given at most 30 seconds.
    std::vector<std::string> argv{TOOL_PROFILES_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_captured(argv, std::chrono::seconds(30));
}

// Each test gets its own TempHome. Payload files are written into it, and `write_payload` returns
// the path as text.
class ToolProfilesCli : public ::testing::Test {
protected:
    std::string write_payload(const std::string& name, const std::string& text) {
        return home_.write_file(name, text).string();
    }
    std::string full_payload_path() {
        // The file holds full_payload as to_file_text writes it, so the process sees the same data
        // as the unit tests.
        return write_payload("activation.json", platform::to_file_text(full_payload()));
    }

    TempHome home_;
};

TEST_F(ToolProfilesCli, SingleProfileIsPrintedAsIndentedJson) {
    // The tool's output for one profile is exactly the map form from
    // MapFormIsRedactedWithKeysInOrder.
    const auto run = run_tool({"--activation-json", full_payload_path(), "--tool", "codex"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, CODEX_PROFILE_TEXT);
    EXPECT_EQ(run.stderr_text, "");
}

TEST_F(ToolProfilesCli, EnvBundleIsTheOnlyOutputWithTheFullToken) {
    // The tool prints the bundle and then one extra blank line. The token is printed in full here
    // only.
    const auto run = run_tool({"--activation-json", full_payload_path(), "--tool", "hermes", "--env"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.stdout_text ==
                "# FALVORN_TOOL=hermes\n"
                "export OPENAI_API_KEY=\"fk-tavrin-0123456789-FAKE\"\n"
                "export OPENAI_BASE_URL=\"https://gw.example/v1\"\n"
                "export OPENAI_MODEL=\"gw-hermes\"\n"
                "\n");
}

// Without --tool, --env has no effect: both runs must print the same text, an object keyed by tool
// id in profile order.
TEST_F(ToolProfilesCli, WithoutToolAllProfilesArePrintedEvenWithEnv) {
    const std::string path = full_payload_path();
    const auto plain = run_tool({"--activation-json", path});
    const auto with_env = run_tool({"--env", "--activation-json", path});
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(with_env.exit_code, 0);
    EXPECT_EQ(plain.stdout_text, with_env.stdout_text);

    const Json printed = platform::parse_json(plain.stdout_text);
    std::vector<std::string> keys;
    for (const auto& item : printed.items()) {
        keys.push_back(item.key());
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("codex", "claude_code", "hermes", "openclaw"));
    EXPECT_EQ(platform::to_file_text(printed["codex"]), CODEX_PROFILE_TEXT);
    EXPECT_EQ(printed["claude_code"]["env"]["ANTHROPIC_AUTH_TOKEN"], "fk-anthro-01...");
    EXPECT_EQ(printed["openclaw"]["model"], "通用-text");  // non-ASCII written as is
    EXPECT_NE(plain.stdout_text.find("通用-text"), std::string::npos);
    // The search uses the tokens' shared tail, so any unredacted token would be found.
    EXPECT_EQ(plain.stdout_text.find("0123456789-FAKE"), std::string::npos);
}

// Module errors (an unknown or miscased tool id, a missing token) go to standard output as one
// compact JSON line with ok false, and the tool exits 2. Adding --env does not change this, and
// standard error stays empty.
TEST_F(ToolProfilesCli, ModuleErrorsPrintOneCompactLineAndExit2) {
    struct Case {
        std::vector<std::string> extra;
        const char* payload;
        const char* stdout_text;
    };
    const Json full = full_payload();
    for (const Case& c :
         {Case{{"--tool", "codex_desktop"},
               nullptr,
               "{\"ok\": false, \"error\": \"unknown tool: codex_desktop\"}\n"},
          Case{{"--tool", "Hermes", "--env"},
               nullptr,
               "{\"ok\": false, \"error\": \"unknown tool: Hermes\"}\n"},
          Case{{"--tool", "工具"}, nullptr, "{\"ok\": false, \"error\": \"unknown tool: 工具\"}\n"},
          Case{{},
               R"({"api_keys": {"OPENAI_BASE_URL": "https://o"}})",
               "{\"ok\": false, \"error\": \"activation payload missing api token\"}\n"},
          Case{{"--tool", "codex", "--env"},
               "{}",
               "{\"ok\": false, \"error\": \"activation payload missing api token\"}\n"}}) {
        // A null payload means the full payload. The same file name is overwritten for each case.
        const std::string path =
            write_payload("payload.json", c.payload != nullptr ? c.payload : platform::to_file_text(full));
        std::vector<std::string> args{"--activation-json", path};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 2) << c.stdout_text;
        EXPECT_EQ(run.stdout_text, c.stdout_text);
        EXPECT_EQ(run.stderr_text, "");
    }
}

// Every unreadable or wrongly shaped input exits 1 and prints nothing on standard output. It
// writes one line to standard error, which never contains even the start of the token.
TEST_F(ToolProfilesCli, BadInputExits1WithOneLineDiagnosticAndNoOutput) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no such file
    };
    // Makes a path that exists but is a directory. Cases with no content are not written, so the
    // path is read as it is.
    std::filesystem::create_directories(home_.path() / "a_directory.json");
    for (const Case& c : {
             Case{"missing.json", std::nullopt},
             Case{"a_directory.json", std::nullopt},
             Case{"latin1.json",
                  std::string("{\"api_keys\": {\"TAVRIN_API_KEY\": \"fk-tavrin-0123456789-FAKE\xe9\"}}")},
             Case{"unterminated.json",
                  std::string(R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE)")},
             Case{"bad_escape.json",
                  std::string(R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE\q"}})")},
             Case{"empty.json", std::string("")},
             Case{"list.json", std::string(R"(["fk-tavrin-0123456789-FAKE"])")},
             Case{"null.json", std::string("null")},
             Case{"keys_text.json", std::string(R"({"api_keys": "fk-tavrin-0123456789-FAKE"})")},
             Case{"keys_list.json", std::string(R"({"api_keys": ["fk-tavrin-0123456789-FAKE"]})")},
             Case{"models_number.json",
                  std::string(
                      R"({"api_keys": {"TAVRIN_API_KEY": "fk-tavrin-0123456789-FAKE"}, "models": 7})")},
         }) {
        const std::string path =
            c.content ? write_payload(c.name, *c.content) : (home_.path() / c.name).string();
        // Each input is run plain and with --tool codex --env, so a bad input is reported the same
        // way whatever output was asked for.
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"--tool", "codex", "--env"}}) {
            std::vector<std::string> args{"--activation-json", path};
            args.insert(args.end(), extra.begin(), extra.end());
            const auto run = run_tool(args);
            EXPECT_EQ(run.exit_code, 1) << c.name;
            EXPECT_EQ(run.stdout_text, "") << c.name;
            ASSERT_FALSE(run.stderr_text.empty()) << c.name;
            // The only newline is the final character, so the diagnostic is exactly one line.
            EXPECT_EQ(run.stderr_text.find('\n'), run.stderr_text.size() - 1)
                << c.name << ": " << run.stderr_text;
            // Even the 11-character start that redaction would keep must not appear in a
            // diagnostic.
            EXPECT_EQ(run.stderr_text.find("fk-tavrin-0"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ToolProfilesCli, ActivationPathIsTakenAsWritten) {
    write_payload("activation.json", platform::to_file_text(full_payload()));
    // "~" is not expanded: HOME holds the file, but the literal path does not exist.
    const auto tilde = run_tool({"--activation-json", "~/activation.json", "--tool", "codex"});
    EXPECT_EQ(tilde.exit_code, 1);
    EXPECT_EQ(tilde.stdout_text, "");

    // A relative path is relative to the working directory (the child inherits ours).
    const auto previous = std::filesystem::current_path();
    // Changes this process's working directory. It is restored right after the run and before the
    // checks.
    std::filesystem::current_path(home_.path());
    const auto relative = run_tool({"--activation-json", "activation.json", "--tool", "codex"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative.exit_code, 0);
    EXPECT_EQ(relative.stdout_text, CODEX_PROFILE_TEXT);
}

// $2 is unquoted, so an empty extra expands to no argument at all. `exec` replaces the shell, so
// the exit code is the tool's own.
TEST_F(ToolProfilesCli, OutputThatCannotBeWrittenIsNotSuccess) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string path = full_payload_path();
    for (const char* extra : {"", "--env"}) {
        const auto run = platform::run_captured(
            {"/bin/sh", "-c", "exec \"$0\" --activation-json \"$1\" --tool codex $2 >/dev/full",
             TOOL_PROFILES_BIN, path, extra},
            std::chrono::seconds(30));
        EXPECT_EQ(run.exit_code, 1) << extra;
        EXPECT_NE(run.stderr_text.find("cannot write to standard output"), std::string::npos) << extra;
    }
}

// Refused usages: no arguments, a missing --activation-json, the unknown --home, a stray
// positional argument, a flag without its value, and an unknown flag. Help goes to standard output
// with exit 0.
TEST_F(ToolProfilesCli, UsageErrorsExit2OnStderrAndHelpExits0) {
    const std::string path = full_payload_path();
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--tool", "codex"},
                                                 {"--activation-json", path, "--home", "/tmp"},
                                                 {"--activation-json", path, "extra"},
                                                 {"--activation-json"},
                                                 {"--activation-json", path, "--unknown"}}) {
        const auto run = run_tool(args);
        EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(run.stdout_text, "") << ::testing::PrintToString(args);
        EXPECT_FALSE(run.stderr_text.empty()) << ::testing::PrintToString(args);
    }
    for (const char* flag : {"-h", "--help"}) {
        const auto run = run_tool({flag});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.stderr_text, "");
        for (const char* text : {"Render Falvorn tool profiles from activation JSON.", "--activation-json",
                                 "Path to activation response JSON.", "Optional tool id to render.",
                                 "Render env bundle instead of JSON profile."}) {
            EXPECT_NE(run.stdout_text.find(text), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace falvorn::test
