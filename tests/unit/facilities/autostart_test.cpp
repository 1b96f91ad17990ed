// The autostart entry: its text, where it goes, and the operations the page calls.
#include "shell/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge_call.hpp"
#include "paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::iterate_until;
using test::make_registry;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// up as a failed comparison. Binary mode and the stream copy keep NUL bytes, which the launcher
// test relies on.
std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

TEST(AutostartEntry, IsByteExactForAnOrdinaryPath) {
    // Nothing in this path needs quoting, so Exec holds it bare.
    EXPECT_EQ(autostart::entry_content("/opt/Veydra/Veydra.AppImage"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Veydra\n"
              "Comment=Veydrastartup script\n"
              "Exec=/opt/Veydra/Veydra.AppImage --minimized\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
    EXPECT_EQ(autostart::entry_path("/home/ana"), "/home/ana/.config/autostart/Veydra.desktop");
}

struct ExecCase {
    std::string_view path;
    // Without the " --minimized" that the test appends.
    std::string_view exec;  // as written after "Exec="
};

// Two layers of escaping apply. Quoting puts a backslash before a double quote, backslash, dollar
// or backtick, then the string layer doubles each backslash: a quote ends up behind two
// backslashes, and one backslash becomes four. A newline or tab is written as a backslash and a
// letter by the string layer alone, inside quotes. A percent sign is doubled with or without
// quotes and does not call for quotes by itself; nor does an accented letter.
constexpr std::array exec_cases{
    ExecCase{.path = "/opt/Veydra/veydra-app", .exec = "/opt/Veydra/veydra-app"},
    ExecCase{.path = "/opt/café/veydra", .exec = "/opt/café/veydra"},
    ExecCase{.path = "/home/ana/My Apps/Veydra.AppImage",
             .exec = R"("/home/ana/My Apps/Veydra.AppImage")"},
    ExecCase{.path = R"(/opt/say "hi"/veydra)", .exec = R"("/opt/say \\"hi\\"/veydra")"},
    ExecCase{.path = "/opt/it's/veydra", .exec = R"("/opt/it's/veydra")"},
    ExecCase{.path = R"(/opt/back\slash/veydra)", .exec = R"("/opt/back\\\\slash/veydra")"},
    ExecCase{.path = "/opt/$HOME/veydra", .exec = R"("/opt/\\$HOME/veydra")"},
    ExecCase{.path = "/opt/`id`/veydra", .exec = R"("/opt/\\`id\\`/veydra")"},
    ExecCase{.path = "/opt/100%/veydra", .exec = "/opt/100%%/veydra"},
    ExecCase{.path = "/opt/50% off/veydra", .exec = R"("/opt/50%% off/veydra")"},
    ExecCase{.path = "/opt/two\nlines/veydra", .exec = R"("/opt/two\nlines/veydra")"},
    ExecCase{.path = "/opt/tab\there/veydra", .exec = R"("/opt/tab\there/veydra")"},
    ExecCase{.path = "/opt/#1 (new); ~a|b&c*?<>/veydra",
             .exec = R"("/opt/#1 (new); ~a|b&c*?<>/veydra")"},
};

TEST(AutostartEntry, QuotesPathsWithReservedCharacters) {
    for (const auto& [path, exec] : exec_cases) {
        const std::string content = autostart::entry_content(path);
        // The newlines at both ends and the argument tie the match to the whole line, so extra
        // text before or after the path fails.
        EXPECT_NE(content.find("\nExec=" + std::string(exec) + " --minimized\n"), std::string::npos)
            << content;
    }
}

// The desktop's own launcher reads each entry back and runs the program at that very path
// with "--minimized": a small script that writes the arguments it got to a file. GLib looks
// for the program before it turns "%%" back into "%", so it refuses an entry whose program
// path holds a "%"; those entries are checked by their bytes above.
TEST(AutostartEntry, TheDesktopLauncherRunsTheProgramTheEntryNames) {
    const TempDir dir;
    const fs::path argv_file = dir.path() / "argv";
    // The launched script inherits this variable and learns from it where to write.
    const ScopedEnv output("VEYDRA_ARGV_FILE", argv_file.native());
    for (const auto& [path, exec] : exec_cases) {
        if (path.contains('%')) continue;
        // Joined as strings because each path starts with a slash: the path operator would drop
        // the temporary directory and keep only the absolute right side.
        const fs::path program = dir.path().native() + std::string(path);
        fs::create_directories(program.parent_path());
        // The script writes beside the target and renames, so the awaited file appears only once
        // complete. A NUL ends each argument, which keeps a newline inside a path unambiguous. The
        // stream is a temporary, so the script is flushed and closed before it is launched.
        std::ofstream(program) << "#!/bin/sh\n"
                                  "printf '%s\\0' \"$0\" \"$@\" >\"$VEYDRA_ARGV_FILE.tmp\"\n"
                                  "mv \"$VEYDRA_ARGV_FILE.tmp\" \"$VEYDRA_ARGV_FILE\"\n";
        // A newly written file is not executable, and the launcher needs it to be.
        fs::permissions(program, fs::perms::owner_all);
        // Otherwise the wait below would end at once on the arguments left by the previous case.
        fs::remove(argv_file);

        const std::string content = autostart::entry_content(program.native());
        GKeyFile* keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(keys, content.c_str(), content.size(),
                                              G_KEY_FILE_NONE, nullptr))
            << content;
        // The program has to exist by now, as the entry is refused, with a null result, when its
        // program cannot be found.
        GDesktopAppInfo* entry = g_desktop_app_info_new_from_keyfile(keys);
        g_key_file_unref(keys);
        ASSERT_NE(entry, nullptr) << content;
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(entry), nullptr, nullptr, &error);
        g_object_unref(entry);
        // The message is read only when the assertion fails, which is when GLib has set the error.
        ASSERT_TRUE(launched) << error->message;

        // Launching does not wait for the program to finish, so its output is awaited here.
        ASSERT_TRUE(iterate_until([&] { return fs::exists(argv_file); })) << path;
        // The NULs are added as characters; as a string literal, "\0" would add nothing.
        EXPECT_EQ(read_file(argv_file), program.native() + '\0' + "--minimized" + '\0') << path;
    }
}

// Both mean "not set" for HOME and APPIMAGE.
const std::array<std::optional<std::string>, 2> unset_or_empty{std::nullopt, ""};

// On Linux this link names the running binary, here the test itself, which gives the expected path
// without asking the code under test.
fs::path own_executable() {
    return fs::read_symlink("/proc/self/exe");
}

TEST(AutostartEntry, HomeFallsBackToThePasswordDatabase) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    for (const auto& home : unset_or_empty) {
        const ScopedEnv unset("HOME", home);
        EXPECT_EQ(paths::home_directory(), fs::path(user->pw_dir));
    }
}

// Each test gets a fresh home directory; XDG_CONFIG_HOME points elsewhere, where nothing may
// appear.
class Autostart : public testing::Test {
  protected:
    // The members are already built when this body runs, so the registry is ready and the
    // environment is set.
    Autostart() { autostart::add_autostart_operations(registry); }

    fs::path autostart_dir() const { return home.path() / ".config" / "autostart"; }
    fs::path xdg_config() const { return home.path() / "xdg-config"; }

    // Throws when the directory does not exist, so call it only after an entry was enabled.
    std::vector<std::string> autostart_files() const {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(autostart_dir())) {
            names.push_back(file.path().filename().string());
        }
        return names;
    }

    // The order of the members matters: the environment below takes its values from this
    // directory, so the directory must be made first, and it is removed last.
    const TempDir home;
    const ScopedEnv env{{"HOME", home.path().native()},
                        {"XDG_CONFIG_HOME", xdg_config().native()},
                        {"APPIMAGE", "/opt/Veydra/Veydra.AppImage"}};
    bridge::Registry registry = make_registry();
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    const fs::path entry = autostart_dir() / "Veydra.desktop";
    // Enabling therefore has to create both .config and autostart by itself.
    ASSERT_FALSE(fs::exists(home.path() / ".config"));
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");

    EXPECT_EQ(call(registry, "autostart.enable"), "null");
    EXPECT_EQ(read_file(entry), autostart::entry_content("/opt/Veydra/Veydra.AppImage"));
    // Mode 0644: the owner may write, everyone may read, and nobody may execute. The mask leaves
    // out special bits such as set-user-ID.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "true");

    // Enabling again replaces the entry and leaves no temporary file behind.
    const ScopedEnv moved("APPIMAGE", "/opt/Veydra 2/Veydra.AppImage");
    // The same registry now has to write the new path, so APPIMAGE must be read at each call and
    // not once at registration.
    EXPECT_EQ(call(registry, "autostart.enable"), "null");
    EXPECT_EQ(read_file(entry), autostart::entry_content("/opt/Veydra 2/Veydra.AppImage"));
    EXPECT_EQ(autostart_files(), std::vector<std::string>{"Veydra.desktop"});

    EXPECT_EQ(call(registry, "autostart.disable"), "null");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");
    // Disabling when there is no entry counts as success.
    EXPECT_EQ(call(registry, "autostart.disable"), "null");
    EXPECT_FALSE(fs::exists(xdg_config()));
}

TEST_F(Autostart, WithoutAnAppImageTheEntryStartsThisExecutable) {
    for (const auto& image : unset_or_empty) {
        const ScopedEnv unset("APPIMAGE", image);
        EXPECT_EQ(call(registry, "autostart.enable"), "null");
        // The running program here is the test binary, so that is what Exec must name for an unset
        // and for an empty variable alike.
        EXPECT_EQ(read_file(autostart_dir() / "Veydra.desktop"),
                  autostart::entry_content(own_executable().native()));
    }
}

TEST_F(Autostart, FailuresAnswerTheSystemsText) {
    // A plain file where a directory is needed makes the creation of autostart fail for any user,
    // even root, which a permission bit would not.
    std::ofstream(home.path() / ".config") << "not a directory";
    // Taken from the system so that the expected wording matches whatever the C library gives.
    const std::string not_a_directory = std::make_error_code(std::errc::not_a_directory).message();

    EXPECT_EQ(call(registry, "autostart.enable"), "error: " + not_a_directory);
    // The same obstacle is no error here: an entry that cannot be reached counts as not enabled.
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");
}

}  // namespace
}  // namespace veydra
