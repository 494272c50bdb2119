#include "platform/text.h"

#include "platform/digest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace falvorn::platform {
namespace {

// The answers every system gives, and where Windows' NLS tables answer otherwise than ICU: Roman
// numerals are letters there, numbers that are no digits have no numeric value, and nothing beyond
// U+FFFF is a letter, while the digits there fold to "0".."9" all the same.
TEST(TextWindows, LettersAndDigitsFollowTheSystemsTables) {
    struct Case {
        char32_t c;
        bool letter;
        bool digit;
        bool alnum;
    };
    const std::vector<Case> cases = {
        {U'é', true, false, true},
        {U'ß', true, false, true},
        {U'ǅ', true, false, true},
        {U'中', true, false, true},
        {U'あ', true, false, true},
        {U'ㄱ', true, false, true},
        {U'٣', false, true, true},
        {U'५', false, true, true},
        {U'０', false, true, true},
        {U'²', false, true, true},
        {U'₃', false, true, true},
        {U'①', false, true, true},
        {U'𝟗', false, true, true},
        {U'〇', true, true, true},
        {U'∞', false, false, false},
        {U'\u3000', false, false, false},
        {U'—', false, false, false},
        // Windows only: ICU calls Ⅻ a number and ½ and ༳ numeric, and 𝐀 and 𠀀 letters.
        {U'Ⅻ', true, false, true},
        {U'½', false, false, false},
        {U'༳', false, false, false},
        {U'𝐀', false, false, false},
        {U'𠀀', false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.c)));
        EXPECT_EQ(is_unicode_letter(c.c), c.letter);
        EXPECT_EQ(is_unicode_digit(c.c), c.digit);
        EXPECT_EQ(is_unicode_alnum(c.c), c.alnum);
    }
}

TEST(TextWindows, CaseMapsOneCharacterToOneAndReplacesMalformedBytesAsEverywhere) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const std::vector<Case> cases = {
        {"Codex 桌面版 ÄÖÜ", "codex 桌面版 äöü", "CODEX 桌面版 ÄÖÜ"},
        {"ΟΔΟΣ", "οδοσ", "ΟΔΟΣ"},  // no context either: ICU lowers a final Σ to ς
        {"ǅ", "ǆ", "Ǆ"},
        // Linguistic casing: the Unicode pairs, where the file system's table keeps these.
        {"µıſ", "µıſ", "ΜIS"},
        {"İ", "i", "İ"},
        {"𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},  // beyond U+FFFF too
        // No one-to-many mappings: ICU gives "STRASSE" and "FI".
        {"Straße ﬁ", "straße ﬁ", "STRAßE ﬁ"},
        {"\xff\xc3Ä\xe4\xb8", "\uFFFD\uFFFDä\uFFFD", "\uFFFD\uFFFDÄ\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_lower(c.text), c.lower);
        EXPECT_EQ(to_upper(c.text), c.upper);
    }
}

// The system's cryptography functions give the digests of the standard, as libcrypto does elsewhere.
TEST(TextWindows, Sha256ComesFromTheSystemAndMatchesTheStandard) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // In pieces that straddle the 64-byte blocks, as a download arrives.
    Sha256 streamed;
    const std::string text(1000000, 'a');
    for (std::size_t at = 0; at < text.size(); at += 65) {
        streamed.update(std::string_view(text).substr(at, 65));
    }
    EXPECT_EQ(streamed.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace falvorn::platform
