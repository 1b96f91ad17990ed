/*
 * Drives the updater through the bridge registry, from a dispatched command to its reply, its
 * progress events, the program file on disk and the restart. A test scripts the update server,
 * registers the updater with settings that must be final by then, and calls operations by name. A
 * page check yields a `rid`, which the install takes to find the release again. Work runs on a
 * task pool, so progress is collected under a mutex and the restart is seen through a future.
 * Failed installs are followed by a look at the program file, which must keep its content and
 * mode.
 */
#include "updater/facility.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.hpp"
#include "bridge/registry.hpp"
#include "config.hpp"
#include "json_text.hpp"
#include "programs.hpp"
#include "runtime.hpp"
#include "support/failure_printer.hpp"
#include "support/package_version.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::description;
using test::program_of_this_machine;
using test::read_file;
using test::ReleaseSigner;
using test::UpdateServer;
using test::write_file;

// The whole text is compared, so the order of the fields and the explicit nulls both count. A
// default UpdateInfo reads the same as the command's answer when there is no update.
TEST(UpdaterUpdateInfo, WritesItsFieldsInOrderWithNullsForNone) {
    EXPECT_EQ(compact_json(to_json(UpdateInfo{})),
              R"({"available":false,"version":null,"date":null,"body":null})");
    EXPECT_EQ(
        compact_json(to_json({.available = true,
                              .version = "1.1.0",
                              .date = "2026-12-01 10:30:00.0 +00:00:00",
                              .body = "Notes"})),
        R"({"available":true,"version":"1.1.0","date":"2026-12-01 10:30:00.0 +00:00:00","body":"Notes"})");
}

// The bridge as the page reaches it, with the updater's command and operations registered
// and background work on a task pool; progress events recorded as the page would get them.
class UpdaterBridge : public testing::Test {
  protected:
    UpdaterBridge() {
        settings_.endpoint = server_.url("/api/update.json");
        settings_.public_key = tool_.public_key_setting("trusted");
    }

    // Left to each test instead of the constructor, since some change settings_ first and a later
    // change would not reach the updater. The restart callback fulfils a promise, which can be
    // done once, so a test can take one restart at most.
    void register_updater_with(Settings settings, http::Client client) {
        register_updater(
            registry_, events_,
            {.settings = std::move(settings),
             .http = std::move(client),
             .spawn = [this](std::function<void()> task) { tasks_.spawn(std::move(task)); },
             .restart = [this](const fs::path& program) { restarted_.set_value(program); },
             .record = checks_});
    }

    // How the last check went, as a problem report reads it.
    std::string last_check() const {
        const auto last = checks_->last();
        return last ? last->text : "none";
    }

    // Dispatches and waits for the reply, which may come from a thread of the pool. After 20
    // seconds without one the test is marked failed and gets an ordinary failure, so that it ends
    // instead of hanging.
    bridge::Reply call(std::string_view name, const json& args = json::object()) {
        std::promise<bridge::Reply> reply;
        auto future = reply.get_future();
        registry_.dispatch(name, args,
                           [&reply](bridge::Reply r) { reply.set_value(std::move(r)); });
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return std::unexpected(
                bridge::Failure{.code = contract::error::internal, .text = "no answer"});
        }
        return future.get();
    }

    // Serves release 1.1.0 of `package` signed by `signer` with `trusted_comment`; returns
    // the check's `rid`.
    std::uint64_t offer(std::string_view package, std::string_view signer,
                        std::string_view served_package,
                        std::string_view trusted_comment = "Veydra 1.1.0") {
        // The signature covers `package`, while the download gets `served_package`: passing two
        // different texts stands for bytes changed after signing. Version 1.1.0 is above the 1.0.0
        // in settings_, so the check offers it.
        server_.answer("/api/update.json",
                       {.body = description("1.1.0", server_.url("/veydra.AppImage"),
                                            tool_.signature_of(signer, package, trusted_comment))});
        server_.answer("/veydra.AppImage", {.body = std::string(served_package),
                                            .content_type = "application/octet-stream"});
        // An install accepts only a `rid` that a check has handed out, so the offer goes through a
        // real page check. The updater must be registered before this.
        const auto update = call("updater.check");
        EXPECT_TRUE(update.has_value()) << update.error();
        // Handles count from 1, so the 0 of a failed check names no release.
        return update ? (*update)["rid"].get<std::uint64_t>() : 0;
    }

    // The page's view of the progress channel: each message's `event`, in order.
    std::vector<std::string> progress_events() const {
        const std::scoped_lock lock(mutex_);
        std::vector<std::string> names;
        for (const auto& message : delivered_) names.push_back(json::parse(message)["event"]);
        return names;
    }

    // Adds up the `chunkLength` of the Progress messages; Started and Finished carry no such field
    // and are passed over.
    std::uint64_t progress_bytes() const {
        const std::scoped_lock lock(mutex_);
        std::uint64_t total = 0;
        for (const auto& message : delivered_) {
            const auto parsed = json::parse(message);
            if (parsed["event"] == "Progress")
                total += parsed["data"]["chunkLength"].get<std::uint64_t>();
        }
        return total;
    }

    // A program file in a directory of its own, found through APPIMAGE as the running one.
    struct Program {
        // The order of the members matters: the path is made from the directory and the variable
        // from the path. They go in reverse, so APPIMAGE is restored before the directory is
        // removed.
        test::TempDir dir;
        fs::path file = dir.path() / "Veydra.AppImage";
        test::ScopedEnv appimage{"APPIMAGE", file.string()};
    };

    // Despite its name it also serves after a successful install, with the new package as
    // `content`: it compares the file with whatever content and mode it is given.
    static void expect_unchanged(const Program& program, std::string_view content, mode_t mode) {
        EXPECT_EQ(read_file(program.file), content);
        struct stat status {};
        ASSERT_EQ(::stat(program.file.c_str(), &status), 0);
        // The mask drops the file type from st_mode and keeps the permission bits together with
        // setuid, setgid and sticky, so 0754 can be compared directly.
        EXPECT_EQ(status.st_mode & 07777, mode);
        // Nothing left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(program.dir.path()), {}), 1);
    }

    // For tests that run several cases on one registration, where messages of the case before
    // would otherwise come first.
    void clear_delivered() {
        const std::scoped_lock lock(mutex_);
        delivered_.clear();
    }

    // Polls without waiting and without taking the value, so a test can still call get() on the
    // future afterwards, which works once.
    bool restarted() const { return restart_seen_.wait_for(0s) == std::future_status::ready; }

    ReleaseSigner tool_;
    UpdateServer server_;
    // Fixed values, so the version comparisons and the `linux-x86_64` lookup come out alike on
    // whatever machine runs the tests. The packages that get installed are built for the real
    // machine instead.
    Settings settings_{.current_version = "1.0.0", .target = target_for("Linux", "x86_64")};
    // Guards delivered_, which the event sink fills while a task runs and the test reads. Mutable
    // so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> delivered_;
    // Keeps the payload alone, not the event's name or number. The sink uses mutex_ and
    // delivered_, which are therefore declared before it.
    bridge::EventHub events_{[this](std::string_view, std::uint64_t, const std::string& payload) {
        const std::scoped_lock lock(mutex_);
        delivered_.push_back(payload);
    }};
    std::promise<fs::path> restarted_;
    // Has to follow restarted_, from which it is initialised; a promise gives out its future once.
    std::future<fs::path> restart_seen_ = restarted_.get_future();
    // Shared with the registered updater: that side writes how a check went, and last_check()
    // reads it here.
    std::shared_ptr<CheckRecord> checks_ = std::make_shared<CheckRecord>();
    // The callback names tasks_, which is built after the registry, so nothing may be dispatched
    // before the fixture is complete.
    bridge::Registry registry_{
        [this](std::function<void()> task) { tasks_.spawn(std::move(task)); }};
    runtime::TaskPool tasks_;  // last: its tasks end before the rest goes
};

TEST_F(UpdaterBridge, CheckForUpdatesAnswersWhatTheServerSays) {
    struct Case {
        std::string_view name;
        int status;
        std::string_view body;
        std::string_view reply;  // JSON text of a success, or the failure text
        bool fails = false;      // a failure text ending in ": " is a prefix
    };
    constexpr std::string_view none =
        R"({"available":false,"version":null,"date":null,"body":null})";
    // The address and signature may stand at the top level or under `platforms`, and both forms
    // are accepted. A release must be newer than 1.0.0, which 1.0.0-rc.1 is not, as a pre-release
    // sorts before its release. The date keeps its own offset: 12:30:00.25+02:00 becomes
    // "12:30:00.25 +02:00:00" and is not turned into UTC. The signature "s" is no real one, yet
    // the update is offered: a check does not judge it, the download does.
    constexpr std::array cases{
        Case{"no update", 204, "", none},
        Case{"the running version", 200,
             R"({"version":"1.0.0","url":"https://p/a","signature":"s"})", none},
        Case{"an older version", 200, R"({"version":"0.9.0","url":"https://p/a","signature":"s"})",
             none},
        Case{"a pre-release of the running version", 200,
             R"({"version":"1.0.0-rc.1","url":"https://p/a","signature":"s"})", none},
        Case{"newer, without pub_date and notes", 200,
             R"({"version":"1.1.0","url":"https://p/a","signature":"s"})",
             R"({"available":true,"version":"1.1.0","date":null,"body":null})"},
        Case{
            "newer, with everything", 200,
            R"({"version":"1.1.0","notes":"Faster start","pub_date":"2026-12-01T12:30:00.25+02:00",
                 "platforms":{"linux-x86_64":{"url":"https://p/a","signature":"s"}}})",
            R"({"available":true,"version":"1.1.0","date":"2026-12-01 12:30:00.25 +02:00:00","body":"Faster start"})"},
        Case{"server error", 500, "oops",
             "Erreur vérification MAJ : update endpoint did not respond with a successful status "
             "code",
             true},
        Case{
            "no entry for this platform", 200,
            R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://p/a","signature":"s"}}})",
            "Erreur vérification MAJ : the platform `linux-x86_64` was not found in the response "
            "`platforms` object",
            true},
        Case{"not JSON", 200, "<html>Update page</html>",
             "Erreur vérification MAJ : failed to deserialize update response: ", true},
    };
    register_updater_with(settings_, server_.client());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/api/update.json", {.status = c.status, .body = std::string(c.body)});
        const auto reply = call("check_for_updates");
        ASSERT_EQ(reply.has_value(), !c.fails)
            << (reply ? compact_json(*reply) : reply.error().text);
        if (reply) {
            // Compared as text, so a missing null or another field order would fail here.
            EXPECT_EQ(compact_json(*reply), c.reply);
        } else if (c.reply.ends_with(": ")) {
            // What follows this prefix is the JSON parser's own wording, which the test does not
            // pin down.
            EXPECT_TRUE(reply.error().text.starts_with(c.reply)) << reply.error();
        } else {
            EXPECT_EQ(reply.error().text, c.reply);
        }
        // The code is the same whatever the cause, be it the server, the platform or the JSON;
        // only the text tells them apart.
        if (!reply) {
            EXPECT_EQ(reply.error().code.name(), "update_check_failed");
        }
    }
}

TEST_F(UpdaterBridge, CheckAsksForJsonWithThePlaceholdersFilledIn) {
    // One placeholder has its braces percent-encoded, as an address looks after passing through a
    // URL library. It must be filled in like the plain ones: `t` arrives as linux-x86_64.
    settings_.endpoint = server_.url(
        "/api/update.json?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&k={{bundle_type}}");
    register_updater_with(settings_, server_.client());
    server_.answer("/api/update.json", {.status = 204});

    ASSERT_TRUE(call("check_for_updates").has_value());

    const auto requests = server_.requests();
    // One check makes one request, so the values below are those of the check just made.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
    EXPECT_EQ(requests[0].get_param_value("v"), "1.0.0");
    EXPECT_EQ(requests[0].get_param_value("t"), "linux-x86_64");
    EXPECT_EQ(requests[0].get_param_value("a"), "x86_64");
    EXPECT_EQ(requests[0].get_param_value("k"), "appimage");
}

TEST_F(UpdaterBridge, OnlyAVerifiedHttpsServerIsAsked) {
    // Each endpoint is asked twice, by the command and by the page, whose failure texts differ in
    // their start.
    struct Case {
        std::string_view name;
        std::string endpoint;
        bool trusted_client;
        std::string_view command_error;  // a prefix
        std::string_view page_error;     // a prefix; empty: the command's without its prefix
    };
    const std::array cases{
        Case{"plain HTTP endpoint", "http://127.0.0.1:1/api/update.json", true,
             "Erreur initialisation updater : the update endpoint "
             "http://127.0.0.1:1/api/update.json "
             "does not use HTTPS",
             "the update endpoint http://"},
        Case{"no endpoint", "", true,
             "Erreur initialisation updater : no update endpoint is configured",
             "no update endpoint is configured"},
        Case{"certificate from an authority the client does not trust",
             server_.url("/api/update.json"), false, "Erreur vérification MAJ : ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A registry of its own for each case, as the settings are fixed at registration. Its
        // tasks run at once on the calling thread, so both replies are in when dispatch returns
        // and need no waiting.
        bridge::Registry registry{[](std::function<void()> task) { task(); }};
        Settings settings = settings_;
        settings.endpoint = c.endpoint;
        // Unusable settings do not show here: the failure comes as the reply to each later call.
        register_updater(registry, events_,
                         {.settings = settings,
                          .http = c.trusted_client ? server_.client() : *http::Client::create(),
                          .spawn = [](std::function<void()> task) { task(); },
                          .restart = [](const fs::path&) {}});
        bridge::Reply command;
        bridge::Reply page;
        registry.dispatch("check_for_updates", json::object(),
                          [&](bridge::Reply reply) { command = std::move(reply); });
        registry.dispatch("updater.check", json::object(),
                          [&](bridge::Reply reply) { page = std::move(reply); });
        ASSERT_FALSE(command.has_value());
        ASSERT_FALSE(page.has_value());
        EXPECT_TRUE(command.error().text.starts_with(c.command_error)) << command.error();
        // For the untrusted certificate the expected start is empty and matches whatever the TLS
        // library says; the next line still makes sure that the command's French prefix is absent.
        EXPECT_TRUE(page.error().text.starts_with(c.page_error)) << page.error();
        EXPECT_FALSE(page.error().text.starts_with("Erreur")) << page.error();
        EXPECT_EQ(command.error().code.name(), "update_check_failed");
        EXPECT_EQ(page.error().code.name(), "update_check_failed");
    }
    EXPECT_TRUE(server_.requests().empty());  // the TLS handshake failed before any request
}

// A build that a package manager updates asks no server and offers nothing, whatever the
// server would say.
TEST_F(UpdaterBridge, WithSelfUpdateOffNothingIsAskedNorOffered) {
    Settings off = settings_;
    off.self_update = false;
    register_updater_with(off, server_.client());
    // A newer version stands ready on the server, so the empty answers below can come from the
    // setting alone.
    server_.answer("/api/update.json",
                   {.body = description("1.1.0", server_.url("/veydra.AppImage"), "s")});
    const auto command = call("check_for_updates");
    ASSERT_TRUE(command.has_value()) << command.error();
    EXPECT_EQ(compact_json(*command),
              R"({"available":false,"version":null,"date":null,"body":null})");
    const auto page = call("updater.check");
    ASSERT_TRUE(page.has_value()) << page.error();
    // The page's operation says "no update" with null, where the command sends a record with
    // `available` false.
    EXPECT_TRUE(page->is_null());
    EXPECT_TRUE(server_.requests().empty());
}

// Whoever asked, the page or the command, a problem report reads how the last check went.
TEST_F(UpdaterBridge, NotesHowTheLastCheckWent) {
    register_updater_with(settings_, server_.client());
    EXPECT_EQ(last_check(), "none");
    struct Case {
        std::string_view name;
        std::string_view command;
        int status;
        std::string body;
        std::string_view noted;  // its start
    };
    // The two offers have different versions, so "1.2.0 offered" cannot be a note left by the
    // check before. A failure is noted with the text its asker got, hence the French prefix for
    // the command.
    const std::array cases{
        Case{"nothing new, the page asked", "updater.check", 204, "", "up to date"},
        Case{"an update, the command asked", "check_for_updates", 200,
             description("1.1.0", server_.url("/veydra.AppImage"), "s"), "1.1.0 offered"},
        Case{"an update, the page asked", "updater.check", 200,
             description("1.2.0", server_.url("/veydra.AppImage"), "s"), "1.2.0 offered"},
        Case{"a failure, the command asked", "check_for_updates", 500, "down",
             "failed: Erreur vérification MAJ : "},
        Case{"a failure, the page asked", "updater.check", 500, "down", "failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/api/update.json", {.status = c.status, .body = c.body});
        (void)call(c.command);
        // Read as soon as the reply is in, so the record has to be written before the reply goes
        // out.
        EXPECT_TRUE(last_check().starts_with(c.noted)) << last_check();
    }
}

TEST_F(UpdaterBridge, PageCheckOffersTheUpdateUnderAHandle) {
    register_updater_with(settings_, server_.client());
    server_.answer("/api/update.json", {.status = 204});
    const auto none = call("updater.check");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->is_null());

    server_.answer("/api/update.json",
                   {.body = description("1.1.0", server_.url("/veydra.AppImage"), "s")});
    const auto first = call("updater.check");
    // The same release checked twice gets two handles; the second does not replace the first.
    const auto second = call("updater.check");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    // The first offer has rid 1 although a check came before it: one that finds nothing takes no
    // handle.
    EXPECT_EQ(
        compact_json(*first),
        R"({"version":"1.1.0","date":"2026-12-01 10:30:00.0 +00:00:00","body":"Faster start","current_version":"1.0.0","rid":1})");
    EXPECT_EQ((*second)["rid"], 2);

    // Closing gives up the handle for good. A second close and an install under it both fail with
    // the same text, and rid 1 is not handed out again in between.
    EXPECT_TRUE(call("resources.close", {{"rid", 1}}).has_value());
    const auto again = call("resources.close", {{"rid", 1}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "no resource is held under rid 1");
    const auto gone = call("updater.download_and_install", {{"rid", 1}, {"channel", "progress"}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "no resource is held under rid 1");
}

TEST_F(UpdaterBridge, InstallsAVerifiedPackageOverTheProgramAndRestartsIt) {
    const Program program;
    write_file(program.file, "#!/bin/sh\necho 1.0.0\n");
    // An uncommon mode, so that keeping it can be told from creating the file with default
    // permissions.
    fs::permissions(program.file, static_cast<fs::perms>(0754));
    // A program of this machine, with bytes after it to arrive in several chunks.
    std::string package = program_of_this_machine();
    package.append(300'000, 'x');
    register_updater_with(settings_, server_.client());
    // Listens under the name later passed as `channel`, and before the install, so that the
    // Started message is not missed.
    ASSERT_TRUE(events_.listen("update-progress").has_value());

    const auto rid = offer(package, "trusted", package);
    const auto installed =
        call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});

    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(installed->is_null());
    expect_unchanged(program, package, 0754);  // the new content, the old mode
    // The restart is not part of the reply and may follow it, so it is waited for separately.
    ASSERT_EQ(restart_seen_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(restart_seen_.get(), program.file);

    const auto events = progress_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");
    // Checks what lies between the first and the last message: with 5 messages, indexes 1 to 3.
    // Writing `i + 1 < size` avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "Progress");
    EXPECT_EQ(progress_bytes(), package.size());
    // Taken only after progress_events() and progress_bytes() are done: both lock the same mutex,
    // which is not recursive, and would block for ever if called under this lock.
    const std::scoped_lock lock(mutex_);
    EXPECT_EQ(
        delivered_.front(),
        fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package.size()));
    EXPECT_EQ(delivered_.back(), R"({"event":"Finished"})");
}

TEST_F(UpdaterBridge, RefusesAPackageThatDoesNotVerifyAndLeavesTheProgramAsItWas) {
    // `error` is searched for anywhere in the failure text, because key ids and prefixes surround
    // it.
    struct Case {
        std::string_view name;
        std::string_view signer;
        bool flip_byte;  // in the served package
        int package_status;
        std::string_view error;  // a part of the failure text
        std::string_view trusted_comment = "Veydra 1.1.0";
    };
    // In the last case the signature itself is right, but its trusted comment names 1.1.01. That
    // text contains "1.1.0", so a plain substring search would accept it: the version has to match
    // as a whole.
    constexpr std::array cases{
        Case{"signed with another key", "other", false, 200, "signed with key"},
        Case{"a byte changed after signing", "trusted", true, 200, "does not match"},
        Case{"package not found", "trusted", false, 404, "the server answered 404 Not Found"},
        Case{"signed for another version", "trusted", false, 200,
             R"(the update package's trusted comment "Veydra 1.1.01" does not name version 1.1.0)",
             "Veydra 1.1.01"},
    };
    const Program program;
    const std::string original = "#!/bin/sh\necho 1.0.0\n";
    write_file(program.file, original);
    fs::permissions(program.file, static_cast<fs::perms>(0750));
    register_updater_with(settings_, server_.client());
    const std::string package = program_of_this_machine();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string served = package;
        // Flips one bit after the package was taken for signing. The length stays the same, so the
        // signature is what has to catch it.
        if (c.flip_byte) served[12] = static_cast<char>(served[12] ^ 0x20);
        const auto rid = offer(package, c.signer, served, c.trusted_comment);
        // Comes after offer(), which sets a 200 answer for this path; the other way round the
        // case's status would be lost.
        server_.answer("/veydra.AppImage", {.status = c.package_status,
                                            .body = served,
                                            .content_type = "application/octet-stream"});
        const auto installed =
            call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().text.find(c.error), std::string::npos) << installed.error();
        EXPECT_EQ(installed.error().code.name(), "update_install_failed");
        expect_unchanged(program, original, 0750);
    }
    // One look at the end covers all the cases, since a fulfilled promise stays fulfilled.
    EXPECT_FALSE(restarted());
}

// A package signed by the right key may still be no program for this machine: refused
// before anything is written, and the running version stays.
TEST_F(UpdaterBridge, RefusesASignedPackageThatWouldNotRunHere) {
    struct Case {
        std::string_view name;
        std::string package;
        std::string error;
    };
    // Both packages are signed with the trusted key and served as signed, so the refusal has to
    // come from the look at the file's own header.
    const std::vector<Case> cases{
        {"a program for another processor", test::program_of_other_machine(),
         fmt::format("the update is not a program for this machine ({}, this is {})",
                     test::other_machine().name, test::this_machine_name())},
        {"a shell script", "#!/bin/sh\necho 1.1.0\n",
         "the update is not a program for this machine (not an ELF executable)"},
    };
    const Program program;
    write_file(program.file, "old");
    fs::permissions(program.file, static_cast<fs::perms>(0755));
    register_updater_with(settings_, server_.client());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rid = offer(c.package, "trusted", c.package);
        const auto installed =
            call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});
        ASSERT_FALSE(installed.has_value());
        // The path in the text is the one APPIMAGE gives, so the user can tell which file was to
        // be replaced.
        EXPECT_EQ(installed.error().text, fmt::format("cannot install the update over {}: {}",
                                                      program.file.string(), c.error));
        EXPECT_EQ(installed.error().code.name(), "update_install_failed");
        expect_unchanged(program, "old", 0755);
    }
    EXPECT_FALSE(restarted());
}

// Files this process writes stop at `bytes`, as on a full disk: a write past it fails instead
// of ending the process.
class FileSizeLimit {
  public:
    // By default SIGXFSZ ends the process, so it is ignored before the limit is set. A write past
    // the limit then fails with EFBIG. The limit holds for the whole process, including the test's
    // own files, so an object of this class should live briefly.
    explicit FileSizeLimit(rlim_t bytes) : signal_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Only the soft limit goes down. An unprivileged process cannot raise a lowered hard
        // limit, so the destructor could not undo that.
        const rlimit limit{.rlim_cur = bytes, .rlim_max = saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // Lifts the limit before the old signal action returns, so that the two are never in force
    // together.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, signal_);
    }
    // A copy would put the old limit and signal action back a second time, possibly while the
    // other object still needs its own.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*signal_)(int);
};

TEST_F(UpdaterBridge, AnInstallThatFailsAfterTheDownloadLeavesTheProgramAndDoesNotRestart) {
    const Program program;
    write_file(program.file, "old");
    fs::permissions(program.file, static_cast<fs::perms>(0700));
    register_updater_with(settings_, server_.client());
    const std::string package = program_of_this_machine();
    const auto rid = offer(package, "trusted", package);
    const json install{{"rid", rid}, {"channel", "p"}};

    {
        // Half the package's size lets the writing begin and then stop midway, which leaves a
        // partial copy to clean up. The download has to succeed under the same limit, so it cannot
        // go through a file of that size. The block ends the limit before the retry.
        const FileSizeLimit full_disk(package.size() / 2);
        const auto installed = call("updater.download_and_install", install);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().text,
                  fmt::format("cannot install the update over {}: File too large",
                              program.file.string()));
        EXPECT_EQ(installed.error().code.name(), "update_install_failed");
    }
    expect_unchanged(program, "old", 0700);  // the half-written copy is gone too
    EXPECT_FALSE(restarted());

    // The update is still offered: once the disk has room, the install goes through.
    ASSERT_TRUE(call("updater.download_and_install", install).has_value());
    // The same `rid` worked twice: a failed install keeps the handle, so no new check is needed.
    expect_unchanged(program, package, 0700);
    EXPECT_EQ(restart_seen_.wait_for(10s), std::future_status::ready);
}

TEST_F(UpdaterBridge, RefusesAPackageOverTheSizeLimit) {
    struct Case {
        std::string_view name;
        bool chunked;               // the length not announced in the head
        std::string_view error;     // after "cannot download the update package: "
        std::string_view progress;  // the first progress message; empty: none at all
    };
    // The package is one byte over the limit of 1000. With a length in the head it is refused
    // before even Started is sent. Sent in chunks it announces no length, so Started goes out with
    // a null `contentLength` and the refusal comes while reading.
    constexpr std::array cases{
        Case{"announced in the head: refused before any of the body", false,
             "the response announces 1001 bytes, more than the 1000 allowed", ""},
        Case{"found out while reading", true, "the response is larger than 1000 bytes",
             R"({"event":"Started","data":{"contentLength":null}})"},
    };
    const Program program;
    write_file(program.file, "old");
    fs::permissions(program.file, static_cast<fs::perms>(0755));
    // Set before the registration, which takes its copy of the settings.
    settings_.max_package_size = 1000;
    register_updater_with(settings_, server_.client());
    ASSERT_TRUE(events_.listen("update-progress").has_value());
    const std::string package(1001, 'x');

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rid = offer(package, "trusted", package);
        // Replaces the answer offer() has just set, to choose whether the length is announced.
        server_.answer(
            "/veydra.AppImage",
            {.body = package, .content_type = "application/octet-stream", .chunked = c.chunked});
        clear_delivered();

        const auto installed =
            call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});

        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().text,
                  "cannot download the update package: " + std::string(c.error));
        expect_unchanged(program, "old", 0755);
        const std::scoped_lock lock(mutex_);
        // Looks at the first message alone, since Progress messages may follow it before the limit
        // is met.
        EXPECT_EQ(delivered_.empty() ? "" : delivered_.front(), c.progress);
    }
}

TEST_F(UpdaterBridge, OperationsCheckTheirArguments) {
    register_updater_with(settings_, server_.client());
    struct Case {
        std::string_view operation;
        json args;
        std::string_view error;
    };
    // None of these needs a held release. The third has a well-formed `rid` that no check handed
    // out, and still the channel is what it complains about: the arguments are checked before the
    // handle is looked up. A negative number and a string are refused like a missing `rid`.
    const std::array cases{
        Case{"updater.download_and_install",
             {{"channel", "p"}},
             "updater.download_and_install needs the resource's `rid`"},
        Case{"updater.download_and_install",
             {{"rid", -1}, {"channel", "p"}},
             "updater.download_and_install needs the resource's `rid`"},
        Case{"updater.download_and_install",
             {{"rid", 1}, {"channel", "bad name"}},
             "updater.download_and_install needs a `channel`: the event name for its progress"},
        Case{"resources.close", {{"rid", "1"}}, "resources.close needs the resource's `rid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto reply = call(c.operation, c.args);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().text, c.error);
    }
}
// Looks at the settings compiled into the program, which the other tests replace with their own.
TEST(UpdaterSettings, ComeFromTheBuild) {
    const Settings settings = settings_from_config();
    EXPECT_TRUE(settings.endpoint.starts_with("https://"));
    EXPECT_TRUE(settings.endpoint.ends_with("/api/update.json"));
    EXPECT_EQ(settings.current_version, test::package_version());
    // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
    EXPECT_EQ(settings.max_package_size, 512u << 20);
    EXPECT_TRUE(settings.self_update);
    // create() returns an error for settings it cannot use, such as an endpoint without HTTPS, so
    // this shows that the built-in ones are accepted together. No check is made, so no server is
    // asked.
    EXPECT_TRUE(Updater::create(settings, *http::Client::create()).has_value());
}

}  // namespace
}  // namespace veydra::updater
