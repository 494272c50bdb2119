/*
 * Tests the helpers behind the client's managed files, reached through client::detail: atomic
 * owner-only replacement, TOML and shell escaping, UTC time forms, redaction of secret-looking
 * environment values, reading of activation payload fields, strict and lenient UTF-8 reads and the
 * managed marker. Each file-system case works inside its own TempHome, and afterwards
 * temporaries_of checks that no .<name>.<random> temporary remains beside the target. The file
 * includes sys/stat.h and unistd.h without a platform guard and expects POSIX modes such as 0600.
 */
#include "client/managed_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/codex_launcher.h"
#include "platform/json_text.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using client::EnvMap;
using namespace client::detail;

// Names of leftover temporary files of `target` (".<name>.<random>") in its directory.
std::vector<std::string> temporaries_of(const fs::path& target) {
    std::vector<std::string> found;
    // For config.toml the prefix is ".config.toml.", so neither the target nor a name such as
    // ".config.tomlx" matches.
    const std::string prefix = "." + target.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Atomic write

TEST(AtomicWrite, CreatesMissingDirectoriesAndWritesOwnerOnlyWithoutLeftovers) {
    TempHome home;
    const fs::path target = home.path() / "a" / "b" / "config.toml";
    _atomic_write(target, "line 1\n第二行\n");
    // Here the text must come back byte for byte, with \n line ends unchanged.
    EXPECT_EQ(read_file(target), "line 1\n第二行\n");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ReplacesAWidenedFileAndRestoresOwnerOnly) {
    TempHome home;
    const fs::path target = home.write_file("state.json", "old\n");
    // Widening the mode to 0644 first shows that the write sets 0600 itself instead of inheriting
    // the old file's mode.
    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
    _atomic_write(target, "new\n");
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ReplacesASymbolicLinkAndLeavesItsTargetAlone) {
    TempHome home;
    const fs::path elsewhere = home.write_file("elsewhere/real.toml", "keep me\n");
    const fs::path target = home.path() / "dir" / "config.toml";
    fs::create_directories(target.parent_path());
    // Writing through this link would change the file in elsewhere, which must keep "keep me".
    fs::create_symlink(elsewhere, target);

    _atomic_write(target, "managed\n");

    // The link is replaced by a regular file holding the new content, and its former target is
    // left alone.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(read_file(target), "managed\n");
    EXPECT_EQ(read_file(elsewhere), "keep me\n");
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryAndPassesTheErrorOn) {
    TempHome home;
    // A non-empty directory at the target path cannot be renamed over.
    const fs::path target = home.path() / "out" / "config.toml";
    // A file inside config.toml makes the target path a non-empty directory.
    home.write_file("out/config.toml/inner", "x");
    EXPECT_THROW(_atomic_write(target, "content\n"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inner"), "x");
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ParentThatIsAFileFailsBeforeAnythingIsCreated) {
    TempHome home;
    const fs::path blocker = home.write_file("blocker", "plain file\n");
    // blocker is a regular file, so no folder can be created under it and nothing is written.
    EXPECT_THROW(_atomic_write(blocker / "config.toml", "content\n"), fs::filesystem_error);
    EXPECT_EQ(read_file(blocker), "plain file\n");
}

TEST(AtomicWrite, ReadOnlyDirectoryKeepsThePreviousContent) {
    // Root ignores the 0500 mode, so the write would succeed and the case would prove nothing.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "directory permissions do not bind the super-user";
    }
    TempHome home;
    const fs::path target = home.write_file("ro/codex.env", "previous\n");
    // 0500 lets the owner read and enter the folder but not create the temporary or rename onto
    // the target.
    fs::permissions(target.parent_path(), fs::perms(0500), fs::perm_options::replace);
    EXPECT_THROW(_atomic_write(target, "next\n"), fs::filesystem_error);
    // Write permission is given back so that the folder can be emptied and removed later.
    fs::permissions(target.parent_path(), fs::perms(0700), fs::perm_options::replace);
    EXPECT_EQ(read_file(target), "previous\n");
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ConcurrentWritersNeverExposeAMixture) {
    TempHome home;
    const fs::path target = home.path() / "shared.txt";
    // 64 KiB of a single letter per writer means any interleaving of the two writes matches
    // neither string.
    const std::string first(64 * 1024, 'a');
    const std::string second(64 * 1024, 'b');
    // The target exists before the threads start, so the reader never sees a missing file.
    _atomic_write(target, first);

    std::atomic<bool> stop{false};
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 100; ++i) {
            _atomic_write(target, content);
        }
    };
    std::thread one(writer, first);
    std::thread two(writer, second);
    int mixed = 0;
    // mixed is written only by this thread and read after join, so a plain int is enough.
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = read_file(target);
            if (seen != first && seen != second) {
                ++mixed;
            }
        }
    });
    one.join();
    two.join();
    // stop is set only after both writers finish, so reads overlap every write.
    stop = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Escaping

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
        // Streaming the expected text identifies the failing row, since the loop reports no index.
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
    // _export_line escapes the value, puts it in double quotes after the name and ends with a
    // newline.
    EXPECT_EQ(_export_line("OPENAI_MODEL", "a\"$b"), "export OPENAI_MODEL=\"a\\\"\\$b\"\n");
}

// ---------------------------------------------------------------------------------------------
// Time forms

std::chrono::system_clock::time_point at(std::time_t seconds, long micros) {
    // Whole seconds plus a microsecond count let each case set the fractional part exactly.
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

TEST(TimeForms, CompactStampAndIsoTimeAreUtcWhateverTheZone) {
    // TZ is set to a zone eight hours from UTC and tzset makes the C library reload it, so any use
    // of local time would shift the hour.
    ScopedEnv zone("TZ", "Asia/Shanghai");
    ::tzset();
    const std::time_t moment = 1735787045;  // 2025-01-02 03:04:05 UTC
    // The compact stamp drops the fraction: 678901 µs past 03:04:05 still gives 030405Z.
    EXPECT_EQ(_timestamp(at(moment, 678901)), "20250102T030405Z");
    EXPECT_EQ(_iso_utc(at(moment, 678901)), "2025-01-02T03:04:05.678901Z");
    // A zero fraction is left out entirely, while 1 µs is padded to .000001, so the fraction is
    // either absent or exactly six digits.
    EXPECT_EQ(_iso_utc(at(moment, 0)), "2025-01-02T03:04:05Z");
    EXPECT_EQ(_iso_utc(at(moment, 1)), "2025-01-02T03:04:05.000001Z");
    // The no-argument forms use the current time, so only their shape can be checked, with the
    // fraction optional for the ISO form.
    EXPECT_THAT(_timestamp(), ::testing::MatchesRegex("[0-9]{8}T[0-9]{6}Z"));
    EXPECT_THAT(_iso_utc_now(), ::testing::MatchesRegex(
                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?Z"));
}

// ---------------------------------------------------------------------------------------------
// Redaction

TEST(Redaction, LauncherAndProfileRulesDifferOnlyWhereDocumented) {
    struct Case {
        std::string key;
        std::string value;
        std::string launcher;
        std::string profile;
    };
    // Both rules cut a redacted value to its first 12 characters and append "..."
    // (fk-0123456789abcdef becomes fk-012345678...), and a shorter value is kept whole with "..."
    // added. An empty value stays empty. The 14-character CJK value keeps 12 characters, so the
    // count is by character, not by byte. In these rows the launcher rule redacts only the
    // upper-case API_KEY and AUTHORIZATION keys, while the profile rule also takes the _TOKEN key
    // and lower-case spellings.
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
    for (const auto& c : cases) {
        const EnvMap env{{c.key, c.value}};
        // at() throws if redaction dropped the key, so every key must survive in the result.
        EXPECT_EQ(client::redact_env_preview(env).at(c.key), c.launcher) << c.key;
        EXPECT_EQ(_redact_env_with(env, _is_profile_secret_key).at(c.key), c.profile) << c.key;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading payload fields and files

TEST(PayloadFields, MissingMeansAbsentNullOrEmptyAndOtherValuesAreText) {
    // Every non-scalar and falsy shape appears once, next to plain values, so each row isolates
    // one rule.
    const auto group = platform::parse_json(R"({"null": null, "empty": "", "zero": 0, "zero_f": 0.0,
        "false": false, "list": [], "object": {}, "text": "v", "number": 42, "true": true, "items": [1, "a"]})");
    // Absent, null, empty string, zero as int or float, false, an empty list and an empty object
    // all count as missing, and their text is "".
    for (const char* name : {"absent", "null", "empty", "zero", "zero_f", "false", "list", "object"}) {
        EXPECT_TRUE(_is_missing_field(group, name)) << name;
        EXPECT_EQ(_field_text(group, name), "") << name;
    }
    EXPECT_EQ(_field_text(group, "text"), "v");
    // Other scalars become their JSON text, and a non-empty array becomes compact JSON with ", "
    // between the items.
    EXPECT_EQ(_field_text(group, "number"), "42");
    EXPECT_EQ(_field_text(group, "true"), "true");
    EXPECT_EQ(_field_text(group, "items"), "[1, \"a\"]");
}

TEST(PayloadFields, GroupsThatAreEmptyCountAsObjectsAndOtherShapesAreRefused) {
    const auto payload = platform::parse_json(
        R"({"a": null, "b": "", "c": [], "d": {"k": "v"}, "e": "text", "f": [1], "g": 3})");
    // A group that is absent, null, an empty string or an empty array reads as an empty object.
    EXPECT_EQ(_payload_group(payload, "absent"), platform::Json::object());
    EXPECT_EQ(_payload_group(payload, "a"), platform::Json::object());
    EXPECT_EQ(_payload_group(payload, "b"), platform::Json::object());
    EXPECT_EQ(_payload_group(payload, "c"), platform::Json::object());
    EXPECT_EQ(_payload_group(payload, "d").at("k"), "v");
    // A non-empty string, a non-empty array or a number where a group is expected throws
    // std::invalid_argument.
    for (const char* name : {"e", "f", "g"}) {
        EXPECT_THROW(_payload_group(payload, name), std::invalid_argument) << name;
    }
    // A payload that is not an object is refused even when the name asked for could not be in it.
    EXPECT_THROW(_payload_group(platform::parse_json("[1]"), "a"), std::invalid_argument);
}

TEST(ReadUtf8File, RefusesInvalidBytesUnlessLenient) {
    TempHome home;
    const fs::path bad = home.write_file("bad.txt", "ok \xff\xfe end");
    // \xff and \xfe are invalid UTF-8, so the strict read throws.
    EXPECT_THROW(client::read_utf8_file(bad), client::TextDecodeError);
    // The lenient read replaces each invalid byte with one EF BF BD sequence (U+FFFD) and keeps
    // the rest.
    EXPECT_EQ(client::read_utf8_file_lenient(bad), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(client::read_utf8_file(home.write_file("good.txt", "é\n")), "é\n");
    // A missing file is a filesystem error, not a decoding error.
    EXPECT_THROW(client::read_utf8_file(home.path() / "missing.txt"), fs::filesystem_error);
}

TEST(ManagedMarker, FoundAnywhereAndCaseSensitive) {
    EXPECT_TRUE(_is_managed("# FALVORN_MANAGED=1\nx"));
    // The marker counts on any line, not only the first.
    EXPECT_TRUE(_is_managed("model = \"x\"\n# note FALVORN_MANAGED=1 here\n"));
    // Lower case, or the value 0, does not count as the marker.
    EXPECT_FALSE(_is_managed("# falvorn_managed=1\n"));
    EXPECT_FALSE(_is_managed("# FALVORN_MANAGED=0\n"));
}

}  // namespace
}  // namespace falvorn::test
