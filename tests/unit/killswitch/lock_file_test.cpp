/*
 * Exercises the lock file on a real file system: writing and removing it, testing that it is
 * present, and working out which running process it names. The fixture tests share a configuration
 * directory, from which both the code under test and the expected path are derived, while the
 * LockFileOwner tests pass text straight to running_owner. Content flows from write_lock_file to
 * disk and back through current_owner, which yields a process number or nothing. The table tests
 * reuse one path for all their cases, so every case must clear what it placed there before the
 * next begins.
 */
#include "killswitch/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "lock_directory.hpp"
#include "support/scoped_env.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;
using test::boot_id;
using test::lock_content;
using test::own_lock_content;
using test::read_file;
using veydra::test::ScopedEnv;

class LockFile : public test::WithLockDirectory {};

constexpr fs::perms owner_read_write = fs::perms::owner_read | fs::perms::owner_write;

// Under the configuration directory (paths_test holds its rules), looked up anew each time.
TEST_F(LockFile, PathIsComputedAfreshOnEachCall) {
    EXPECT_EQ(get_lock_file_path(), lock_file());
    // Stays in force until the test ends, so the next call sees the new directory. A path cached
    // by the first call would still name the old one.
    const ScopedEnv elsewhere("XDG_CONFIG_HOME", (config() / "elsewhere").native());
    EXPECT_EQ(get_lock_file_path(), config() / "elsewhere" / "veydra" / "kill-switch.lock");
}

TEST_F(LockFile, NamesThisProcessAndThisBootAndReplacesWhatWasThere) {
    ASSERT_TRUE(write_lock_file());
    EXPECT_EQ(read_file(lock_file()), own_lock_content());
    EXPECT_EQ(current_owner(), ::getpid());

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // rewrite. Being longer than the new content, it would leave a tail behind if the writer did
    // not truncate the file.
    std::ofstream(lock_file())
        << "left over from an earlier run, and longer than what replaces it\n";
    ASSERT_TRUE(write_lock_file());
    EXPECT_EQ(read_file(lock_file()), own_lock_content());

    remove_lock_file();
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_EQ(current_owner(), std::nullopt);
    // A second removal must cope with an absent file, since a caller may clean up without knowing
    // whether the lock was ever written.
    remove_lock_file();  // nothing there: nothing to say
}

TEST_F(LockFile, IsPrivateToTheUser) {
    ASSERT_TRUE(write_lock_file());
    EXPECT_EQ(fs::status(lock_file()).permissions(), owner_read_write);
    // The directory did not exist before, so its mode is the one write_lock_file gave it: full
    // rights for the owner and none for group or others.
    EXPECT_EQ(fs::status(lock_file().parent_path()).permissions(), fs::perms::owner_all);

    // A lock file left readable by everyone is made private when written again.
    fs::permissions(lock_file(), owner_read_write | fs::perms::group_read | fs::perms::others_read);
    // The mode passed when opening a file applies just to newly created ones, so an existing file
    // has to have its permissions tightened separately.
    ASSERT_TRUE(write_lock_file());
    EXPECT_EQ(fs::status(lock_file()).permissions(), owner_read_write);
}

// The switch may run with raised rights: whatever lies at the lock file's path that is not a
// regular file of this user is left as it is, and the failure says why.
TEST_F(LockFile, IsNeverWrittenThroughALinkNorIntoAnythingButAFileOfItsOwn) {
    // Each value is one kind of obstacle built in the switch below. The last one blocks the parent
    // directory's path rather than the lock file's own.
    enum class Entry { link_to_file, dangling_link, directory, fifo, obstacle_directory_file };
    struct Case {
        std::string_view name;
        Entry entry;
        std::string expected_error;
    };
    const fs::path lock = lock_file();
    const std::array<Case, 5> cases{{
        {.name = "a link to a file",
         .entry = Entry::link_to_file,
         .expected_error = lock.string() + " is a symbolic link: not written"},
        {.name = "a dangling link",
         .entry = Entry::dangling_link,
         .expected_error = lock.string() + " is a symbolic link: not written"},
        {.name = "a directory",
         .entry = Entry::directory,
         .expected_error = std::system_category().message(EISDIR)},
        // Opened without waiting for a reader that never comes.
        {.name = "a named pipe",
         .entry = Entry::fifo,
         .expected_error = std::system_category().message(ENXIO)},
        {.name = "a file where the directory goes",
         .entry = Entry::obstacle_directory_file,
         .expected_error = std::system_category().message(ENOTDIR)},
    }};
    // Lies outside the lock file's directory, so the clean-up after each case does not touch it.
    // Its text reveals whether a write went through the link.
    const fs::path target = config() / "precious";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case removed this directory, or the plain file that had taken its place.
        fs::create_directories(lock.parent_path());
        std::ofstream(target) << "keep me";
        switch (c.entry) {
            case Entry::link_to_file:
                fs::create_symlink(target, lock);
                break;
            case Entry::dangling_link:
                // Nothing exists at the link's destination. A writer that followed the link would
                // create the file there, which the check for "missing" below would catch.
                fs::create_symlink(config() / "missing", lock);
                break;
            case Entry::directory:
                fs::create_directory(lock);
                break;
            case Entry::fifo:
                // Opening a pipe for writing without blocking fails with ENXIO while nobody reads
                // it. A blocking open would hang the test here.
                ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                break;
            case Entry::obstacle_directory_file:
                // Works because the directory was just created and is still empty; fs::remove
                // throws on a directory with entries. The file made next takes over its name, so a
                // path through it gives ENOTDIR.
                fs::remove(lock.parent_path());
                std::ofstream{lock.parent_path()};
                break;
        }
        const auto written = write_lock_file();
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.expected_error);
        EXPECT_EQ(read_file(target), "keep me");
        EXPECT_FALSE(fs::exists(config() / "missing"));
        // Removes a directory with its content or a plain file alike, and deletes a symbolic link
        // without following it.
        fs::remove_all(lock.parent_path());
    }
}

TEST_F(LockFile, OfAnotherUserIsRefusedAsItIs) {
    // Changing a file's owner takes root. Root could also write to the file regardless of its
    // mode, so the refusal expected below has to come from a check of the owner.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    leave_lock_file("theirs");
    ASSERT_EQ(::chown(lock_file().c_str(), 65534, 65534), 0);
    const auto written = write_lock_file();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), lock_file().string() + " belongs to another user: not written");
    EXPECT_EQ(read_file(lock_file()), "theirs");
}

// Presence follows links and ignores content: an empty file or a directory counts, while a
// dangling link does not, although write_lock_file refuses to write there.
TEST_F(LockFile, IsPresentWhenItsPathCanBeStatted) {
    enum class Entry { none, file, empty_file, directory, link_to_file, dangling_link };
    struct Case {
        std::string_view name;
        Entry entry;
        bool present;
    };
    constexpr std::array<Case, 6> cases{{
        {.name = "nothing", .entry = Entry::none, .present = false},
        {.name = "the lock file", .entry = Entry::file, .present = true},
        {.name = "an empty file", .entry = Entry::empty_file, .present = true},
        {.name = "a directory", .entry = Entry::directory, .present = true},
        {.name = "a link to a file", .entry = Entry::link_to_file, .present = true},
        {.name = "a dangling link", .entry = Entry::dangling_link, .present = false},
    }};
    fs::create_directories(lock_file().parent_path());
    const fs::path target = config() / "target";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.entry) {
            case Entry::none:
                break;
            case Entry::file:
                std::ofstream(lock_file()) << own_lock_content();
                break;
            case Entry::empty_file:
                std::ofstream{lock_file()};
                break;
            case Entry::directory:
                fs::create_directory(lock_file());
                break;
            case Entry::link_to_file:
                // The braces matter: with parentheses this would declare a local variable named
                // target and create no file.
                std::ofstream{target};
                fs::create_symlink(target, lock_file());
                break;
            case Entry::dangling_link:
                fs::create_symlink(config() / "missing", lock_file());
                break;
        }
        EXPECT_EQ(lock_file_present(), c.present);
        // Deletes the link and not its destination, accepts an empty directory, and does nothing
        // when the path is absent, so it suits all six cases.
        fs::remove(lock_file());
        fs::remove(target);
    }
}

TEST(LockFileOwner, IsTheProcessNamedWhenItRunsInThisBoot) {
    const std::string boot = boot_id();
    // An empty boot id matches no lock file, so without this check the positive cases would fail
    // for a reason that is hard to see.
    ASSERT_FALSE(boot.empty());
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::string content;
        std::optional<int> owner;
    };
    // An owner needs a whole positive number, a matching boot and a live process. For example,
    // "12x" must not be read as 12, and this process's own number under "another-boot" gives none,
    // because numbers are reused after a restart.
    const std::array<Case, 10> cases{{
        {"this process, this boot", own_lock_content(), ::getpid()},
        {"PID 1, this boot", lock_content(1), 1},
        {"lines in another order", "boot=" + boot + "\npid=" + me + "\nactive\n", ::getpid()},
        {"an ended process", lock_content(test::ended_pid()), std::nullopt},
        {"an earlier boot", lock_content(::getpid(), "another-boot"), std::nullopt},
        {"no boot", "active\npid=" + me + "\n", std::nullopt},
        {"an older file without owner", "active", std::nullopt},
        {"a number that is not one", "active\npid=12x\nboot=" + boot + "\n", std::nullopt},
        {"no number at all", "active\npid=\nboot=" + boot + "\n", std::nullopt},
        {"a negative number", "active\npid=-1\nboot=" + boot + "\n", std::nullopt},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running_owner(c.content, boot), c.owner);
    }
    // Where the boot cannot be read, no lock file names an owner.
    EXPECT_EQ(running_owner("active\npid=" + me + "\nboot=\n", ""), std::nullopt);
}

TEST(LockFileOwner, IsNoneForAKilledProgramItsParentHasNotCollected) {
    const pid_t zombie = ::fork();
    // Leaves without running exit handlers or flushing the output buffers copied from the parent,
    // which would repeat test output.
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    const std::string stat_path = "/proc/" + std::to_string(zombie) + "/stat";
    // In this file the state letter follows the program name in parentheses, so ") Z " marks a
    // zombie. The child stays in that state until waitpid below, so the loop cannot miss it.
    while (read_file(stat_path).find(") Z ") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Has to come before waitpid: a zombie still occupies its process number, so a mere test that
    // the number exists would take it for running.
    EXPECT_EQ(running_owner(lock_content(zombie), boot_id()), std::nullopt);
    ::waitpid(zombie, nullptr, 0);
}

TEST_F(LockFile, CurrentOwnerIsReadFromTheFileOnDisk) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        std::optional<int> owner;
    };
    const std::array<Case, 4> cases{{
        {"no lock file", std::nullopt, std::nullopt},
        {"held by PID 1", lock_content(1), 1},
        {"left by an ended process", lock_content(test::ended_pid()), std::nullopt},
        {"left by an older version", "active", std::nullopt},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means that no file is created, which differs from a file with empty
        // content.
        if (c.content) leave_lock_file(*c.content);
        EXPECT_EQ(current_owner(), c.owner);
        fs::remove(lock_file());
    }
}

}  // namespace
}  // namespace veydra::killswitch
