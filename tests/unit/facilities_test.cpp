// The desktop facilities the page calls through the bridge: autostart, opener, notifications.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/registry.hpp"
#include "config.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "shell/autostart.hpp"
#include "shell/notifications.hpp"
#include "shell/opener.hpp"
#include "support/notifications_interface.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra {
namespace {

namespace fs = std::filesystem;
using bridge::Reply;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using namespace std::string_view_literals;

// Bounds each single wait, not a whole test: a test that makes several calls may take a multiple
// of it.
constexpr auto wait_limit = std::chrono::seconds(10);

std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

// Runs the default main context until `done` holds; false when the wait limit passed first.
// Whoever makes `done` true from another thread wakes the context.
bool iterate_until(const std::function<bool()>& done) {
    // The steady clock keeps the limit right when the system time is changed during a wait.
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, so `done` is looked at again even if nothing wakes the
        // context. The pause is taken only when no event was ready, which keeps the loop from
        // spinning without slowing a busy one.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// A reply as text, to compare and print: the JSON value, or "error: " and the error text.
std::string outcome(const Reply& reply) {
    return reply ? compact_json(*reply) : "error: " + reply.error();
}

// Dispatches one request and runs the main loop until its reply arrives.
std::string call(const bridge::Registry& registry, std::string_view name,
                 const json& args = json::object()) {
    // The reply may be set from another thread, hence the mutex. The slot is shared with the
    // callback, so a reply arriving after the wait gave up still finds it alive.
    struct Slot {
        std::mutex mutex;
        std::optional<Reply> reply;
    };
    const auto slot = std::make_shared<Slot>();
    registry.dispatch(name, args, [slot](Reply reply) {
        const std::lock_guard lock(slot->mutex);
        slot->reply = std::move(reply);
    });
    // The lock is held only for each look at the slot and not while the context runs, so a
    // callback run by that very context can take it without deadlock.
    const bool answered = iterate_until([&] {
        const std::lock_guard lock(slot->mutex);
        return slot->reply.has_value();
    });
    if (!answered) return "no reply";
    const std::lock_guard lock(slot->mutex);
    return outcome(*slot->reply);
}

// Tasks handed to the registry run at once on the thread that hands them over, so no separate
// queue has to be drained here. Only the operations permitted by the configuration are let
// through.
bridge::Registry make_registry() {
    return bridge::Registry([](std::function<void()> task) { task(); },
                            config::permitted_operations);
}

// --- autostart ---

TEST(AutostartEntry, IsByteExactForAnOrdinaryPath) {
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
    std::string_view exec;  // as written after "Exec="
};

// Two layers of escaping add up here. Quoting turns a double quote into \" and the key file then
// doubles the backslash, giving \\"; a single backslash grows to two and then four. A newline or
// tab needs only the key file's layer, so it becomes one backslash and a letter. A percent sign is
// doubled but does not call for quotes by itself, and neither does a letter such as é.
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
        // The search text runs from the newline before "Exec=" to the one after the argument, so
        // the whole line has to match and "--minimized" has to stand outside the quotes.
        const std::string content = autostart::entry_content(path);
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
    const ScopedEnv output("VEYDRA_ARGV_FILE", argv_file.native());
    for (const auto& [path, exec] : exec_cases) {
        if (path.contains('%')) continue;
        // Joined as strings because the case's path starts with a slash: the path operator would
        // take it as absolute and drop the temporary directory.
        const fs::path program = dir.path().native() + std::string(path);
        fs::create_directories(program.parent_path());
        // The script writes to a temporary name and renames it, so the wait below never sees a
        // half-written file. NUL after each argument keeps a path with a newline in it
        // unambiguous.
        std::ofstream(program) << "#!/bin/sh\n"
                                  "printf '%s\\0' \"$0\" \"$@\" >\"$VEYDRA_ARGV_FILE.tmp\"\n"
                                  "mv \"$VEYDRA_ARGV_FILE.tmp\" \"$VEYDRA_ARGV_FILE\"\n";
        fs::permissions(program, fs::perms::owner_all);
        // Removes what the previous case wrote; otherwise the wait would end at once on old
        // arguments.
        fs::remove(argv_file);

        const std::string content = autostart::entry_content(program.native());
        GKeyFile* keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(keys, content.c_str(), content.size(),
                                              G_KEY_FILE_NONE, nullptr))
            << content;
        GDesktopAppInfo* entry = g_desktop_app_info_new_from_keyfile(keys);
        g_key_file_unref(keys);
        ASSERT_NE(entry, nullptr) << content;
        // GLib fills this in only on failure, and the message is read only when the assertion
        // fails, so the null pointer is never followed after a successful launch.
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(entry), nullptr, nullptr, &error);
        g_object_unref(entry);
        ASSERT_TRUE(launched) << error->message;

        // The launch returns once the process is started, not when the script is done, so the file
        // has to be waited for.
        ASSERT_TRUE(iterate_until([&] { return fs::exists(argv_file); })) << path;
        // The NULs are appended as single characters because a string literal would be cut at the
        // first one.
        EXPECT_EQ(read_file(argv_file), program.native() + '\0' + "--minimized" + '\0') << path;
    }
}

// Both mean "not set" for HOME and APPIMAGE.
const std::array<std::optional<std::string>, 2> unset_or_empty{std::nullopt, ""};

// Resolves the link the kernel keeps to the running binary, which in these tests is the test
// program itself.
fs::path own_executable() {
    return fs::read_symlink("/proc/self/exe");
}

TEST(AutostartEntry, HomeFallsBackToThePasswordDatabase) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    for (const auto& home : unset_or_empty) {
        // One round removes HOME from the environment and the other sets it to an empty string;
        // both have to lead to the directory in the user's password entry.
        const ScopedEnv unset("HOME", home);
        EXPECT_EQ(paths::home_directory(), fs::path(user->pw_dir));
    }
}

// Each test gets a fresh home directory; XDG_CONFIG_HOME points elsewhere, where nothing may
// appear.
class Autostart : public testing::Test {
  protected:
    // Runs after the members below are initialised, so the environment is already in place and the
    // registry exists when the operations are added.
    Autostart() { autostart::add_autostart_operations(registry); }

    fs::path autostart_dir() const { return home.path() / ".config" / "autostart"; }
    fs::path xdg_config() const { return home.path() / "xdg-config"; }

    std::vector<std::string> autostart_files() const {
        std::vector<std::string> names;
        // The iterator throws when the directory does not exist, so call this only after an
        // enable. The order of the names is unspecified, which matters once there is more than
        // one.
        for (const auto& file : fs::directory_iterator(autostart_dir())) {
            names.push_back(file.path().filename().string());
        }
        return names;
    }

    // The order of these members matters: the environment is built from paths inside `home`, so
    // the directory must come first. Destruction runs the other way, ending with the directory.
    const TempDir home;
    const ScopedEnv env{{"HOME", home.path().native()},
                        {"XDG_CONFIG_HOME", xdg_config().native()},
                        {"APPIMAGE", "/opt/Veydra/Veydra.AppImage"}};
    bridge::Registry registry = make_registry();
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    const fs::path entry = autostart_dir() / "Veydra.desktop";
    // Nothing exists below the home yet, so the enable has to create both .config and autostart,
    // and asking for the state before that must answer false rather than an error.
    ASSERT_FALSE(fs::exists(home.path() / ".config"));
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");

    EXPECT_EQ(call(registry, "autostart.enable"), "null");
    EXPECT_EQ(read_file(entry), autostart::entry_content("/opt/Veydra/Veydra.AppImage"));
    // Mode 0644: the owner may write, everyone may read, and nobody may execute the entry.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "true");

    // Enabling again replaces the entry and leaves no temporary file behind.
    const ScopedEnv moved("APPIMAGE", "/opt/Veydra 2/Veydra.AppImage");
    EXPECT_EQ(call(registry, "autostart.enable"), "null");
    EXPECT_EQ(read_file(entry), autostart::entry_content("/opt/Veydra 2/Veydra.AppImage"));
    EXPECT_EQ(autostart_files(), std::vector<std::string>{"Veydra.desktop"});

    EXPECT_EQ(call(registry, "autostart.disable"), "null");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");
    // Disabling with no entry left is a success, not an error, so the page may repeat it.
    EXPECT_EQ(call(registry, "autostart.disable"), "null");
    EXPECT_FALSE(fs::exists(xdg_config()));
}

TEST_F(Autostart, WithoutAnAppImageTheEntryStartsThisExecutable) {
    for (const auto& image : unset_or_empty) {
        // Overrides the fixture's APPIMAGE for one round: first with the variable absent, then
        // with it empty.
        const ScopedEnv unset("APPIMAGE", image);
        EXPECT_EQ(call(registry, "autostart.enable"), "null");
        EXPECT_EQ(read_file(autostart_dir() / "Veydra.desktop"),
                  autostart::entry_content(own_executable().native()));
    }
}

TEST_F(Autostart, FailuresAnswerTheSystemsText) {
    // A plain file where the directory should be makes creating anything below it fail with "not a
    // directory", even for root, whom permission bits would not stop.
    std::ofstream(home.path() / ".config") << "not a directory";
    // Taken from the system's own error table, so the test does not depend on how the C library
    // words the message.
    const std::string not_a_directory = std::make_error_code(std::errc::not_a_directory).message();

    EXPECT_EQ(call(registry, "autostart.enable"), "error: " + not_a_directory);
    // The same obstacle is no error for the query: an entry that cannot exist is simply not
    // enabled.
    EXPECT_EQ(call(registry, "autostart.is_enabled"), "false");
}

// --- opener ---

class Opener : public testing::Test {
  protected:
    // Stands in for the desktop's launcher: it records each URL it is handed and answers before
    // returning. `launch_error` is read at every launch, so a test can set it after the fixture is
    // built; while it is empty, launches succeed.
    Opener() {
        opener::add_opener_operations(registry,
                                      [this](const std::string& url, opener::LaunchDone done) {
                                          opened.push_back(url);
                                          if (launch_error) {
                                              done(std::unexpected(*launch_error));
                                          } else {
                                              done({});
                                          }
                                      });
    }

    std::vector<std::string> opened;
    std::optional<std::string> launch_error;
    bridge::Registry registry = make_registry();
};

struct UrlCase {
    std::string_view url;
    bool openable;
};

// Schemes are matched without regard to case and as a whole: "httpx" is not http, and
// "https.example.org/path" has no scheme at all. The entry with a NUL needs its sv suffix, since a
// view made from a plain literal would stop at the NUL and leave an openable https link.
constexpr std::array url_cases{
    UrlCase{.url = "https://bridges.example.org/options", .openable = true},
    UrlCase{.url = "http://127.0.0.1:8080/check?x=1#top", .openable = true},
    UrlCase{.url = "HTTPS://EXAMPLE.ORG/", .openable = true},
    UrlCase{.url = "hTtP://example.org", .openable = true},
    UrlCase{.url = "mailto:support@example.org?subject=Veydra", .openable = true},
    UrlCase{.url = "MAILTO:support@example.org", .openable = true},
    UrlCase{.url = "tel:+33123456789", .openable = true},
    UrlCase{.url = "Tel:+33123456789", .openable = true},
    UrlCase{.url = "file:///etc/passwd", .openable = false},
    UrlCase{.url = "javascript:alert(1)", .openable = false},
    UrlCase{.url = "data:text/html,<b>hi</b>", .openable = false},
    UrlCase{.url = "ftp://example.org/file", .openable = false},
    UrlCase{.url = "about:blank", .openable = false},
    UrlCase{.url = "httpx://example.org", .openable = false},
    UrlCase{.url = "https.example.org/path", .openable = false},
    UrlCase{.url = "//example.org/path", .openable = false},
    UrlCase{.url = "relative/page.html", .openable = false},
    UrlCase{.url = "", .openable = false},
    // Whatever follows a NUL byte must not hide behind a harmless start.
    UrlCase{.url = "https://example.org\0javascript:alert(1)"sv, .openable = false},
};

TEST_F(Opener, OpensOnlyWebMailAndPhoneLinks) {
    for (const auto& [url, openable] : url_cases) {
        // The list grows across the cases, so it is emptied to show what this URL alone caused.
        opened.clear();
        // The predicate and the operation are both checked, so the two cannot come to disagree
        // about a URL unnoticed.
        EXPECT_EQ(opener::is_openable_url(url), openable) << url;
        if (openable) {
            EXPECT_EQ(call(registry, "opener.open_url", {{"url", url}}), "null") << url;
            EXPECT_EQ(opened, std::vector<std::string>{std::string(url)});
        } else {
            EXPECT_EQ(call(registry, "opener.open_url", {{"url", url}}),
                      "error: Not allowed to open " + std::string(url) +
                          ": only http, https, mailto and tel links");
            EXPECT_TRUE(opened.empty()) << url;
        }
    }
}

TEST_F(Opener, RefusesAMissingOrNonStringUrl) {
    // Covers an absent, null, numeric and array value, a link under another key, and arguments
    // that are not an object at all. All get the same text, and the launcher is never reached.
    for (const json& args : {json::object(), json{{"url", nullptr}}, json{{"url", 5}},
                             json{{"url", json::array({"https://example.org"})}},
                             json{{"href", "https://example.org"}}, json::array()}) {
        EXPECT_EQ(call(registry, "opener.open_url", args),
                  "error: opener.open_url needs the url as a string")
            << args;
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, AnswersWithTheLaunchersError) {
    launch_error = "No application is registered as handling this file";
    EXPECT_EQ(call(registry, "opener.open_url", {{"url", "https://example.org"}}),
              "error: No application is registered as handling this file");
    // The URL was recorded, so the error came back from the launcher and not from the check of the
    // scheme before it.
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org"});
}

// A scheme no application handles: the desktop's answer comes back as the error text, and
// nothing is opened.
TEST(OpenerDefaultLauncher, AnswersWithTheDesktopsErrorText) {
    // Empty means not answered yet, which has to be told apart from an answer of success. The
    // launcher may reply later from the main loop, hence the wait below.
    std::optional<std::expected<void, std::string>> result;
    opener::default_launcher()(
        "x-veydra-unhandled:nothing",
        [&](std::expected<void, std::string> launched) { result = std::move(launched); });
    ASSERT_TRUE(iterate_until([&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    // The wording belongs to the desktop and may be translated, so only its presence is checked.
    EXPECT_FALSE(result->error().empty());
}

// --- notifications ---

using test::notifications_interface_xml;
using test::notifications_name;
using test::notifications_path;

// A notification service on a connection of its own to the session bus. It records every
// call with its arguments in D-Bus text form, numbers notifications from 1 and refuses to
// close one it never showed.
class FakeNotificationService {
  public:
    // Connects and takes the service's name; `error` says why not when that fails or another
    // service holds the name already.
    bool start(std::string& error) {
        GError* failure = nullptr;
        // A private connection, not GLib's shared one, makes the fake a separate peer on the bus
        // that can go away by itself. The message bus flag has GLib perform the Hello exchange,
        // without which the bus accepts no other calls.
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        if (connection_ == nullptr) return fail(failure, error);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_interface_xml, nullptr);
        static const GDBusInterfaceVTable vtable = [] {
            GDBusInterfaceVTable table{};
            table.method_call = on_method_call;
            return table;
        }();
        // GLib delivers the calls in the main context that is the default here, so they are
        // handled while `call` runs its loop, on the test's own thread; that is why `calls_` needs
        // no lock. The object keeps a raw pointer to this service, which must stay where it is
        // until it is unregistered. Registering before taking the name means whoever finds the
        // name also finds the object.
        object_ = g_dbus_connection_register_object(
            connection_, notifications_path, node->interfaces[0], &vtable, this, nullptr, &failure);
        g_dbus_node_info_unref(node);
        if (object_ == 0) return fail(failure, error);

        // With this flag the bus refuses the name at once when it is taken instead of putting the
        // connection in a queue. Only the answer 1 means ownership; a failed call gives 0 and
        // counts as a refusal too.
        constexpr guint32 do_not_queue = 4;
        constexpr guint32 primary_owner = 1;
        const guint32 answer =
            bus_call("RequestName", g_variant_new("(su)", notifications_name, do_not_queue));
        if (answer != primary_owner) error = "another notification service runs on this bus";
        return answer == primary_owner;
    }

    ~FakeNotificationService() {
        if (connection_ == nullptr) return;
        // Released before the connection goes, so that the bus forgets the name at once.
        bus_call("ReleaseName", g_variant_new("(s)", notifications_name));
        // `object_` is 0 when start stopped before registering, and then there is nothing to
        // withdraw.
        if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    const std::vector<std::string>& calls() const { return calls_; }

  private:
    // Takes over the GError, moves its text to `error` and frees it. It always returns false, so
    // that start can return the call directly.
    static bool fail(GError* failure, std::string& error) {
        error = failure->message;
        g_error_free(failure);
        return false;
    }

    // Calls the bus itself and returns the first number of its answer, 0 on failure.
    guint32 bus_call(const char* method, GVariant* parameters) {
        // Blocks without needing the main loop, so it also works in the destructor. An answer of
        // another type than one number is an error to GLib and ends up as 0, like a failed call.
        GVariant* answer = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (answer == nullptr) return 0;
        guint32 number = 0;
        g_variant_get(answer, "(u)", &number);
        g_variant_unref(answer);
        return number;
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<FakeNotificationService*>(data);
        // TRUE asks for type annotations, which is where "uint32 0" and "@as []" in the expected
        // texts come from.
        gchar* printed = g_variant_print(parameters, TRUE);
        self.calls_.push_back(std::string(method) + " " + printed);
        g_free(printed);

        if (std::string_view(method) == "Notify") {
            // Incremented before it is sent, so the first notification is 1 and `shown_` is always
            // the highest number given out.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self.shown_));
            return;
        }
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        // Numbers from 1 to `shown_` are accepted. After one Notify, 1 is closed and 99 is
        // refused. Closing does not forget a number, so the same one may be closed twice.
        if (id == 0 || id > self.shown_) {
            const std::string text = "No notification " + std::to_string(id);
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", text.c_str());
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    guint32 shown_ = 0;
    std::vector<std::string> calls_;
};

// These need a session bus of their own: ctest runs them under dbus-run-session.
class Notifications : public testing::Test {
  protected:
    Notifications() { notifications::add_notification_operations(registry); }

    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no session bus; ctest runs these under dbus-run-session";
        }
        service = std::make_unique<FakeNotificationService>();
        // A bus where the name is already taken skips the test, because the notifications would go
        // to that other service and not be recorded.
        if (std::string error; !service->start(error)) GTEST_SKIP() << error;
    }

    // Held by pointer so that a test can end the service midway and go on with the bus still
    // running.
    std::unique_ptr<FakeNotificationService> service;
    bridge::Registry registry = make_registry();
};

TEST_F(Notifications, PermissionIsAlwaysGranted) {
    EXPECT_EQ(call(registry, "notifications.is_permission_granted"), "true");
    // The reply is compared as JSON, so the quotes are part of the expected text.
    EXPECT_EQ(call(registry, "notifications.request_permission"), R"("granted")");
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(Notifications, NotifySendsTitleAndBodyToTheService) {
    EXPECT_EQ(call(registry, "notifications.notify",
                   {{"title", "Veydra"}, {"body", "Tor est prêt — 100 %"}}),
              "null");
    EXPECT_EQ(call(registry, "notifications.notify", {{"title", "Box connected"}}), "null");
    // The second call has no body and is sent with an empty string. The 0 replaces no earlier
    // notification, and the closing -1 leaves the display time to the service.
    EXPECT_EQ(service->calls(),
              (std::vector<std::string>{
                  "Notify ('Veydra', uint32 0, '', 'Veydra', 'Tor est prêt — 100 %', @as [], "
                  "@a{sv} {}, -1)",
                  "Notify ('Veydra', uint32 0, '', 'Box connected', '', @as [], @a{sv} {}, -1)",
              }));
}

TEST_F(Notifications, CancelClosesTheNotification) {
    // The reply is only "null" and does not tell the number; the cancel below relies on the fake
    // giving 1 to its first notification.
    ASSERT_EQ(call(registry, "notifications.notify", {{"title", "Veydra"}}), "null");
    EXPECT_EQ(call(registry, "notifications.cancel", {{"id", 1}}), "null");
    EXPECT_EQ(service->calls().back(), "CloseNotification (uint32 1,)");

    // The service's own refusal is the reply.
    const std::string refused = call(registry, "notifications.cancel", {{"id", 99}});
    EXPECT_TRUE(refused.starts_with("error: ")) << refused;
    // GLib puts the D-Bus error name before the remote text, so the message is searched for and
    // not compared whole.
    EXPECT_NE(refused.find("No notification 99"), std::string::npos) << refused;
}

TEST_F(Notifications, MalformedArgumentsReachNoService) {
    // A null body is refused although an absent one is fine. For the id, 4294967296 is 2 to the
    // power of 32, one more than an unsigned 32-bit number holds; cut to 32 bits it would become
    // 0.
    const std::array<std::pair<std::string_view, json>, 7> cases{{
        {"notifications.notify", json::object()},
        {"notifications.notify", {{"title", 3}}},
        {"notifications.notify", {{"title", "Veydra"}, {"body", nullptr}}},
        {"notifications.cancel", json::object()},
        {"notifications.cancel", {{"id", -1}}},
        {"notifications.cancel", {{"id", "1"}}},
        {"notifications.cancel", {{"id", 4294967296U}}},
    }};
    for (const auto& [operation, args] : cases) {
        // The error starts with the operation's name, which tells a refusal of the arguments from
        // an error sent by the bus or the service.
        EXPECT_TRUE(call(registry, operation, args).starts_with("error: " + std::string(operation)))
            << operation << " " << args;
    }
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(Notifications, WithoutAServiceTheBusErrorIsTheReply) {
    // The destructor gives up the name and closes the connection before it returns, so the next
    // call finds no owner for the name on a bus that still answers.
    service.reset();
    const std::string reply = call(registry, "notifications.notify", {{"title", "Veydra"}});
    EXPECT_TRUE(reply.starts_with("error: ")) << reply;
    EXPECT_NE(reply.find(notifications_name), std::string::npos) << reply;
}

}  // namespace
}  // namespace veydra
