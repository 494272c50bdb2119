/*
 * Tests the file primitives: the flush and rename order of atomic_write_file and its sweep of
 * stale temporaries, exclusive and unique file creation, and FileHandle ownership. The ordering
 * test runs a separate writer binary under an LD_PRELOAD library that logs fsync and rename calls,
 * then reads that log back. The other tests work directly in a TempHome and inspect the names,
 * modes and contents left behind.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace falvorn::platform {
namespace {

namespace fs = std::filesystem;

// Collects only the file names, so a test can ask whether a given entry survived.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(AtomicWriteFile, FlushesTheDataBeforeTheRenameAndTheDirectoryAfterIt) {
    test::TempHome home;
    // Paths below are compared as strings with the logged ones, so the directory is taken in
    // canonical form.
    const fs::path directory = fs::canonical(home.path());
    const fs::path target = directory / "config.toml";
    const fs::path log = directory / "sync.log";
    Environment env = current_environment();
    // The writer runs as a separate process so the preloaded recorder sees its calls; each logged
    // line must hold three words, the call and its path arguments.
    env["LD_PRELOAD"] = SYNC_RECORDER_LIB;
    env["SYNC_RECORDER_LOG"] = log.string();
    // The recorder is not instrumented; a sanitizer runtime in the writer must not insist on coming first.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const auto run = run_captured({ATOMIC_WRITER_BIN, target.string(), "new"}, std::chrono::seconds(30), env);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(test::read_file(target), "new");

    std::vector<std::vector<std::string>> events;
    std::istringstream lines(test::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> event;
        for (std::string word; words >> word;) {
            event.push_back(word);
        }
        events.push_back(event);
    }
    // Temporaries are hidden siblings named after the target, so any logged path starting with
    // ".config.toml." in this directory counts as one.
    const std::string temporary_prefix = (directory / ".config.toml.").string();
    int data_flush = -1;
    int rename = -1;
    int directory_flush = -1;
    for (int i = 0; i < static_cast<int>(events.size()); ++i) {
        const auto& event = events[i];
        ASSERT_EQ(event.size(), 3u);
        // Keeps updating until the rename is seen, so data_flush ends as the last fsync of a
        // temporary before it, and directory_flush likewise ends as the last fsync of the
        // directory after the rename.
        if (event[0] == "fsync" && event[1].rfind(temporary_prefix, 0) == 0 && rename < 0) {
            data_flush = i;
        } else if (event[0] == "rename" && event[1].rfind(temporary_prefix, 0) == 0 &&
                   event[2] == target.string()) {
            rename = i;
        } else if (event[0] == "fsync" && event[1] == directory.string() && rename >= 0) {
            directory_flush = i;
        }
    }
    // Together these require fsync of the data, then the rename onto the target, then fsync of the
    // directory, in that order.
    EXPECT_GE(data_flush, 0) << test::read_file(log);
    EXPECT_GT(rename, data_flush) << test::read_file(log);
    EXPECT_GT(directory_flush, rename) << test::read_file(log);
}

TEST(AtomicWriteFile, SweepsTheLeftoversOfKilledWritersOfThatFileOnly) {
    test::TempHome home;
    const fs::path target = home.path() / "codex.env";
    struct Case {
        std::string name;
        bool swept;
    };
    // Only names made of a hidden dot, the target name, ".falvorn-tmp." and exactly twelve
    // characters from lowercase letters, digits and underscore count as leftovers; every near miss
    // must survive.
    const std::vector<Case> cases = {
        {".codex.env.falvorn-tmp.abcdefghij_9", true},    // our naming: the mark and twelve random characters
        {".codex.env.falvorn-tmp.0123456789ab", true},    //
        {".codex.env.falvorn-tmp.abcdefghij", false},     // too short to be ours
        {".codex.env.falvorn-tmp.abcdefghijklm", false},  // too long
        {".codex.env.falvorn-tmp.ABCDEFGHIJKL", false},   // characters we never use
        {".codex.env.falvorn-tmp.abcdef-hijkl", false},   //
        {".other.env.falvorn-tmp.abcdefghijkl", false},   // another file's temporary
        {"codex.env.falvorn-tmp.abcdefghijkl", false},    // not hidden
        {".codex.env.bak", false},                        // the user's own files, even when they look random
        {".codex.env.before_merge", false},               //
        {".codex.env.old_settings", false},               //
        {".codex.env.abcdefghij_9", false},               // an earlier naming that users' files can share
    };
    for (const auto& c : cases) {
        // Every candidate gets the same content, so only its name decides whether it is swept.
        home.write_file(c.name, "TAVRIN_API_KEY=leftover");
    }
    // The sweep runs as part of an ordinary write to the target, with no separate call.
    atomic_write_file(target, "fresh");

    const auto left = names_in(home.path());
    for (const auto& c : cases) {
        EXPECT_EQ(left.contains(c.name), !c.swept) << c.name;
    }
    EXPECT_EQ(test::read_file(target), "fresh");
}

TEST(AtomicWriteFile, LeavesTheTemporaryOfAWriterStillAtWork) {
    test::TempHome home;
    // An exclusive flock on the temporary marks it as in use, and while the lock is held the sweep
    // must keep the half-written file.
    const fs::path busy = home.write_file(".state.json.falvorn-tmp.abcdefghijkl", "{\"half\": ");
    // A live writer holds its temporary locked until the rename.
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    atomic_write_file(home.path() / "state.json", "{}\n");
    EXPECT_TRUE(fs::exists(busy));
    ::close(fd);

    // Once the descriptor is closed the lock is gone, and the next write sweeps the file.
    atomic_write_file(home.path() / "state.json", "{}\n");
    EXPECT_FALSE(fs::exists(busy));
}

TEST(CreateUniqueFile, MakesAFreshOwnerOnlyFileWithTheGivenAffixes) {
    test::TempHome home;
    std::set<std::string> made;
    for (int i = 0; i < 20; ++i) {
        // Twenty calls must give twenty distinct names, each file empty and readable and writable
        // by the owner only (0600).
        const fs::path path = create_unique_file(home.path(), "codex-", ".dmg.part");
        const std::string name = path.filename().string();
        EXPECT_TRUE(name.starts_with("codex-") && name.ends_with(".dmg.part")) << name;
        EXPECT_EQ(test::file_mode(path), 0600u);
        EXPECT_EQ(fs::file_size(path), 0u);
        made.insert(name);
    }
    EXPECT_EQ(made.size(), 20u);
    // A missing parent directory is an error; it is not created.
    EXPECT_THROW(create_unique_file(home.path() / "missing", "codex-", ".part"), fs::filesystem_error);
}

TEST(CreateNewFile, NeverReplacesWhatExists) {
    test::TempHome home;
    const fs::path path = home.path() / "backup";
    // The boolean tells whether the file was written, so the second call returns false and the
    // first content stays.
    EXPECT_TRUE(create_new_file(path, "first", 0640));
    EXPECT_FALSE(create_new_file(path, "second", 0600));
    EXPECT_EQ(test::read_file(path), "first");
    try {
        // create_exclusive throws instead of returning false, carrying the file_exists error code.
        create_exclusive(path);
        ADD_FAILURE() << "an existing file was opened";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
}

TEST(FileHandle, MovesOwnershipAndClosesOnce) {
    test::TempHome home;
    const fs::path path = home.write_file("data", "abc");
    FileHandle first = open_for_reading(path);
    const auto native = first.native();
    // Moving leaves the source invalid and hands the same descriptor to the target, so only one
    // handle can close it.
    FileHandle second = std::move(first);
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.native(), native);
    // After close the handle is invalid, and the read below checks that the descriptor itself was
    // released.
    second.close(path);
    EXPECT_FALSE(second.valid());
    // The descriptor is really closed: reading through it fails.
    char byte = 0;
    EXPECT_LT(::read(static_cast<int>(native), &byte, 1), 0);
    EXPECT_EQ(read_file_bytes(path), "abc");
    // Opening a missing file throws filesystem_error instead of returning an empty string.
    EXPECT_THROW(read_file_bytes(home.path() / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace falvorn::platform
