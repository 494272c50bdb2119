#include "client/escaping.h"

#include <string>

#include <gtest/gtest.h>

namespace falvorn::test {
namespace {

using namespace client::detail;

TEST(TomlEscape, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"gpt-5-codex", "gpt-5-codex"},
        {"https://gw.example/v1?x=1&y=#z", "https://gw.example/v1?x=1&y=#z"},
        {"模型 é ü", "模型 é ü"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\\\"", "\\\\\\\""},
        {"line\nbreak", "line\\nbreak"},
        {"tab\there", "tab\\there"},
        {"\r\b\f", "\\r\\b\\f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1b\x1f", "\\u0001\\u001B\\u001F"},
        {"del\x7f", "del\\u007F"},
        {"$`'", "$`'"},
    };
    for (const auto& c : cases) {
        // Streaming the expected text names the failing case, since the loop itself reports no
        // index.
        EXPECT_EQ(_toml_escape(c.value), c.escaped) << c.escaped;
    }
}

TEST(ShellEscape, PrefixesTheFourShellSpecialCharactersOnly) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain-value_1", "plain-value_1"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"$HOME and `cmd`", "\\$HOME and \\`cmd\\`"},
        {"it's # not a comment\tx", "it's # not a comment\tx"},
        {"令牌\nnext", "令牌\nnext"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_shell_escape(c.value), c.escaped) << c.escaped;
    }
    // export_line escapes the value, wraps it in double quotes and ends the line: a"$b becomes
    // "a\"\$b" after the equals sign.
    EXPECT_EQ(client::export_line("OPENAI_MODEL", "a\"$b"), "export OPENAI_MODEL=\"a\\\"\\$b\"\n");
}

}  // namespace
}  // namespace falvorn::test
