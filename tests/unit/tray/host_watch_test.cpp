// The tray host followed on a session bus of the test's own, against a stand-in watcher.
#include "tray_host_watch.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/main_loop.hpp"
#include "support/stand_in_service.hpp"

namespace veydra::tray {
namespace {

using namespace std::chrono_literals;
using veydra::test::iterate_until;

// The name serves twice: as the bus name the watcher owns, and as the interface of its own signals
// and of its property.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// How a watcher tells of a host's coming or going: watchers differ.
enum class Announce { signal, property_change };

// A StatusNotifierWatcher on a connection of its own, with a host registered or not as the
// test sets it. It counts the times it answered that no host is there.
class StandInWatcher {
  public:
    // Opens the connection and exports the object, but does not take the name: until own() is
    // called, a watch sees no watcher. The error is a text the caller can show as the reason for
    // skipping.
    std::expected<void, std::string> connect() {
        GError* failure = nullptr;
        connection_ = test::own_session_connection(&failure);
        if (connection_ == nullptr) return fail(failure);
        // With a real watcher on the bus, the name could not be taken and the watch would follow
        // that one instead.
        if (bus_call("NameHasOwner", g_variant_new("(s)", watcher_name)) != 0) {
            return std::unexpected("a tray host runs on this bus");
        }
        // The table starts zeroed, so the handlers for method calls and for writes stay null. One
        // table serves all instances, since what differs between them comes through the user data.
        static const GDBusInterfaceVTable vtable = [] {
            GDBusInterfaceVTable table{};
            table.get_property = get_property;
            return table;
        }();
        // The address of this object becomes the user data that get_property casts back, so the
        // object must stay where it is while exported. The fixture keeps it behind a unique_ptr.
        object_ = test::export_object(connection_, watcher_path, watcher_xml, vtable, this,
                                      &failure);
        if (object_ == 0) return fail(failure);
        return {};
    }

    // Undone in the reverse order of the setup: the name and the object both need the connection
    // still open. The checks let a watcher whose connect() failed halfway be destroyed too.
    ~StandInWatcher() {
        if (connection_ == nullptr) return;
        if (owned_) release();
        if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }

    // Call set_host first when the host should be there from the start: once the name appears, a
    // watch may read the property.
    void own() {
        // Both numbers come from the D-Bus specification. Without the flag, a request for a name
        // already taken would wait in a queue; with it, anything but primary ownership is a
        // failure at once.
        constexpr guint32 do_not_queue = 4;
        constexpr guint32 primary_owner = 1;
        owned_ = bus_call("RequestName", g_variant_new("(su)", watcher_name, do_not_queue)) ==
                 primary_owner;
        ASSERT_TRUE(owned_);
    }

    // From here told_no_host() is true without any answer having been given, since a watcher that
    // is gone has no host to offer.
    void release() {
        bus_call("ReleaseName", g_variant_new("(s)", watcher_name));
        owned_ = false;
    }

    // Before the watcher is on the bus: nothing to announce.
    void set_host(bool registered) { host_ = registered; }

    // The new value is stored before it is announced, so a watch that reacts by reading the
    // property gets the new answer, not the old one.
    void set_host(bool registered, Announce announce) {
        host_ = registered;
        if (announce == Announce::signal) {
            emit(watcher_name,
                 registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                 nullptr);
            return;
        }
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                              g_variant_new_boolean(registered));
        // The arguments are the interface, the properties with their new values, and the names of
        // those merely invalidated. The null stands for an empty list: the new value travels in
        // the signal itself.
        emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
             g_variant_new("(sa{sv}as)", watcher_name, &changed, nullptr));
    }

    // Whether a watch has learnt that no host is there: there is no watcher, or it said so.
    bool told_no_host() const { return !owned_ || answers_without_host_ > 0; }

  private:
    // Runs while the main loop turns, when a watch reads the property. One property is exported,
    // so its name need not be looked at.
    static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GError**, gpointer data) {
        auto* self = static_cast<StandInWatcher*>(data);
        // Counted at the moment of answering, so a test can wait until the watch has really asked.
        // The count is not reset, which is one reason for a fresh watcher in each case.
        if (!self->host_) ++self->answers_without_host_;
        return g_variant_new_boolean(self->host_);
    }

    // No destination means a broadcast to whoever subscribed. The flush sends the signal out
    // before the test goes on, rather than leaving it queued in this process.
    void emit(const char* interface, const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(connection_, nullptr, watcher_path, interface, signal,
                                      parameters, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    // Blocks until the bus daemon answers; the daemon is another process, so the main loop need
    // not turn. RequestName and ReleaseName answer a number, NameHasOwner a boolean given back as
    // 0 or 1. A failed call gives 0, which own() reads as not being the owner.
    guint32 bus_call(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr) return 0;
        guint32 answer = 0;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
            g_variant_get(reply, "(u)", &answer);
        } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            answer = owned;
        }
        g_variant_unref(reply);
        return answer;
    }

    // Takes over the error: the message is copied first, because freeing the error frees its text
    // as well.
    static std::unexpected<std::string> fail(GError* failure) {
        std::string message = failure->message;
        g_error_free(failure);
        return std::unexpected(std::move(message));
    }

    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    bool owned_ = false;
    bool host_ = false;
    int answers_without_host_ = 0;
};

// These need a session bus of their own: ctest runs them under dbus-run-session. The waits
// are shorter than the program's, and no case measures one: a case that expects nothing
// turns the loop until the wait is well over.
class TrayHostWatch : public testing::Test {
  protected:
    // A skip here keeps the test's body from running, so the bodies can rely on a connected
    // watcher.
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "no session bus; ctest runs these under dbus-run-session";
        }
        watcher = std::make_unique<StandInWatcher>();
        if (const auto connected = watcher->connect(); !connected) {
            GTEST_SKIP() << connected.error();
        }
    }

    // The watch starts looking here, so whatever should be there from the beginning must be set up
    // before. Both callbacks write to one list, which keeps their order.
    void start(std::chrono::seconds wait) {
        watch = std::make_unique<HostWatch>(
            wait, HostWatch::Callbacks{.present = [this] { events.emplace_back("present"); },
                                       .absent = [this] { events.emplace_back("absent"); }});
    }

    // True as soon as there are at least that many events. The tests then compare the whole list,
    // so a surplus or wrong event still fails.
    bool events_reach(std::size_t count) {
        return iterate_until([&] { return events.size() >= count; });
    }

    // Whole seconds: a GLib timer of seconds may fire up to one late.
    static void past(std::chrono::seconds wait) {
        // The condition is never met, so the loop turns for the full time: a wait of 2 s is given
        // 4 s, one for the late timer and one to spare.
        iterate_until([] { return false; }, wait + 2s);
    }

    // A fresh watcher for each case of a table.
    void next_case() {
        // The watch goes first, so it does not see the old watcher leave. The assignment then
        // destroys the old watcher, which gives up the name before connect() checks that the name
        // is free.
        watch.reset();
        watcher = std::make_unique<StandInWatcher>();
        ASSERT_TRUE(watcher->connect());
        events.clear();
    }

    // Members are destroyed in reverse order, so the watch ends before the watcher, as in
    // next_case().
    std::unique_ptr<StandInWatcher> watcher;
    std::unique_ptr<HostWatch> watch;
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

using Change = std::function<void(StandInWatcher&)>;

struct Arrival {
    const char* name;
    bool watcher_before;  // the watcher is on the bus, without a host, when the watch starts
    Change arrive;
};

const Arrival arrivals[] = {
    {"the watcher comes with its host", false,
     [](StandInWatcher& w) {
         // The host is set before the name is taken: a watch that asks as soon as the watcher
         // appears must already hear yes.
         w.set_host(true);
         w.own();
     }},
    {"the watcher's signal", true, [](StandInWatcher& w) { w.set_host(true, Announce::signal); }},
    {"the property's change", true,
     [](StandInWatcher& w) { w.set_host(true, Announce::property_change); }},
};

// A way for the host to go, paired with the way it returns. In the first row the host flag stays
// true throughout, so taking the name again is enough to bring the host back.
struct Departure {
    const char* name;
    Change go;
    Change come_back;
};

const Departure departures[] = {
    {"the watcher goes", [](StandInWatcher& w) { w.release(); },
     [](StandInWatcher& w) { w.own(); }},
    {"the watcher's signal", [](StandInWatcher& w) { w.set_host(false, Announce::signal); },
     [](StandInWatcher& w) { w.set_host(true, Announce::signal); }},
    {"the property's change",
     [](StandInWatcher& w) { w.set_host(false, Announce::property_change); },
     [](StandInWatcher& w) { w.set_host(true, Announce::property_change); }},
};

TEST_F(TrayHostWatch, AHostAlreadyThereIsPresentAtOnce) {
    watcher->set_host(true);
    watcher->own();
    // The program's own wait is used here, since presence must be told without waiting for it to
    // end.
    start(host_wait);
    ASSERT_TRUE(events_reach(1));
    EXPECT_EQ(events, Events{"present"});
}

TEST_F(TrayHostWatch, AHostComingWithinTheWaitIsPresentAndEndsIt) {
    constexpr auto wait = 2s;
    for (const auto& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        next_case();
        if (arrival.watcher_before) watcher->own();
        start(wait);
        // The host may come only after the watch has found none; otherwise the first look could
        // find it, and the case would repeat the one above. Where no watcher is on the bus, this
        // holds at once.
        ASSERT_TRUE(iterate_until([&] { return watcher->told_no_host(); }));
        arrival.arrive(*watcher);
        ASSERT_TRUE(events_reach(1));
        // Had the arrival left the timer running, absent would now follow present in the list.
        past(wait);
        EXPECT_EQ(events, Events{"present"});
    }
}

TEST_F(TrayHostWatch, NoHostForTheWaitIsAbsent) {
    const struct {
        const char* name;
        bool watcher;
    } cases[] = {{"no watcher", false}, {"a watcher without a host", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // The watcher owns the name but its host flag is still at its default, false, so the
        // absence comes from its answer and not from a missing name.
        if (c.watcher) watcher->own();
        start(1s);
        ASSERT_TRUE(events_reach(1));
        EXPECT_EQ(events, Events{"absent"});
    }
}

TEST_F(TrayHostWatch, AHostGoneForTheWaitIsAbsent) {
    for (const auto& departure : departures) {
        SCOPED_TRACE(departure.name);
        next_case();
        watcher->set_host(true);
        watcher->own();
        start(1s);
        ASSERT_TRUE(events_reach(1));
        departure.go(*watcher);
        // The second event comes only once the wait has run out after the departure, and it must
        // be the only one since present.
        ASSERT_TRUE(events_reach(2));
        EXPECT_EQ(events, (Events{"present", "absent"}));
    }
}

TEST_F(TrayHostWatch, AHostBackWithinTheWaitIsPresentAgainAndNeverAbsent) {
    constexpr auto wait = 2s;
    for (const auto& departure : departures) {
        SCOPED_TRACE(departure.name);
        next_case();
        watcher->set_host(true);
        watcher->own();
        start(wait);
        ASSERT_TRUE(events_reach(1));
        departure.go(*watcher);
        // The host was there until now, so for the two announced departures this holds only once
        // the watch has read the property again. Without this step, going and coming back could
        // pass as one unseen change.
        ASSERT_TRUE(iterate_until([&] { return watcher->told_no_host(); }));
        departure.come_back(*watcher);
        ASSERT_TRUE(events_reach(2));
        // Past the wait, the list must still hold two present and no absent: the return has
        // stopped the timer the departure started.
        past(wait);
        EXPECT_EQ(events, (Events{"present", "present"}));
    }
}

}  // namespace
}  // namespace veydra::tray
