/*
 * Tests the file helpers behind the client's managed files. _atomic_write creates missing parent
 * folders, writes a temporary named .<name>.<random> beside the target and renames it into place,
 * replacing a symbolic link instead of following it. On each failure it throws
 * fs::filesystem_error, and temporaries_of then confirms that no temporary was left in the
 * target's folder. Further cases cover strict and lenient UTF-8 reading and the case-sensitive
 * managed marker.
 */
#include "client/managed_file_io.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using namespace client::detail;

// Names of leftover temporary files of `target` (".<name>.<random>") in its directory.
std::vector<std::string> temporaries_of(const fs::path& target) {
    std::vector<std::string> found;
    // For config.toml the prefix is ".config.toml.", so neither the target itself nor a name such
    // as ".config.tomlx" matches.
    const std::string prefix = "." + target.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        const std::string name = entry.path().filename().string();
        // rfind starting at position 0 can only match at the start, so this is a pure prefix test.
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(AtomicWrite, CreatesMissingDirectoriesAndWritesOwnerOnlyWithoutLeftovers) {
    TempHome home;
    const fs::path target = home.path() / "a" / "b" / "config.toml";
    _atomic_write(target, "line 1\n第二行\n");
    // The expected text goes through with_system_line_ends, so the written bytes are held to the
    // platform's line ending rather than to the literal \n.
    EXPECT_EQ(read_file(target), with_system_line_ends("line 1\n第二行\n"));
#ifndef _WIN32  // Windows has no permission bits (the owner-only access list is files_windows_test's)
    // 0600 means the owner may read and write and nobody else has any access.
    EXPECT_EQ(file_mode(target), 0600u);
#endif
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ReplacesAWidenedFileAndRestoresOwnerOnly) {
    TempHome home;
    const fs::path target = home.write_file("state.json", "old\n");
    // Widening the mode to 0644 first shows that each write sets owner-only again instead of
    // keeping the replaced file's mode.
    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
    _atomic_write(target, "new\n");
    EXPECT_EQ(read_file(target), with_system_line_ends("new\n"));
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ReplacesASymbolicLinkAndLeavesItsTargetAlone) {
    TempHome home;
    const fs::path elsewhere = home.write_file("elsewhere/real.toml", "keep me\n");
    const fs::path target = home.path() / "dir" / "config.toml";
    fs::create_directories(target.parent_path());
    // The target is now a link into another folder, so writing through the link would change the
    // file in elsewhere.
    fs::create_symlink(elsewhere, target);

    _atomic_write(target, "managed\n");

    // The link itself is replaced by a regular file, and the file it pointed to keeps its old
    // bytes.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(read_file(target), with_system_line_ends("managed\n"));
    EXPECT_EQ(read_file(elsewhere), "keep me\n");
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryAndPassesTheErrorOn) {
    TempHome home;
    // A non-empty directory at the target path cannot be renamed over.
    const fs::path target = home.path() / "out" / "config.toml";
    // Writing a file inside config.toml turns that path into a non-empty directory.
    home.write_file("out/config.toml/inner", "x");
    EXPECT_THROW(_atomic_write(target, "content\n"), fs::filesystem_error);
    // After the throw, the directory and its content must still be as they were.
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inner"), "x");
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(AtomicWrite, ParentThatIsAFileFailsBeforeAnythingIsCreated) {
    TempHome home;
    const fs::path blocker = home.write_file("blocker", "plain file\n");
    // blocker is a regular file, so nothing can be created beneath it and the write fails before
    // any temporary exists.
    EXPECT_THROW(_atomic_write(blocker / "config.toml", "content\n"), fs::filesystem_error);
    EXPECT_EQ(read_file(blocker), "plain file\n");
}

#ifndef _WIN32  // a folder its owner may not write to: POSIX permission bits
TEST(AtomicWrite, ReadOnlyDirectoryKeepsThePreviousContent) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "directory permissions do not bind the super-user";
    }
    TempHome home;
    const fs::path target = home.write_file("ro/codex.env", "previous\n");
    // With 0500 the owner can list and enter the folder but cannot create the temporary or rename
    // onto the target.
    fs::permissions(target.parent_path(), fs::perms(0500), fs::perm_options::replace);
    EXPECT_THROW(_atomic_write(target, "next\n"), fs::filesystem_error);
    // Write permission comes back right after the throw so that the folder can be emptied and
    // removed later.
    fs::permissions(target.parent_path(), fs::perms(0700), fs::perm_options::replace);
    EXPECT_EQ(read_file(target), "previous\n");
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}
#endif

TEST(AtomicWrite, ConcurrentWritersNeverExposeAMixture) {
    TempHome home;
    const fs::path target = home.path() / "shared.txt";
    // Each buffer is 64 KiB of a single letter, so any torn or interleaved write shows up as
    // content equal to neither.
    const std::string first(64 * 1024, 'a');
    const std::string second(64 * 1024, 'b');
    // Seeding the file first means the reader never starts before the target exists.
    _atomic_write(target, first);

    std::atomic<bool> stop{false};
    // A failed write is counted instead of thrown, because an exception escaping a std::thread
    // function calls std::terminate.
    std::atomic<int> failed_writes{0};
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 100; ++i) {
            try {
                _atomic_write(target, content);
            } catch (const std::exception&) {
                ++failed_writes;
            }
        }
    };
    std::thread one(writer, first);
    std::thread two(writer, second);
    // mixed and unreadable are touched only by the reader thread and read after it has joined, so
    // they need not be atomic.
    int mixed = 0;
    int unreadable = 0;
    std::thread reader([&] {
        // The reader keeps reading for as long as the writers run, because stop is set only after
        // both writers have joined.
        while (!stop) {
            try {
                // As the client reads its files (on Windows sharing them with a writer's rename).
                const std::string seen = client::read_file_bytes(target);
                if (seen != first && seen != second) {
                    ++mixed;
                }
            } catch (const std::exception&) {
                ++unreadable;
            }
        }
    });
    one.join();
    two.join();
    // stop is set only after both joins, so the reader overlaps every write.
    stop = true;
    reader.join();
    // All three counters must be zero: no torn content, no failed read during a rename and no
    // failed write.
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(failed_writes, 0);
    EXPECT_THAT(temporaries_of(target), ::testing::IsEmpty());
}

TEST(ReadUtf8File, RefusesInvalidBytesUnlessLenient) {
    TempHome home;
    const fs::path bad = home.write_file("bad.txt", "ok \xff\xfe end");
    // The bytes \xff and \xfe are not valid UTF-8, so the strict read throws TextDecodeError.
    EXPECT_THROW(client::read_utf8_file(bad), client::TextDecodeError);
    // The lenient read puts one EF BF BD sequence (U+FFFD) in place of each of the two invalid
    // bytes and keeps the rest.
    EXPECT_EQ(client::read_utf8_file_lenient(bad), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(client::read_utf8_file(home.write_file("good.txt", "é\n")), "é\n");
    // A missing file fails as a filesystem error, not as a decoding error.
    EXPECT_THROW(client::read_utf8_file(home.path() / "missing.txt"), fs::filesystem_error);
}

TEST(ManagedMarker, FoundAnywhereAndCaseSensitive) {
    // The exact text FALVORN_MANAGED=1 counts anywhere in the content, even in a later line after
    // other settings.
    EXPECT_TRUE(client::is_managed("# FALVORN_MANAGED=1\nx"));
    EXPECT_TRUE(client::is_managed("model = \"x\"\n# note FALVORN_MANAGED=1 here\n"));
    // Lower case, or the value 0, does not mark the file as managed.
    EXPECT_FALSE(client::is_managed("# falvorn_managed=1\n"));
    EXPECT_FALSE(client::is_managed("# FALVORN_MANAGED=0\n"));
}

}  // namespace
}  // namespace falvorn::test
