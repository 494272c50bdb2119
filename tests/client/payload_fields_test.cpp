/*
 * Tests two payload helpers: which JSON field values count as missing and how present values
 * render as text, and how payload_group turns a named member into an object or refuses it.
 */
#include "client/payload_fields.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/json_text.h"

namespace falvorn::test {
namespace {

using namespace client::detail;

// Every falsy JSON value (an absent key, null, an empty string, integer or float zero, false, an
// empty list, an empty object) counts as missing and renders as an empty string. Strings render
// without quotes and other values as JSON text.
TEST(PayloadFields, MissingMeansAbsentNullOrEmptyAndOtherValuesAreText) {
    const auto group = platform::parse_json(R"({"null": null, "empty": "", "zero": 0, "zero_f": 0.0,
        "false": false, "list": [], "object": {}, "text": "v", "number": 42, "true": true, "items": [1, "a"]})");
    for (const char* name : {"absent", "null", "empty", "zero", "zero_f", "false", "list", "object"}) {
        EXPECT_TRUE(_is_missing_field(group, name)) << name;
        EXPECT_EQ(platform::truthy_field_text(group, name), "") << name;
    }
    EXPECT_EQ(platform::truthy_field_text(group, "text"), "v");
    EXPECT_EQ(platform::truthy_field_text(group, "number"), "42");
    EXPECT_EQ(platform::truthy_field_text(group, "true"), "true");
    // Arrays come out as JSON text with a comma and a space between elements, not in compact form.
    EXPECT_EQ(platform::truthy_field_text(group, "items"), "[1, \"a\"]");
}

TEST(PayloadFields, GroupsThatAreEmptyCountAsObjectsAndOtherShapesAreRefused) {
    const auto payload = platform::parse_json(
        R"({"a": null, "b": "", "c": [], "d": {"k": "v"}, "e": "text", "f": [1], "g": 3})");
    // An absent, null, empty-string or empty-list group yields an empty object, so callers can
    // read it like a present one.
    EXPECT_EQ(client::payload_group(payload, "absent"), platform::Json::object());
    EXPECT_EQ(client::payload_group(payload, "a"), platform::Json::object());
    EXPECT_EQ(client::payload_group(payload, "b"), platform::Json::object());
    EXPECT_EQ(client::payload_group(payload, "c"), platform::Json::object());
    EXPECT_EQ(client::payload_group(payload, "d").at("k"), "v");
    // A non-empty string, a non-empty list or a number is refused with invalid_argument rather
    // than treated as empty.
    for (const char* name : {"e", "f", "g"}) {
        EXPECT_THROW(client::payload_group(payload, name), std::invalid_argument) << name;
    }
    // A payload that is not itself an object is refused, even for a name it could never contain.
    EXPECT_THROW(client::payload_group(platform::parse_json("[1]"), "a"), std::invalid_argument);
}

}  // namespace
}  // namespace falvorn::test
