/*
 * Tests the JSON text layer: three writers (file, compact, wire) that differ only in layout and
 * escaping, a parser, a nesting bound shared by reading and writing, and a set of field-reading
 * rules. The writer tests format one fixed sample document and compare it with text spelled out by
 * hand for each form. The parser tests feed each writer's output back in and expect the same
 * value. The bound tests build input with the nested helper, and the reading rules run over one
 * table of values.
 */
#include "platform/json_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace falvorn::platform {
namespace {

// DEL and U+0080 stay raw in the unescaped forms.
const std::string RAW_TAIL = "\x7f\xc2\x80";

// Covers every value kind, with keys in a non-sorted insertion order. The expected texts keep that
// order, so they also check that the Json type preserves key order.
Json sample_document() {
    Json doc = Json::object();
    doc["name"] = "测试";
    doc["emoji"] = "😀 ok";
    doc["ctrl"] = std::string("q\"b\\s/\n\r\t\b\f\x01\x1f") + RAW_TAIL;
    doc["empty_obj"] = Json::object();
    doc["empty_arr"] = Json::array();
    Json inner = Json::object();
    inner["k"] = Json::array();
    inner["键"] = Json{{"z", 1}};
    // operator[] on the missing "nested" key creates that object before "list" is set in it.
    doc["nested"]["list"] = Json::array(
        {1, -2, 1.5, 0.1, 100.0, 1e16, 1e-05, 0.0001, -0.0, 123456789.125, true, false, nullptr, inner});
    // The extremes of uint64 and int64 must come out as exact integers, not as floats.
    doc["big"] = std::numeric_limits<std::uint64_t>::max();
    doc["neg"] = std::numeric_limits<std::int64_t>::min();
    return doc;
}

// File form: two-space indent per level, ": " after keys, raw UTF-8, empty containers kept as {}
// or [], and one final line feed.
TEST(JsonText, FileFormIndentsByTwoKeepsNonAsciiAndEndsWithLineFeed) {
    const std::string expected = R"({
  "name": "测试",
  "emoji": "😀 ok",
  "ctrl": "q\"b\\s/\n\r\t\b\f\u0001\u001f)" +
                                 RAW_TAIL + R"(",
  "empty_obj": {},
  "empty_arr": [],
  "nested": {
    "list": [
      1,
      -2,
      1.5,
      0.1,
      100.0,
      1e+16,
      1e-05,
      0.0001,
      -0.0,
      123456789.125,
      true,
      false,
      null,
      {
        "k": [],
        "键": {
          "z": 1
        }
      }
    ]
  },
  "big": 18446744073709551615,
  "neg": -9223372036854775808
}
)";
    EXPECT_EQ(to_file_text(sample_document()), expected);
}

// Compact form is the same text on one line with ", " and ": " separators and no final line feed.
TEST(JsonText, CompactFormUsesSpacedSeparatorsAndKeepsNonAscii) {
    const std::string expected =
        R"({"name": "测试", "emoji": "😀 ok", "ctrl": "q\"b\\s/\n\r\t\b\f\u0001\u001f)" + RAW_TAIL +
        R"(", "empty_obj": {}, "empty_arr": [], "nested": {"list": [1, -2, 1.5, 0.1, 100.0, 1e+16, 1e-05, )"
        R"(0.0001, -0.0, 123456789.125, true, false, null, {"k": [], "键": {"z": 1}}]}, )"
        R"("big": 18446744073709551615, "neg": -9223372036854775808})";
    EXPECT_EQ(to_compact_text(sample_document()), expected);
}

TEST(JsonText, WireFormEscapesEverythingOutsidePrintableAscii) {
    const std::string expected =
        R"({"name": "\u6d4b\u8bd5", "emoji": "\ud83d\ude00 ok", )"
        R"("ctrl": "q\"b\\s/\n\r\t\b\f\u0001\u001f\u007f\u0080", "empty_obj": {}, "empty_arr": [], )"
        R"("nested": {"list": [1, -2, 1.5, 0.1, 100.0, 1e+16, 1e-05, 0.0001, -0.0, 123456789.125, true, false, )"
        R"(null, {"k": [], "\u952e": {"z": 1}}]}, "big": 18446744073709551615, "neg": -9223372036854775808})";
    EXPECT_EQ(to_wire_text(sample_document()), expected);
}

// A top-level scalar still gets the file form's final line feed. U+2028 stays raw in the file and
// compact forms, and a nested empty array is still indented on its own line.
TEST(JsonText, ScalarsAndEmptyContainersAtTheTop) {
    struct Case {
        Json value;
        std::string file;
        std::string compact;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {Json::object(), "{}\n", "{}", "{}"},
        {Json::array(), "[]\n", "[]", "[]"},
        {nullptr, "null\n", "null", "null"},
        {"é\u2028", "\"é\u2028\"\n", "\"é\u2028\"", R"("\u00e9\u2028")"},
        {"\U0010FFFF", "\"\U0010FFFF\"\n", "\"\U0010FFFF\"", R"("\udbff\udfff")"},
        {Json::array({Json::array()}), "[\n  []\n]\n", "[[]]", "[[]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(to_file_text(c.value), c.file);
        EXPECT_EQ(to_compact_text(c.value), c.compact);
        EXPECT_EQ(to_wire_text(c.value), c.wire);
    }
}

// The exponent form always has a sign and at least two digits (2.5e-05). 1e15 stays decimal while
// 1e22 does not, matching the 1e16 switch in the sample.
TEST(JsonText, FloatsReadLikeTheShortestRoundTrip) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {1e22, "1e+22"},
        {1e15, "1000000000000000.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.5e-5, "2.5e-05"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-1.5e-7, "-1.5e-07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_compact_text(Json(c.value)), c.text);
    }
    // Not representable in JSON; written as null rather than as invalid text.
    EXPECT_EQ(to_compact_text(Json(std::nan(""))), "null");
    EXPECT_EQ(to_compact_text(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonText, InvalidUtf8InStringsIsReplacedSoTheOutputStaysValid) {
    const Json value = std::string(
        "a\xff"
        "b\xe6\xb5");
    EXPECT_EQ(to_compact_text(value),
              "\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\"");
    EXPECT_EQ(to_wire_text(value), R"("a\ufffdb\ufffd")");
}

// Bad bytes next to good non-ASCII text and to ASCII that needs escaping: each bad subpart becomes
// one U+FFFD, and the good characters around it are kept whole.
TEST(JsonText, BadBytesAmongGoodTextAreReplacedOneSubpartAtATime) {
    struct Case {
        std::string text;
        std::string compact;
        std::string wire;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // The number of U+FFFD in each expected string fixes how many subparts each bad run counts as,
    // so these cases pin down the splitting rule.
    const std::vector<Case> cases = {
        {"\xe6\xb5x\xc3\xa9\xff\xe4\xb8\xad", "\"" + fffd + "x\xc3\xa9" + fffd + "\xe4\xb8\xad\"",
         R"("\ufffdx\u00e9\ufffd\u4e2d")"},
        {"\xf0\x9f\x98\x80\xed\xa0\x80!", "\"\xf0\x9f\x98\x80" + fffd + fffd + fffd + "!\"",
         R"("\ud83d\ude00\ufffd\ufffd\ufffd!")"},
        {"\"\xc2\x80\\\x7f\xf4\x90\x80\x80\t", "\"\\\"\xc2\x80\\\\\x7f" + fffd + fffd + fffd + fffd + "\\t\"",
         R"("\"\u0080\\\u007f\ufffd\ufffd\ufffd\ufffd\t")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(to_compact_text(Json(c.text)), c.compact);
        EXPECT_EQ(to_wire_text(Json(c.text)), c.wire);
    }
}

// Every form, including the wire form's surrogate pairs and the file form's final line feed, must
// parse back to a value equal to the sample.
TEST(JsonText, ParseKeepsKeyOrderAndReadsBackEveryForm) {
    const Json doc = sample_document();
    for (const std::string& text : {to_file_text(doc), to_compact_text(doc), to_wire_text(doc)}) {
        const Json back = parse_json(text);
        EXPECT_EQ(back, doc);
        EXPECT_EQ(to_compact_text(back), to_compact_text(doc));
    }
    // Keys stay in input order after parsing rather than being sorted.
    const Json ordered = parse_json(R"({"z": 1, "a": 2, "m": {"y": 0, "b": 1}})");
    EXPECT_EQ(to_compact_text(ordered), R"({"z": 1, "a": 2, "m": {"y": 0, "b": 1}})");
}

// Covers truncated input, trailing commas, missing commas, bad literals, single quotes, invalid
// UTF-8 in strings and trailing content after the value. The parser refuses bad bytes that the
// writers would replace.
TEST(JsonText, ParseRejectsInvalidInput) {
    const std::vector<std::string> inputs = {
        "",
        "{",
        "{\"a\": 1,}",
        "[1 2]",
        "nul",
        "{'a': 1}",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "{} x",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        // Catching the base exception type lets any of the library's error kinds pass.
        EXPECT_THROW(parse_json(input), nlohmann::json::exception);
    }
}

// Opens levels containers, alternating arrays and objects, then closes them in reverse. For
// example, nested(3) gives [{"k": [1]}].
std::string nested(std::size_t levels, std::string_view inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += i % 2 == 0 ? "[" : "{\"k\": ";
    }
    text += inner;
    // i-- > 0 runs i from levels-1 down to 0, so each closer matches its opener.
    for (std::size_t i = levels; i-- > 0;) {
        text += i % 2 == 0 ? "]" : "}";
    }
    return text;
}

TEST(JsonText, NestingIsBoundedWhenReadingAndEveryFormIsSafeAtTheBound) {
    // Input exactly MAX_JSON_DEPTH deep must parse. The compact and wire outputs get a final line
    // feed added, which also shows that trailing whitespace is accepted.
    const Json deepest = parse_json(nested(MAX_JSON_DEPTH));
    for (const auto& text :
         {to_file_text(deepest), to_compact_text(deepest) + "\n", to_wire_text(deepest) + "\n"}) {
        EXPECT_EQ(parse_json(text), deepest);
    }
    // Brackets inside strings are text, not nesting.
    EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH, "\"[[[{{{\\\"[[[\"")));

    // One level past the bound must fail, as must much deeper inputs that would otherwise run very
    // deep.
    for (const std::size_t levels : {MAX_JSON_DEPTH + 1, std::size_t{30000}, std::size_t{1000000}}) {
        EXPECT_THROW(parse_json(nested(levels)), Json::parse_error) << levels;
        // Also where the rest of the document is broken: the depth is judged first, without recursion.
        EXPECT_THROW(parse_json(std::string(levels, '[')), Json::parse_error) << levels;
    }
}

// Wrapping one value in arrays 10 times past the bound makes a value no parser could read back.
// All three writers must throw rather than write it.
TEST(JsonText, AValueBuiltDeeperThanTheBoundIsRefusedByTheTextForms) {
    Json value = 1;
    for (std::size_t i = 0; i < MAX_JSON_DEPTH + 10; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    EXPECT_THROW(to_compact_text(value), std::invalid_argument);
    EXPECT_THROW(to_file_text(value), std::invalid_argument);
    EXPECT_THROW(to_wire_text(value), std::invalid_argument);
}

// One table for every reading rule, so the ways they differ stand side by side.
TEST(JsonReadingRules, EachRuleOverEveryKindOfValue) {
    struct Case {
        const char* name;
        Json value;
        std::string text;  // value_text and field_text
        std::string truthy_text;
        bool truthy;
        bool is_true;
    };
    // Null, false, zeros, and empty strings and containers are falsy. The string "false" is
    // truthy, and only a boolean true counts as is_true.
    const std::vector<Case> cases = {
        {"null", nullptr, "", "", false, false},
        {"true", true, "true", "true", true, true},
        {"false", false, "false", "", false, false},
        {"zero", 0, "0", "", false, false},
        {"negative", -3, "-3", "-3", true, false},
        {"unsigned", Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615",
         "18446744073709551615", true, false},
        {"zero float", 0.0, "0.0", "", false, false},
        {"float", 1.5, "1.5", "1.5", true, false},
        {"empty string", "", "", "", false, false},
        {"string", "是", "是", "是", true, false},
        {"string false", "false", "false", "false", true, false},
        {"empty array", Json::array(), "[]", "", false, false},
        {"array", Json::array({1, "a"}), "[1, \"a\"]", "[1, \"a\"]", true, false},
        {"empty object", Json::object(), "{}", "", false, false},
        {"object", Json{{"k", true}}, "{\"k\": true}", "{\"k\": true}", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value is wrapped under "key" so the field readers see the same value that value_text
        // and is_truthy see directly.
        const Json holder = Json{{"key", c.value}};
        EXPECT_EQ(value_text(c.value), c.value.is_null() ? "null" : c.text);
        EXPECT_EQ(field_text(holder, "key"), c.text);
        EXPECT_EQ(truthy_field_text(holder, "key"), c.truthy_text);
        EXPECT_EQ(is_truthy(c.value), c.truthy);
        EXPECT_EQ(field_is_true(holder, "key"), c.is_true);
    }
}

// A missing key, and holders that are arrays, strings or null, give empty text and false rather
// than throwing.
TEST(JsonReadingRules, AbsentMembersAndNonObjectsReadAsEmpty) {
    const std::vector<Json> holders = {Json{{"other", "x"}}, Json::array({"key"}), Json("key"),
                                       Json(nullptr)};
    for (const Json& holder : holders) {
        SCOPED_TRACE(holder.dump());
        EXPECT_EQ(field_text(holder, "key"), "");
        EXPECT_EQ(truthy_field_text(holder, "key"), "");
        EXPECT_FALSE(field_is_true(holder, "key"));
    }
}

}  // namespace
}  // namespace falvorn::platform
