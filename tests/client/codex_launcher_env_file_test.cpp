/*
 * Checks read_env_file against a table of whole-file cases and against what export_line writes.
 * Each case goes to its own file under a TempHome and is read back. Success cases compare the
 * whole EnvMap, and failure cases compare the full CodexLaunchError message, which carries a
 * 1-based line number. Separate tests show that a missing path or a directory surfaces as
 * filesystem_error and bytes that are not UTF-8 surface as TextDecodeError. A fixed-seed round
 * trip of 516 values through export_line must read back exactly, and a value holding a line feed
 * must not.
 */
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/codex_launcher.h"
#include "client/escaping.h"
#include "client/managed_file_io.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::CodexLaunchError;
using client::EnvMap;
using client::read_env_file;

// One table row. name labels the SCOPED_TRACE and content is the entire file text. When expected
// is empty, the read must throw and error must be its exact what() text.
struct ReaderCase {
    const char* name;
    std::string content;
    std::optional<EnvMap> expected;  ///< none: the reading fails with `error`
    std::string error;
};

// Each case is a whole file; errors give the full message.
const std::vector<ReaderCase>& reader_cases() {
    static const std::vector<ReaderCase> cases = {
        {"written form", "# FALVORN_MANAGED=1\n# header\nexport A=\"1\"\nexport B=\"two words\"\n",
         EnvMap{{"A", "1"}, {"B", "two words"}}, ""},
        {"empty file", "", EnvMap{}, ""},
        {"no final line feed", "A=1", EnvMap{{"A", "1"}}, ""},
        {"empty double quotes", "export KEY=\"\"\n", EnvMap{{"KEY", ""}}, ""},
        {"empty single quotes", "KEY=''\n", EnvMap{{"KEY", ""}}, ""},
        {"nothing after equals", "KEY=\n", EnvMap{{"KEY", ""}}, ""},
        {"value with equals", "KEY=a=b\n", EnvMap{{"KEY", "a=b"}}, ""},
        {"quoted export word", "\"export\" KEY=v\n", EnvMap{{"KEY", "v"}}, ""},
        {"later line replaces", "A=1\nA=2\n", EnvMap{{"A", "2"}}, ""},
        {"backslash n in double quotes stays", "K=\"a\\nb\"\n", EnvMap{{"K", "a\\nb"}}, ""},
        {"escapes in double quotes", "K=\"q\\\"b\\\\c\\$d\\`e\"\n", EnvMap{{"K", "q\"b\\c$d`e"}}, ""},
        {"escaped space outside quotes", "K=a\\ b\n", EnvMap{{"K", "a b"}}, ""},
        {"escaped hash and quote outside", "K=\\#x\\'\n", EnvMap{{"K", "#x'"}}, ""},
        {"single quotes keep backslashes", "K='a\\b $c'\n", EnvMap{{"K", "a\\b $c"}}, ""},
        {"touching pieces form one word", "K=a'b c'\"d\"e\n", EnvMap{{"K", "ab cde"}}, ""},
        {"hash inside a word", "K=a#b\n", EnvMap{{"K", "a#b"}}, ""},
        {"tabs and runs separate words", "export\t \tK=v\n", EnvMap{{"K", "v"}}, ""},
        {"unicode white space trimmed", "\u3000\u00a0 K=v \u2003\n", EnvMap{{"K", "v"}}, ""},
        {"inner non-break space belongs to word", "K=x\u00a0y\n", EnvMap{{"K", "x\u00a0y"}}, ""},
        {"indented comment", "   # comment\nK=v\n", EnvMap{{"K", "v"}}, ""},
        {"unicode letters in key", "键_1=v\n", EnvMap{{"键_1", "v"}}, ""},
        {"leading underscore key", "_A1=x\n", EnvMap{{"_A1", "x"}}, ""},
        {"crlf is one break", "A=1\r\nB=2\r\n", EnvMap{{"A", "1"}, {"B", "2"}}, ""},
        {"other line breaks",
         "A=1\vB=2\fC=3\x1c"
         "D=4\x1d"
         "E=5\x1e"
         "F=6\u0085G=7\u2028H=8\u2029I=9\rJ=10",
         EnvMap{{"A", "1"},
                {"B", "2"},
                {"C", "3"},
                {"D", "4"},
                {"E", "5"},
                {"F", "6"},
                {"G", "7"},
                {"H", "8"},
                {"I", "9"},
                {"J", "10"}},
         ""},

        {"export alone", "export\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"unquoted space", "KEY=a b\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"trailing comment", "KEY=x # note\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"no equals", "export KEY\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"two assignments", "export A=1 B=2\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"export export", "export export A=1\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"empty quoted word", "''\n", std::nullopt, "invalid env line 1: expected KEY=value"},
        {"empty key", "=x\n", std::nullopt, "invalid env line 1: invalid key "},
        {"underscores only", "_=1\n", std::nullopt, "invalid env line 1: invalid key _"},
        {"leading digit", "1A=x\n", std::nullopt, "invalid env line 1: invalid key 1A"},
        {"dash in key", "A-B=1\n", std::nullopt, "invalid env line 1: invalid key A-B"},
        {"dot in key", "export A.B=1\n", std::nullopt, "invalid env line 1: invalid key A.B"},
        {"open double quote", "K=\"abc\n", std::nullopt, "invalid env line 1: No closing quotation"},
        {"open single quote", "K='abc\n", std::nullopt, "invalid env line 1: No closing quotation"},
        {"trailing backslash", "K=abc\\\n", std::nullopt, "invalid env line 1: No escaped character"},
        {"trailing backslash in quotes", "K=\"abc\\\n", std::nullopt,
         "invalid env line 1: No escaped character"},
        {"comments and blanks count", "# one\n\n   \n# four\nbad line here\n", std::nullopt,
         "invalid env line 5: expected KEY=value"},
        {"crlf blank line counts once", "A=1\r\n\r\nB\r\n", std::nullopt,
         "invalid env line 3: expected KEY=value"},
        {"line break inside quotes", "A=1\nK=\"a\u2028b\"\n", std::nullopt,
         "invalid env line 2: No closing quotation"},
        {"first error ends the reading", "A=1\n1B=2\nC=\"\n", std::nullopt,
         "invalid env line 2: invalid key 1B"},
    };
    return cases;
}

TEST(ReadEnvFile, FollowsTheShellQuotingSubsetAndReportsLineNumbers) {
    TempHome home;
    int index = 0;
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh name per case: rewriting one file in place makes the file system flush each time.
        const fs::path path = home.write_file("case" + std::to_string(++index) + ".env", c.content);
        if (c.expected) {
            // The whole map is compared, so an extra or missing key fails as well as a wrong
            // value.
            EXPECT_EQ(read_env_file(path), *c.expected);
            continue;
        }
        // If the read returns instead of throwing, ADD_FAILURE records it and the loop moves on to
        // the next case.
        try {
            read_env_file(path);
            ADD_FAILURE() << "no error";
        } catch (const CodexLaunchError& error) {
            // The full message is compared, so both the line number and the reason text are
            // checked.
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

// Format problems throw CodexLaunchError, and these three must come out as other exception types.
TEST(ReadEnvFile, AccessAndDecodingErrorsAreNotFormatErrors) {
    TempHome home;
    EXPECT_THROW(read_env_file(home.path() / "absent.env"), fs::filesystem_error);
    // Reading a directory instead of a file is also a filesystem error.
    EXPECT_THROW(read_env_file(home.path()), fs::filesystem_error);
    // The byte \xe9 followed by a line feed is not valid UTF-8, so decoding fails rather than
    // parsing.
    EXPECT_THROW(read_env_file(home.write_file("latin1.env", "K=caf\xe9\n")), client::TextDecodeError);
}

// Whatever the writers put between double quotes must read back unchanged.
TEST(ReadEnvFile, ReadsBackEveryValueTheEnvEscapingWrites) {
    TempHome home;
    // The hand-picked values hit each character the double-quote escaping must handle. These
    // include backslashes (a trailing one and a run of three), double quotes, dollar signs,
    // backquotes, a leading hash, surrounding spaces, tabs, non-ASCII text and Unicode spaces.
    std::vector<std::string> values = {
        "",
        "plain",
        "back\\slash",
        "trailing\\",
        "\\\\\\",
        "dq\"inside\"",
        "$HOME ${X} $(cmd)",
        "`backquotes`",
        "single'quote",
        "# not a comment",
        " leading and trailing spaces ",
        "tab\there",
        "\\n stays",
        "模型-名称 é",
        "=a=b=",
        "\u00a0\u3000",
    };
    // A fixed-seed mix of the characters that matter, so the case set is the same on every run.
    const std::vector<std::string> alphabet = {"a",      "Z",      "0", " ", "\t", "\\", "\"",
                                               "'",      "$",      "`", "#", "=",  "é",  "令",
                                               "\u00a0", "\u3000", "!", "*", "~",  "{",  "}"};
    // Lengths run from 0 to 24 inclusive, and each character is one of the 21 alphabet entries, so
    // pick ranges over indexes 0 to 20.
    std::mt19937 engine(20250102);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    // The 500 generated values follow the 16 fixed ones, giving keys K0 to K515.
    for (int i = 0; i < 500; ++i) {
        std::string value;
        for (int n = length(engine); n > 0; --n) {
            value += alphabet[pick(engine)];
        }
        values.push_back(value);
    }
    // These are the header lines as the writers emit them; the reader must skip them as comments.
    std::string text = "# FALVORN_MANAGED=1\n# header\n";
    EnvMap expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key = "K" + std::to_string(i);
        text += client::export_line(key, values[i]);
        expected[key] = values[i];
    }
    const EnvMap read = read_env_file(home.write_file("round.env", text));
    // Sizes are compared first so a dropped or extra key shows up before at(), which would throw
    // on a missing key.
    ASSERT_EQ(read.size(), expected.size());
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(read.at(key), value) << key;
    }
}

TEST(ReadEnvFile, AValueWithALineBreakIsWrittenAsIsAndFailsToReadBack) {
    TempHome home;
    const std::string text = "# header\n" + client::export_line("K", "first\nsecond");
    EXPECT_EQ(text, "# header\nexport K=\"first\nsecond\"\n");
    try {
        read_env_file(home.write_file("broken.env", text));
        ADD_FAILURE() << "no error";
    } catch (const CodexLaunchError& error) {
        EXPECT_EQ(std::string(error.what()), "invalid env line 2: No closing quotation");
    }
}

}  // namespace
}  // namespace falvorn::test
