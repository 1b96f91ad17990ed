/*
 * Runs install() on real files in temporary directories and checks the returned result together
 * with what is left on disk. Program sets up an installed file with known content and mode, and
 * the packages are this machine's own program, whole or with header bytes patched, or plain text.
 * After each call the tests look at the directory again, so a stray file, a lost mode or a changed
 * link shows up even when the result itself looks right.
 */
#include "updater/install.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "programs.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;
using test::patched;
using test::program_of_this_machine;
using test::read_file;
using test::write_file;

// The `{}` becomes a default-constructed directory_iterator, which is the end. Hidden names count
// too, so a temporary file left beside the program turns 1 into 2.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
// 0100751 becomes 0751. stat follows links, so a link gives its target's mode. If stat fails, the
// test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// A program file of version 1.0.0 in a directory of its own.
struct Program {
    // Must stay above `file`, whose initializer calls dir.path(); members are initialized in
    // declaration order.
    test::TempDir dir;
    fs::path file = dir.path() / "Veydra.AppImage";
    std::string content = "#!/bin/sh\necho 1.0.0\n";

    explicit Program(mode_t mode = 0751) {
        write_file(file, content);
        // Sets the bits exactly, whatever the umask. 0751 is not what a usual umask of 022 leaves
        // on a new file (0644 or 0755), so finding it later means the mode was carried over.
        fs::permissions(file, static_cast<fs::perms>(mode));
    }
};

TEST(UpdaterInstall, FailsWithoutTouchingAnythingWhenTheProgramIsMissing) {
    const test::TempDir dir;
    const auto installed = install(dir.path() / "absent", program_of_this_machine());
    ASSERT_FALSE(installed.has_value());
    // Only the two ends of the message are compared; the path between them is left open here.
    EXPECT_TRUE(installed.error().starts_with("cannot install the update over "))
        << installed.error();
    EXPECT_TRUE(installed.error().ends_with("No such file or directory")) << installed.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UpdaterInstall, PutsAProgramOfThisMachineInPlaceAndItRuns) {
    const Program program;
    const std::string package = program_of_this_machine();

    const auto installed = install(program.file, package);

    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(program.file), package);
    // The package is passed as a bare string with no mode, so this one can only come from the file
    // that was replaced.
    EXPECT_EQ(mode_of(program.file), 0751u);
    EXPECT_EQ(entries(program.dir.path()), 1u);
    // system() gives 0 only if the shell could start the file and it exited with 0. The quotes
    // keep the shell from splitting the path.
    EXPECT_EQ(std::system(fmt::format("'{}'", program.file.string()).c_str()), 0);
}

// Anything that would leave nothing that starts is refused before a byte is written.
TEST(UpdaterInstall, RefusesWhatIsNotAProgramForThisMachine) {
    struct Case {
        std::string_view name;
        std::string package;
        std::string why;  // after "cannot install the update over <program>: "
    };
    const std::string elf = program_of_this_machine();
    // e_type and e_machine with their bytes the other way round, as a big-endian file has them.
    constexpr auto type_at = offsetof(Elf64_Ehdr, e_type);
    // The two fields are adjacent 16-bit values, so four bytes from type_at cover both: type 3 on
    // x86_64 goes from 03 00 3E 00 to 00 03 00 3E. With only EI_DATA changed, a reader that
    // follows the byte order would see machine 0x3E00 instead of 62.
    const std::string swapped = {elf[type_at + 1], elf[type_at], elf[type_at + 3],
                                 elf[type_at + 2]};
    const auto other = test::other_machine();
    const auto here_name = test::this_machine_name();
    const std::string not_elf =
        "the update is not a program for this machine (not an ELF executable)";
    const auto for_machines = [](std::string_view package, std::string_view running) {
        return fmt::format("the update is not a program for this machine ({}, this is {})", package,
                           running);
    };
    // Forty bytes still hold the ELF magic but not the whole 64-byte header, and that counts as
    // not ELF, as does an object file with a complete header. Word size and byte order are named
    // only in the case where they differ, and then for both sides, as in "x86_64 32-bit, this is
    // x86_64 64-bit".
    const std::vector<Case> cases{
        {"a shell script", "#!/bin/sh\necho 1.1.0\n", not_elf},
        {"nothing", "", not_elf},
        {"the ELF header cut short", elf.substr(0, 40), not_elf},
        {"an object file", patched(elf, type_at, test::little_endian_half(ET_REL)), not_elf},
        {"a program for another processor", test::program_of_other_machine(),
         for_machines(other.name, here_name)},
        {"a 32-bit program", patched(elf, EI_CLASS, std::string(1, ELFCLASS32)),
         for_machines(here_name + " 32-bit", here_name + " 64-bit")},
        {"a big-endian program",
         patched(patched(elf, EI_DATA, std::string(1, ELFDATA2MSB)), type_at, swapped),
         for_machines(here_name + " big-endian", here_name + " little-endian")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the checks below never see what an earlier case left.
        const Program program;

        const auto installed = install(program.file, c.package);

        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), fmt::format("cannot install the update over {}: {}",
                                                 program.file.string(), c.why));
        EXPECT_EQ(read_file(program.file), program.content);
        EXPECT_EQ(mode_of(program.file), 0751u);
        EXPECT_EQ(entries(program.dir.path()), 1u);
    }
}

// A link made to start the program (a launcher's, a versioned image's) keeps starting it: the
// file it leads to is replaced where it lies, and the link stays.
TEST(UpdaterInstall, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
    const Program program(0750);
    // Kept apart from the program's directory so that the two counts at the end show on which side
    // a leftover file lies.
    const test::TempDir links;
    const fs::path link = links.path() / "veydra";
    fs::create_symlink(program.file, link);
    const std::string package = program_of_this_machine();

    const auto installed = install(link, package);

    ASSERT_TRUE(installed.has_value()) << installed.error();
    // Replacing the link itself would leave a regular file here. The check has to stop the test,
    // because read_symlink throws on anything but a link.
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), program.file);
    EXPECT_EQ(read_file(program.file), package);
    EXPECT_EQ(mode_of(program.file), 0750u);
    EXPECT_EQ(entries(program.dir.path()), 1u);
    EXPECT_EQ(entries(links.path()), 1u);
}

TEST(UpdaterInstall, RefusesALinkThatLeadsNowhere) {
    const test::TempDir dir;
    const fs::path link = dir.path() / "veydra";
    fs::create_symlink(dir.path() / "gone", link);

    const auto installed = install(link, program_of_this_machine());

    ASSERT_FALSE(installed.has_value());
    // The message names the link that was passed in, not the missing target.
    EXPECT_EQ(installed.error(), fmt::format("cannot install the update over {}: No such file "
                                             "or directory",
                                             link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    // The target would lie in this same directory, so creating it would make the count 2.
    EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace veydra::updater
