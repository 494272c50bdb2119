/*
 * Checks, key by key, that the launcher's redact_env_preview and the profile rule (redact_env_with
 * with is_profile_secret_key) redact the same entries alike, except where the last two columns of
 * the table differ.
 */
#include "client/redaction.h"

#include <string>

#include <gtest/gtest.h>

#include "client/codex_launcher.h"

namespace falvorn::test {
namespace {

using client::EnvMap;
using client::is_profile_secret_key;
using client::redact_env_with;

TEST(Redaction, LauncherAndProfileRulesDifferOnlyWhereDocumented) {
    struct Case {
        std::string key;
        std::string value;
        std::string launcher;
        std::string profile;
    };
    // A redacted value keeps its first 12 characters and gains "...", so "fk-0123456789abcdef"
    // becomes "fk-012345678...". A shorter value such as "abcde" keeps everything but still gains
    // the suffix, and an empty value stays empty. Counting is by character, not byte, so fourteen
    // multi-byte characters keep twelve.
    const Case cases[] = {
        {"TAVRIN_API_KEY", "fk-0123456789abcdef", "fk-012345678...", "fk-012345678..."},
        {"ANTHROPIC_API_KEY", "abcde", "abcde...", "abcde..."},
        {"MY_API_KEY", "abcdefghijkl", "abcdefghijkl...", "abcdefghijkl..."},
        {"AUTHORIZATION", "Bearer xyz", "Bearer xyz...", "Bearer xyz..."},
        {"OPENAI_API_KEY", "", "", ""},
        {"GITHUB_TOKEN", "ghp-0123456789abc", "ghp-0123456789abc", "ghp-01234567..."},
        {"openai_api_key", "fk-lower-case-key", "fk-lower-case-key", "fk-lower-cas..."},
        {"authorization", "Basic abc", "Basic abc", "Basic abc..."},
        // Dotless i upper-cases to I: non-ASCII keys get the full Unicode mapping.
        {"authorızatıon", "Basic abc", "Basic abc", "Basic abc..."},
        {"OPENAI_BASE_URL", "https://gw.example/v1", "https://gw.example/v1", "https://gw.example/v1"},
        {"API_KEY_HINT", "visible", "visible", "visible"},
        {"SECRET_API_KEY", "令牌令牌令牌令牌令牌令牌令牌", "令牌令牌令牌令牌令牌令牌...",
         "令牌令牌令牌令牌令牌令牌..."},
    };
    // The launcher matches only exact upper-case key names. The profile rule also matches
    // lower-case names and GITHUB_TOKEN. Names that merely contain API_KEY, such as API_KEY_HINT,
    // are left alone by both rules. Each case is tested as a one-entry map.
    for (const auto& c : cases) {
        const EnvMap env{{c.key, c.value}};
        EXPECT_EQ(client::redact_env_preview(env).at(c.key), c.launcher) << c.key;
        EXPECT_EQ(redact_env_with(env, is_profile_secret_key).at(c.key), c.profile) << c.key;
    }
}

}  // namespace
}  // namespace falvorn::test
