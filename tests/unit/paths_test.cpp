// Where the program finds the user's directories.
#include "paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::paths {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Reads the entry of the real user id, not HOME, so the overrides in the test below do not affect
// it. The text is copied into the returned string, because getpwuid may reuse its storage on a
// later call. Without an entry the result is empty.
std::string password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_dir : "";
}

// The order tested is an absolute XDG_CONFIG_HOME, then .config below HOME, then .config below the
// password database's home directory. Relative and empty values count as not set, so the last case
// falls through both variables.
TEST(ConfigDirectory, FollowsTheXdgConventionWithTheHomeDirectoryAsFallBack) {
    struct Case {
        std::string_view name;
        // No value means the variable is unset, while an empty string means it is set to nothing.
        // The two are separate cases in the table.
        std::optional<std::string_view> xdg_config_home;
        std::optional<std::string_view> home;
        std::string_view expected;  // "~" stands for the password database's home directory
    };
    constexpr std::array<Case, 6> cases{{
        {.name = "absolute XDG_CONFIG_HOME",
         .xdg_config_home = "/srv/conf",
         .home = "/home/ada",
         .expected = "/srv/conf"},
        {.name = "relative XDG_CONFIG_HOME is ignored",
         .xdg_config_home = "conf",
         .home = "/home/ada",
         .expected = "/home/ada/.config"},
        {.name = "empty XDG_CONFIG_HOME is ignored",
         .xdg_config_home = "",
         .home = "/home/ada",
         .expected = "/home/ada/.config"},
        {.name = "no XDG_CONFIG_HOME",
         .xdg_config_home = std::nullopt,
         .home = "/home/ada",
         .expected = "/home/ada/.config"},
        {.name = "no HOME",
         .xdg_config_home = std::nullopt,
         .home = std::nullopt,
         .expected = "~/.config"},
        {.name = "empty HOME", .xdg_config_home = "conf", .home = "", .expected = "~/.config"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the table's view into an owned string and keeps the difference between no value
        // and an empty one.
        const auto text = [](std::optional<std::string_view> value) {
            return value ? std::optional<std::string>(*value) : std::nullopt;
        };
        // Both overrides last until the end of the iteration, so config_directory() has to be
        // called while they are in scope.
        const ScopedEnv xdg("XDG_CONFIG_HOME", text(c.xdg_config_home));
        const ScopedEnv home("HOME", text(c.home));
        std::string expected(c.expected);
        // Swaps only the first character: with the home directory /home/ada, "~/.config" becomes
        // "/home/ada/.config".
        if (expected.starts_with('~')) expected.replace(0, 1, password_database_home());
        EXPECT_EQ(config_directory(), fs::path(expected));
    }
}

// The mask keeps the nine read, write and execute bits. A set-group-ID bit, which a new directory
// can inherit from its parent, would otherwise break the comparisons.
fs::perms permissions(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

TEST(PrivateDirectory, IsMadeForTheUserOnlyBelowTheDirectoriesItNeeds) {
    const TempDir root;
    // None of the three levels exists yet, so the call has to make the parents too. Only the last
    // one is checked for mode 0700; for the parents it is enough that they exist.
    const fs::path directory = root.path() / "a" / "b" / "veydra";
    ASSERT_TRUE(make_private_directory(directory));
    EXPECT_EQ(permissions(directory), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b"));
}

TEST(PrivateDirectory, OneThatExistsIsLeftAsItIs) {
    const TempDir root;
    const fs::path directory = root.path() / "shared";
    fs::create_directory(directory);
    // Set explicitly, because the mode create_directory gives depends on the umask. 0750 differs
    // from the 0700 of a new directory, so a call that tightened an existing one would show.
    fs::permissions(directory,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(make_private_directory(directory));
    EXPECT_EQ(permissions(directory),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(PrivateDirectory, BelowAFileItFailsWithTheReason) {
    const TempDir root;
    const fs::path file = root.path() / "file";
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // loop.
    std::ofstream(file) << "not a directory";
    // In the first path the file is the direct parent; in the second a missing directory lies
    // between, so the failure comes while making the parents.
    for (const fs::path& directory : {file / "veydra", file / "a" / "veydra"}) {
        SCOPED_TRACE(directory);
        const auto made = make_private_directory(directory);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().find("Not a directory"), std::string::npos) << made.error();
    }
}

}  // namespace
}  // namespace veydra::paths
