#include "platform/text.h"

#include <link.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/icu_library.h"

namespace falvorn::platform {
namespace {

using ::testing::ExitedWithCode;

TEST(Utf8, ValidationRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"中文 😀 é", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xef\xbf\xbf", true},       // U+FFFF
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xed\xbf\xbf", false},      // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},  // never a lead byte
        {"\x80", false},              // lone continuation
        {"\xe4\xb8", false},          // truncated
        {"ok\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(Utf8, DecodeReplacesEachMalformedSubpartOnce) {
    EXPECT_EQ(decode_utf8("a中😀"), std::u32string(U"a中😀"));
    // A truncated three-byte sequence is one replacement; a stray continuation byte is another.
    EXPECT_EQ(decode_utf8("x\xe4\xb8y\x80z"), std::u32string(U"x\uFFFDy\uFFFDz"));
    EXPECT_EQ(decode_utf8("\xed\xa0\x80"), std::u32string(U"\uFFFD\uFFFD\uFFFD"));
    EXPECT_EQ(sanitize_utf8("ok\xc0\xafok"), "ok\xef\xbf\xbd\xef\xbf\xbdok");
    EXPECT_EQ(sanitize_utf8("中文"), "中文");
    EXPECT_EQ(encode_utf8(U"a中😀\U0010FFFF"), "a中😀\U0010FFFF");
}

TEST(Utf8, PrefixAndCountWorkInCodePoints) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"sk-1234567890abcdef", 12, "sk-123456789"},
        {"令牌令牌令牌令牌令牌令牌令牌", 12, "令牌令牌令牌令牌令牌令牌"},
        {"ab😀cd", 3, "ab😀"},
        {"short", 12, "short"},
        {"", 12, ""},
        {"é", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_code_points(c.text, c.count), c.prefix);
    }
    EXPECT_EQ(code_point_count("ab😀中é"), 5u);
    EXPECT_EQ(code_point_count(""), 0u);
}

TEST(Text, WhiteSpaceFollowsUnicodeAndTheInformationSeparators) {
    for (char32_t c : {0x09, 0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,   0x1e,   0x1f,   0x20,  0x85,
                       0xa0, 0x1680, 0x2000, 0x2005, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000}) {
        EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x00, 0x08, 0x41, 0x180e, 0x200b, 0xfeff, 0x2060, 0x3001}) {
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"  plain  ", "plain"},
        {"\u3000全角空格\u3000", "全角空格"},
        {"\u0085\u2028 x y \u2029\t\n", "x y"},
        {"\x1c\x1f"
         "sep\x1e",
         "sep"},
        // Zero-width space and BOM are not white space, so they stop the trim.
        {"\u3000\u0085 x y\u2028\u200b", "x y\u2028\u200b"},
        {"\ufeffa\ufeff", "\ufeffa\ufeff"},
        {" \u00a0 ", ""},
        {"", ""},
        {"中 文", "中 文"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trim(c.text), c.trimmed);
    }
}

TEST(Text, LetterDigitAndAlnumAcrossScripts) {
    struct Case {
        char32_t c;
        bool letter;
        bool digit;
        bool alnum;
    };
    const std::vector<Case> cases = {
        {U'a', true, false, true},   {U'Z', true, false, true},        {U'é', true, false, true},
        {U'ß', true, false, true},   {U'ǅ', true, false, true},        {U'中', true, false, true},
        {U'あ', true, false, true},  {U'ㄱ', true, false, true},       {U'一', true, false, true},
        {U'0', false, true, true},   {U'9', false, true, true},        {U'٣', false, true, true},
        {U'५', false, true, true},   {U'０', false, true, true},       {U'𝟗', false, true, true},
        {U'²', false, true, true},   {U'⁰', false, true, true},        {U'₃', false, true, true},
        {U'①', false, true, true},   {U'Ⅻ', false, false, true},       {U'〇', false, false, true},
        {U'½', false, false, true},  {U'༳', false, false, true},       {U'_', false, false, false},
        {U'-', false, false, false}, {U'!', false, false, false},      {U'∞', false, false, false},
        {U' ', false, false, false}, {U'\u3000', false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.c)));
        EXPECT_EQ(is_unicode_letter(c.c), c.letter);
        EXPECT_EQ(is_unicode_digit(c.c), c.digit);
        EXPECT_EQ(is_unicode_alnum(c.c), c.alnum);
    }
}

TEST(Text, CaseMappingIsFullAndLocaleIndependent) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const std::vector<Case> cases = {
        {"Straße", "straße", "STRASSE"},
        {"ß", "ß", "SS"},
        {"İ", "i\u0307", "İ"},
        {"I", "i", "I"},
        {"ﬁ", "ﬁ", "FI"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
        {"ǅ", "ǆ", "Ǆ"},
        {"ŉ", "ŉ", "ʼN"},
        {"Codex 桌面版", "codex 桌面版", "CODEX 桌面版"},
        {"\xff\xc3Ä", "\uFFFD\uFFFDä", "\uFFFD\uFFFDÄ"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_lower(c.text), c.lower);
        EXPECT_EQ(to_upper(c.text), c.upper);
    }
}

// Whether a shared library whose file name contains `part` is mapped into this process.
bool library_mapped(const char* part) {
    struct Search {
        const char* part;
        bool found;
    } search{part, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, search->part) != nullptr) {
                search->found = true;
            }
            return 0;
        },
        &search);
    return search.found;
}

std::string all_ascii() {
    std::string text;
    for (int c = 0; c < 0x80; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

TEST(UnicodeLibrary, LoadedOnlyForTextOutsideAscii) {
    // A fresh process: earlier tests of this one have loaded it already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (library_mapped("libicu")) {
                std::_Exit(1);
            }
            const bool answers = to_lower("Hello, World 42") == "hello, world 42" &&
                                 to_upper("Hello, World 42") == "HELLO, WORLD 42" &&
                                 is_unicode_letter(U'x') && is_unicode_digit(U'7') &&
                                 is_unicode_alnum(U'Q') && !is_unicode_alnum(U'_');
            if (!answers || library_mapped("libicu")) {
                std::_Exit(2);
            }
            std::_Exit(to_lower("Ä") == "ä" && library_mapped("libicuuc") ? 0 : 3);
        },
        ExitedWithCode(0), "");
}

TEST(UnicodeLibrary, AsciiRulesAgreeWithTheUnicodeRules) {
    // Every ASCII answer is given without ICU; each must be what ICU itself says.
    const detail::IcuLibrary& icu = detail::icu_library();
    for (char32_t c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        const auto numeric = icu.int_property_value(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
        EXPECT_EQ(is_unicode_letter(c), icu.is_alpha(static_cast<UChar32>(c)) != 0);
        EXPECT_EQ(is_unicode_digit(c), numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT);
        EXPECT_EQ(is_unicode_alnum(c), icu.is_alpha(static_cast<UChar32>(c)) != 0 || numeric != U_NT_NONE);
    }
    // A letter outside ASCII sends the whole text through ICU; the ASCII part must map the same.
    const std::string ascii = all_ascii();
    EXPECT_EQ(to_lower(ascii + "É"), to_lower(ascii) + "é");
    EXPECT_EQ(to_upper(ascii + "é"), to_upper(ascii) + "É");
}

TEST(UnicodeLibrary, MissingLibraryOrFunctionIsATextError) {
    struct Case {
        std::string file_name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"libfalvorn-absent.so.1", "cannot load the Unicode library: libfalvorn-absent.so.1"},
        {"libm.so.6", "Unicode library libm.so.6 has no function u_isalpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        try {
            detail::load_icu_library(c.file_name);
            ADD_FAILURE() << "loaded";
        } catch (const TextError& error) {
            EXPECT_THAT(error.what(), ::testing::StartsWith(c.message));
        }
    }
}

TEST(AsciiText, CaseRulesTouchOnlyAsciiLetters) {
    EXPECT_EQ(to_lower_ascii("Content-LENGTH: 1 Ä É ǅ"), "content-length: 1 Ä É ǅ");
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},           {"Content-Type", "content-type", true},
        {"HTTPS", "https", true}, {"abc", "abd", false},
        {"abc", "ab", false},     {"ab", "abc", false},
        {"@", "`", false},                            // differ from the letters only in bit 5
        {"[", "{", false},        {"Ä", "ä", false},  // non-ASCII is compared byte for byte
        {"é", "é", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
        EXPECT_EQ(equals_ignore_case_ascii(c.a, c.b), c.equal);
    }
}

TEST(AsciiText, StripTrailingSlashes) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"https://gw.example", "https://gw.example"},
        {"https://gw.example/", "https://gw.example"},
        {"https://gw.example/v1//", "https://gw.example/v1"},
        {"/home/a/", "/home/a"},
    };
    for (const auto& [text, stripped] : cases) {
        EXPECT_EQ(strip_trailing_slashes(text), stripped) << text;
    }
}

TEST(AsciiText, SplitLinesEndsLinesAtLineFeedWithOrWithoutCarriageReturn) {
    using Lines = std::vector<std::string>;
    const std::vector<std::pair<std::string_view, Lines>> cases = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\r\ntwo\nthree", {"one", "two", "three"}},
        {"\n\na\n", {"", "", "a"}},
        {"a\r\r\nb\rc", {"a\r", "b\rc"}},  // only the carriage return that ends a line goes
        {"last\r", {"last\r"}},
        {"中\n文", {"中", "文"}},
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(split_lines(text), lines) << testing::PrintToString(text);
    }
}

TEST(Encodings, HexIsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex_encode(std::string_view("")), "");
    EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
    const unsigned char digest[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    EXPECT_EQ(hex_encode(digest), "deadbeef01");
}

TEST(Encodings, Sha256MatchesTheStandardsVectors) {
    // FIPS 180-2's examples, and a text long enough to take several blocks.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [data, digest] : vectors) {
        EXPECT_EQ(falvorn::platform::sha256_hex(data), digest) << data.substr(0, 16);
        // Handed over in pieces, as a download is: pieces of one byte, across the 64-byte blocks, and an
        // empty piece between them.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{1} << 16}) {
            if (piece == 1 && data.size() > 4096) {
                continue;
            }
            falvorn::platform::Sha256 streamed;
            for (std::size_t at = 0; at < data.size(); at += piece) {
                streamed.update(std::string_view(data).substr(at, piece));
                streamed.update("");
            }
            EXPECT_EQ(streamed.finish(), digest) << data.substr(0, 16) << " in pieces of " << piece;
        }
    }
}

TEST(Encodings, Base64RoundTripsAndMatchesKnownVectors) {
    // RFC 4648 test vectors, plus every byte value.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
    std::string every_byte;
    for (int i = 0; i < 256; ++i) {
        every_byte += static_cast<char>(i);
    }
    for (std::size_t length = 253; length <= 256; ++length) {
        const std::string bytes = every_byte.substr(0, length);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
    }
}

TEST(Encodings, Base64DecodeRefusesWhatIsNotPaddedStandardBase64) {
    for (const std::string_view text : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v",
                                        "Zm-v", "Zm_v", "Zm9v=", "Zm\x80v"}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace falvorn::platform
