/*
 * Checks how ActivationRecord reads a parsed JSON activation payload. Each PayloadValue keeps the
 * kind it was sent with, while present_text and shape().truthy treat absent, null, empty and falsy
 * values as missing and render other values as JSON text. writers_group accepts a group that is
 * absent or falsy as an empty object and throws std::invalid_argument for any other non-object. A
 * refused group does not stop the other groups from being read.
 */
#include "client/activation_record.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/json_text.h"

namespace falvorn::test {
namespace {

using client::ActivationRecord;
using client::PayloadKind;

// Parses the text with platform::parse_json and wraps the result, so each test can state its
// payload as literal JSON.
ActivationRecord record_of(const char* text) {
    return ActivationRecord(platform::parse_json(text));
}

TEST(ActivationRecord, MissingMeansAbsentNullOrEmptyAndOtherValuesAreText) {
    const ActivationRecord record = record_of(R"({"models": {"default_text": null, "codex": "", "claude": 0,
        "claude_code": 0.0, "hermes": false, "openclaw": []}, "device": {"id": {}},
        "api_keys": {"TAVRIN_API_KEY": "v", "OPENAI_API_KEY": 42, "TAVRIN_CODEX_BASE_URL": true,
                     "OPENAI_BASE_URL": [1, "a"], "ANTHROPIC_API_KEY": {"k": 1}, "ANTHROPIC_BASE_URL": 1.5}})");
    const client::PayloadModels& models = record.models().fields;
    // status never appears in the payload, so it stands for the absent case beside null, the empty
    // string, 0, 0.0, false, an empty array and an empty object; each must be untruthy with empty
    // present_text.
    for (const client::PayloadValue* value :
         {&models.default_text, &models.codex, &models.claude, &models.claude_code, &models.hermes,
          &models.openclaw, &record.device().fields.id, &record.device().fields.status}) {
        EXPECT_FALSE(value->shape().truthy);
        EXPECT_EQ(value->present_text(), "");
    }
    const client::PayloadApiKeys& keys = record.api_keys().fields;
    EXPECT_EQ(keys.tavrin_api_key.present_text(), "v");
    // Values that are not strings are rendered as JSON text: 42 gives "42", true gives "true", and
    // containers keep the spacing shown, as in [1, "a"] and {"k": 1}.
    EXPECT_EQ(keys.openai_api_key.present_text(), "42");
    EXPECT_EQ(keys.tavrin_codex_base_url.present_text(), "true");
    EXPECT_EQ(keys.openai_base_url.present_text(), "[1, \"a\"]");
    EXPECT_EQ(keys.anthropic_api_key.present_text(), "{\"k\": 1}");
    EXPECT_EQ(keys.anthropic_base_url.present_text(), "1.5");

    // What was sent stays apart from how a reader takes it.
    EXPECT_EQ(models.default_text.kind(), PayloadKind::null);
    // claude was sent as 0: its kind stays number and text() gives "0", although present_text()
    // above gave the empty string for the same value.
    EXPECT_EQ(models.claude.kind(), PayloadKind::number);
    EXPECT_EQ(models.claude.text(), "0");
    EXPECT_EQ(models.hermes.display(), "false");
    EXPECT_EQ(record.plan().fields.name.kind(), PayloadKind::absent);
    // is_empty holds for the empty string but not for false, so emptiness and truthiness are two
    // separate tests.
    EXPECT_TRUE(models.codex.shape().is_empty());
    EXPECT_FALSE(models.hermes.shape().is_empty());
}

TEST(ActivationRecord, GroupsThatAreEmptyCountAsObjectsAndOtherShapesAreRefused) {
    // Each payload here either lacks the group or gives it a falsy value; writers_group treats
    // every one as an empty group whose fields are absent.
    for (const char* text : {R"({})", R"({"models": null})", R"({"models": ""})", R"({"models": []})",
                             R"({"models": false})", R"({"models": 0})"}) {
        const ActivationRecord record = record_of(text);
        EXPECT_EQ(record.writers_group(record.models()).codex.kind(), PayloadKind::absent) << text;
    }
    const ActivationRecord nested = record_of(R"({"models": {"codex": "v"}})");
    EXPECT_EQ(nested.writers_group(nested.models()).codex.present_text(), "v");

    // A non-empty string, a non-empty array and a non-zero number are not objects and cannot be
    // read as empty, so they are refused.
    for (const char* text : {R"({"models": "text"})", R"({"models": [1]})", R"({"models": 3})"}) {
        const ActivationRecord record = record_of(text);
        EXPECT_THROW(record.writers_group(record.models()), std::invalid_argument) << text;
        // Only the reader of that group fails; the record itself was read.
        EXPECT_EQ(record.writers_group(record.api_keys()).tavrin_api_key.kind(), PayloadKind::absent) << text;
    }
    // A top-level array is not an object, so a lookup of any group in it is refused.
    const ActivationRecord list = record_of("[1]");
    EXPECT_FALSE(list.is_object());
    EXPECT_THROW(list.writers_group(list.api_keys()), std::invalid_argument);
}

}  // namespace
}  // namespace falvorn::test
