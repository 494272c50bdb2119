// Odd activation payloads through every reader of the payload: the sign-in, the Codex writer's
// derivation, the tool profiles, the assistant's model and the agents' gateway addresses. Each reader
// has its own rules for a missing field, a value that is not a text and a group of the wrong type; the
// table pins them all, so that reading the payload once into a record blurs none of them.
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "client/codex_config_writer.h"
#include "client/tool_profiles.h"
#include "desktop_client/agent_probe.h"
#include "desktop_client/assistant.h"
#include "desktop_client/gateway.h"
#include "platform/json_text.h"

namespace falvorn::desktop_client {
namespace {

using platform::Json;

// What a reader gave, or the type and message of what it threw.
std::string outcome(const std::function<std::string()>& read) {
    // Catch clauses are tried top to bottom, so each named error type gets its own label before
    // the std::invalid_argument and std::exception clauses can take it; the expected texts in
    // CASES depend on these labels.
    try {
        // A result is returned bare, with no label, so it compares directly with the plain texts
        // in CASES.
        return read();
    } catch (const client::CodexConfigError& error) {
        return std::string("CodexConfigError: ") + error.what();
    } catch (const client::ToolProfileError& error) {
        return std::string("ToolProfileError: ") + error.what();
    } catch (const DesktopClientError& error) {
        return std::string("DesktopClientError: ") + error.what();
    } catch (const GatewayProtocolError& error) {
        return std::string("GatewayProtocolError: ") + error.what();
    } catch (const std::invalid_argument& error) {
        // A group of the wrong type, such as models given as a number, ends up here for the Codex
        // writer and the profiles, as the CASES table shows.
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::exception& error) {
        // Any other std::exception keeps its message under a generic label, so an unexpected type
        // shows up as a mismatch instead of stopping the loop over cases; a throw not derived from
        // std::exception is not caught here.
        return std::string("other: ") + error.what();
    }
}

// One text per reader, holding either its flattened result or outcome()'s label and message, so a
// mismatch names the reader that changed.
struct Readings {
    std::string sign_in;
    std::string codex;
    std::string profiles;
    std::string assistant_model;
    std::string addresses;
};

// Empty fields still keep their separator: in the base case the missing plan and device status
// leave the two trailing bars of "tok-0123456789abc|tok-01234567||".
std::string sign_in_text(const ActivationState& state) {
    return state.token + "|" + state.token_prefix + "|" + state.plan_name + "|" + state.device_status;
}

std::string codex_text(const client::CodexActivationConfig& config) {
    return config.token + "|" + config.codex_base_url + "|" + config.model + "|" + config.plan_name + "|" +
           config.device_id;
}

// The facts of the profiles that come from the payload: the token, the addresses and each model.
std::string profiles_text(const client::ToolProfileMap& profiles) {
    // A key missing from a tool's env reads as "-", which keeps it apart from a key that is
    // present with an empty value; the base case shows empty slots, not dashes.
    const auto env = [&](std::string_view tool_id, const std::string& key) {
        const client::EnvMap& values = profiles.at(tool_id).env;
        const auto found = values.find(key);
        return found == values.end() ? std::string("-") : found->second;
    };
    // Six env slots come first, then the models of codex, claude_code, hermes and openclaw joined
    // by commas; in the base case this gives "cx,,cx,cx", with only claude_code left without a
    // model.
    return env("codex", "TAVRIN_API_KEY") + "|" + env("codex", "TAVRIN_CODEX_BASE_URL") + "|" +
           env("codex", "OPENAI_BASE_URL") + "|" + env("claude_code", "ANTHROPIC_AUTH_TOKEN") + "|" +
           env("claude_code", "ANTHROPIC_BASE_URL") + "|" + env("hermes", "OPENAI_BASE_URL") + "|" +
           profiles.at("codex").model + "," + profiles.at("claude_code").model + "," +
           profiles.at("hermes").model + "," + profiles.at("openclaw").model;
}

std::string addresses_text(const GatewayAddresses& addresses) {
    std::string text;
    for (const auto& [tool_id, address] : addresses.by_tool) {
        // Only the first pair has no space before it.
        text += (text.empty() ? "" : " ") + tool_id + "=" + address;
    }
    return text;
}

// The derivations from the record; the Json-taking forms of the configuration writers must agree.
Readings read_record(const client::ActivationRecord& record, const std::string& sign_in) {
    // Each derivation is wrapped on its own, so one reader throwing does not hide what the others
    // give. The designated initializers must follow the field order of Readings.
    return Readings{
        .sign_in = sign_in,
        .codex = outcome([&] { return codex_text(client::activation_config_from_payload(record)); }),
        .profiles = outcome([&] { return profiles_text(client::profiles_from_activation(record)); }),
        .assistant_model = outcome([&] { return assistant_model(record); }),
        .addresses = outcome([&] { return addresses_text(gateway_addresses(record)); }),
    };
}

// EXPECT rather than ASSERT, so all five readers are compared and every mismatch in a case is
// reported.
void expect_same(const Readings& got, const Readings& expected) {
    EXPECT_EQ(got.sign_in, expected.sign_in);
    EXPECT_EQ(got.codex, expected.codex);
    EXPECT_EQ(got.profiles, expected.profiles);
    EXPECT_EQ(got.assistant_model, expected.assistant_model);
    EXPECT_EQ(got.addresses, expected.addresses);
}

// Runs the sign-in first and keeps its state if it succeeds. It then reads a record built from the
// payload, checks that the Json-taking writers give the same texts (errors included), and, when
// sign-in succeeded, checks that the state's own record reads the same way.
Readings read_all(const Json& payload) {
    // Stays empty when _activation_state throws, which skips the record check below.
    std::optional<ActivationState> state;
    const std::string sign_in = outcome([&] {
        state = detail::_activation_state(payload);
        return sign_in_text(*state);
    });
    // The record is built outside outcome(), so it has to accept every payload in both tests,
    // non-objects included; its problems show up only through the readers that use it.
    const Readings readings = read_record(client::ActivationRecord(payload), sign_in);
    // The Json-taking form has to agree with the record form even on failures, down to the error
    // type and message.
    EXPECT_EQ(outcome([&] { return codex_text(client::activation_config_from_payload(payload)); }),
              readings.codex);
    EXPECT_EQ(outcome([&] { return profiles_text(client::profiles_from_activation(payload)); }),
              readings.profiles);
    if (state) {
        // The signed-in state carries the record its payload reads as.
        EXPECT_EQ(state->payload, payload);
        // The sign-in text is passed through unchanged, so this compares only the four derivations
        // from the stored record.
        expect_same(read_record(state->record, sign_in), readings);
    }
    return readings;
}

// The name feeds SCOPED_TRACE, the payload is a patch laid over BASE, and expected holds one text
// per reader.
struct Case {
    const char* name;
    const char* payload;
    Readings expected;
};

// Shared expected messages for cases where a reader finds a required field missing rather than
// mistyped.
const char* const NO_CODEX_MODEL =
    "CodexConfigError: activation payload missing required fields: models.codex";
const char* const NO_TOKEN = "DesktopClientError: activation response did not include a user token";
const char* const NO_PROFILE_TOKEN = "ToolProfileError: activation payload missing api token";

// Every case's payload is this one with the case's members laid over it.
const char* const BASE =
    R"({"api_keys": {"TAVRIN_API_KEY": "tok-0123456789abc", "TAVRIN_CODEX_BASE_URL": "https://g/codex"},
                              "models": {"codex": "cx"}})";

// A member of `patch` replaces the base's, except that a group's members go into the base's group one
// by one (a null stays a null, unlike a JSON merge patch).
Json on_base(const Json& patch) {
    // BASE is parsed again on every call, so no case's patch carries over into the next.
    Json payload = platform::parse_json(BASE);
    for (const auto& [key, value] : patch.items()) {
        // The groups are merged only when both sides are objects: {"models": {"default_text":
        // "dt"}} keeps the base's codex "cx", while {"models": 5} replaces the whole group. A null
        // field such as TAVRIN_API_KEY is stored as null instead of removing the key, so the
        // readers see a null member.
        if (value.is_object() && payload.contains(key) && payload[key].is_object()) {
            for (const auto& [field, field_value] : value.items()) {
                payload[key][field] = field_value;
            }
        } else {
            // Everything else replaces the base value outright; an empty patch "{}" leaves BASE as
            // it is, which is the "base" case.
            payload[key] = value;
        }
    }
    return payload;
}

// Each expected entry lists sign-in, Codex writer, profiles, assistant model and addresses, in the
// field order of Readings. The rows show where the readers differ. Sign-in rejects a non-text
// field with GatewayProtocolError, while the writers render it as text (42, true, [1, "a"]). A
// number for models is a wrong type, but false or "" counts as missing. A plan of null passes
// sign-in, while false or a number does not. The Codex writer trims trailing "/" and the profiles
// keep it.
const Case CASES[] = {
    {"full",
     R"({"api_keys": {"TAVRIN_API_KEY": "tok-0123456789abc", "OPENAI_API_KEY": "oai", "TAVRIN_CODEX_BASE_URL": "https://g/codex/",
                      "OPENAI_BASE_URL": "https://g/v1", "ANTHROPIC_API_KEY": "ant", "ANTHROPIC_BASE_URL": "https://g/anthropic"},
         "models": {"default_text": "dt", "codex": "cx", "claude": "cl", "claude_code": "cc", "hermes": "he", "openclaw": "oc"},
         "plan": {"name": "专业版"}, "device": {"id": "dev-1", "status": "active"}, "other": [1, 2]})",
     {"tok-0123456789abc|tok-01234567|专业版|active", "tok-0123456789abc|https://g/codex|cx|专业版|dev-1",
      "tok-0123456789abc|https://g/codex/|https://g/codex/|ant|https://g/anthropic|https://g/v1|cx,cl,he,oc",
      "dt",
      "claude_code=https://g/anthropic codex_cli=https://g/codex/ codex_desktop=https://g/codex/ "
      "hermes=https://g/v1 openclaw=https://g/v1"}},
    {"base",
     "{}",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    // Groups.
    {"models a number",
     R"({"models": 5})",
     {"tok-0123456789abc|tok-01234567||",
      "invalid_argument: activation payload member models is not an object",
      "invalid_argument: activation payload member models is not an object", "", ""}},
    {"models a list",
     R"({"models": ["cx"]})",
     {"tok-0123456789abc|tok-01234567||",
      "invalid_argument: activation payload member models is not an object",
      "invalid_argument: activation payload member models is not an object", "", ""}},
    {"models false",
     R"({"models": false})",
     {"tok-0123456789abc|tok-01234567||", NO_CODEX_MODEL,
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||,,,", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"models empty text",
     R"({"models": ""})",
     {"tok-0123456789abc|tok-01234567||", NO_CODEX_MODEL,
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||,,,", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"api_keys a text",
     R"({"api_keys": "tok"})",
     {"GatewayProtocolError: activation response: \"api_keys\" is not an object",
      "invalid_argument: activation payload member api_keys is not an object",
      "invalid_argument: activation payload member api_keys is not an object", "", ""}},
    {"api_keys an empty list",
     R"({"api_keys": []})",
     {NO_TOKEN,
      "CodexConfigError: activation payload missing required fields: api_keys.TAVRIN_API_KEY, "
      "api_keys.TAVRIN_CODEX_BASE_URL",
      NO_PROFILE_TOKEN, "", ""}},
    {"api_keys zero",
     R"({"api_keys": 0})",
     {"GatewayProtocolError: activation response: \"api_keys\" is not an object",
      "CodexConfigError: activation payload missing required fields: api_keys.TAVRIN_API_KEY, "
      "api_keys.TAVRIN_CODEX_BASE_URL",
      NO_PROFILE_TOKEN, "", ""}},
    {"plan a number",
     R"({"plan": 5})",
     {"GatewayProtocolError: activation response: \"plan\" is not an object",
      "invalid_argument: activation payload member plan is not an object",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"plan false",
     R"({"plan": false})",
     {"GatewayProtocolError: activation response: \"plan\" is not an object",
      "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"plan null",
     R"({"plan": null})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"device a text",
     R"({"device": "x"})",
     {"GatewayProtocolError: activation response: \"device\" is not an object",
      "invalid_argument: activation payload member device is not an object",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    // Fields that are not texts.
    {"token a number",
     R"({"api_keys": {"TAVRIN_API_KEY": 42}})",
     {"GatewayProtocolError: activation response: \"TAVRIN_API_KEY\" is not a text",
      "42|https://g/codex|cx||", "42|https://g/codex|https://g/codex|42|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"token zero falls back",
     R"({"api_keys": {"TAVRIN_API_KEY": 0, "OPENAI_API_KEY": "oai"}})",
     {"GatewayProtocolError: activation response: \"TAVRIN_API_KEY\" is not a text",
      "oai|https://g/codex|cx||", "oai|https://g/codex|https://g/codex|oai|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"token empty falls back",
     R"({"api_keys": {"TAVRIN_API_KEY": "", "OPENAI_API_KEY": "oai"}})",
     {NO_TOKEN, "oai|https://g/codex|cx||", "oai|https://g/codex|https://g/codex|oai|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"token null, no other",
     R"({"api_keys": {"TAVRIN_API_KEY": null}})",
     {NO_TOKEN, "CodexConfigError: activation payload missing required fields: api_keys.TAVRIN_API_KEY",
      NO_PROFILE_TOKEN, "", ""}},
    {"token a blank",
     R"({"api_keys": {"TAVRIN_API_KEY": " "}})",
     {" | ||", " |https://g/codex|cx||", " |https://g/codex|https://g/codex| |||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"model true",
     R"({"models": {"codex": true}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|true||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||true,,true,true", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"model a list and an object",
     R"({"models": {"codex": [1, "a"], "claude": {"k": 1}}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|[1, \"a\"]||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||[1, \"a\"],{\"k\": 1},[1, "
      "\"a\"],"
      "[1, \"a\"]",
      "", "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"model false and empty containers fall back",
     R"({"models": {"codex": false, "default_text": "dt", "claude": [], "claude_code": "cc", "hermes": {}}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|dt||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||dt,cc,dt,dt", "dt",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    // The assistant shows a number as the dashboard does; the writers take its compact text.
    {"default model a large float",
     R"({"models": {"codex": null, "default_text": 1e20}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|1e+20||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||1e+20,,1e+20,1e+20",
      "100000000000000000000.0", "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"default model false",
     R"({"models": {"default_text": false}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "false",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"default model null",
     R"({"models": {"default_text": null, "codex": null}})",
     {"tok-0123456789abc|tok-01234567||", NO_CODEX_MODEL,
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||,,,", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    // The two orders of choosing a model.
    {"default before codex in the profiles",
     R"({"models": {"default_text": "dt", "hermes": "he"}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,he,dt", "dt",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"only the default model",
     R"({"models": {"codex": "", "default_text": "dt", "claude": 0}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|dt||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||dt,,dt,dt", "dt",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    // Addresses: the Codex writer drops trailing "/", the profiles keep them.
    {"trailing slashes",
     R"({"api_keys": {"TAVRIN_CODEX_BASE_URL": "https://g/codex//", "OPENAI_BASE_URL": "https://g/v1/"}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex//|https://g/codex//|tok-0123456789abc||https://g/v1/|cx,,cx,cx", "",
      "codex_cli=https://g/codex// codex_desktop=https://g/codex// hermes=https://g/v1/ "
      "openclaw=https://g/v1/"}},
    {"no Codex address",
     R"({"api_keys": {"TAVRIN_CODEX_BASE_URL": null, "OPENAI_BASE_URL": "https://g/v1"}})",
     {"tok-0123456789abc|tok-01234567||",
      "CodexConfigError: activation payload missing required fields: api_keys.TAVRIN_CODEX_BASE_URL",
      "tok-0123456789abc||https://g/v1|tok-0123456789abc||https://g/v1|cx,,cx,cx", "",
      "hermes=https://g/v1 openclaw=https://g/v1"}},
    {"a slash for an address",
     R"({"api_keys": {"TAVRIN_CODEX_BASE_URL": "/"}})",
     {"tok-0123456789abc|tok-01234567||", "tok-0123456789abc||cx||",
      "tok-0123456789abc|/|/|tok-0123456789abc|||cx,,cx,cx", "", "codex_cli=/ codex_desktop=/"}},
    // Plan and device fields.
    {"plan and device numbers",
     R"({"plan": {"name": 3}, "device": {"id": 7, "status": "new"}})",
     {"GatewayProtocolError: activation response: \"name\" is not a text",
      "tok-0123456789abc|https://g/codex|cx|3|7",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
    {"device status a list",
     R"({"device": {"id": "", "status": ["a"]}})",
     {"GatewayProtocolError: activation response: \"status\" is not a text",
      "tok-0123456789abc|https://g/codex|cx||",
      "tok-0123456789abc|https://g/codex|https://g/codex|tok-0123456789abc|||cx,,cx,cx", "",
      "codex_cli=https://g/codex codex_desktop=https://g/codex"}},
};

// Every row runs through all readers; SCOPED_TRACE puts the row's name on any failure inside it.
TEST(ActivationPayloadReaders, EachReaderKeepsItsOwnRules) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        // The row's text is parsed, laid over BASE and read by every reader, and the five texts
        // are compared with the row.
        expect_same(read_all(on_base(platform::parse_json(c.payload))), c.expected);
    }
}

// Whatever the non-object payload, sign-in and both writers reject it with the same messages,
// while the assistant model and the gateway addresses come out as empty text rather than throwing.
TEST(ActivationPayloadReaders, APayloadThatIsNotAnObjectFailsEveryReaderThatNeedsOne) {
    // A list, a string, null and a number: each JSON kind other than an object.
    for (const char* text : {"[1]", "\"tok\"", "null", "7"}) {
        SCOPED_TRACE(text);
        const Readings got = read_all(platform::parse_json(text));
        EXPECT_EQ(got.sign_in,
                  "GatewayProtocolError: activation response: the response is not a JSON object");
        EXPECT_EQ(got.codex, "invalid_argument: activation payload is not a JSON object");
        EXPECT_EQ(got.profiles, "invalid_argument: activation payload is not a JSON object");
        EXPECT_EQ(got.assistant_model, "");
        EXPECT_EQ(got.addresses, "");
    }
}

}  // namespace
}  // namespace falvorn::desktop_client
