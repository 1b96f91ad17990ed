// The tray's item on the session bus, read back as a tray host would.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/main_loop.hpp"
#include "tray.hpp"
#include "tray_cases.hpp"

namespace veydra::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::expected_menu;
using test::locales;
using test::look_case;
using test::look_cases;
using test::removed_line;
using test::with_damaged;
using veydra::test::iterate_until;

// Drops the one reference its holder owns. A unique_ptr does not call it for null, so a failed
// lookup can be stored as it is.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The indicator exports itself and answers calls from the default main loop, so every wait
// here turns that loop (iterate_until).
const std::string item_path = "/org/ayatana/NotificationItem/" + std::string(indicator_id);

// Needs a display as well as a bus. Each test drives the tray through its own methods and reads
// the outcome back through D-Bus calls, so what is checked is what the desktop would get.
class TrayOnSessionBus : public testing::Test {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // A variable that is set but empty counts as missing.
        if (display == nullptr || *display == '\0' || bus_address == nullptr ||
            *bus_address == '\0') {
            GTEST_SKIP() << "needs a display and a session bus (DISPLAY, "
                            "DBUS_SESSION_BUS_ADDRESS)";
        }
        // gtk_init_check reports a display it cannot open, where gtk_init would end the whole
        // program.
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "cannot open the display";
        // This is the process's shared session connection, not a private one. call() sends to this
        // connection's own unique name, so it reaches what this process exports on it.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ == nullptr) GTEST_SKIP() << "cannot reach the session bus";
    }

    // Runs after a skipped SetUp too, when the connection may still be null.
    void TearDown() override {
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    // Gives null on failure, as the fatal assertions cannot be used in a function that returns a
    // value; callers assert on the result. The handler holds this fixture's address, which
    // outlives a tray kept in a test's body.
    std::unique_ptr<Tray> create(std::span<const EmbeddedFile> icons = icon_files(),
                                 texts::Locale locale = texts::Locale::fr) {
        auto tray =
            Tray::create([this](std::string_view id) { chosen_.emplace_back(id); }, locale, icons);
        EXPECT_TRUE(tray) << tray.error();
        if (!tray) return nullptr;
        // The item appears once the indicator has its bus connection.
        EXPECT_TRUE(iterate_until([&] { return item_property("Title").has_value(); }));
        return std::move(*tray);
    }

    // A method call to an object of this very process, through the bus daemon. The bus
    // times the call out before iterate_until gives up, so the reply always arrives.
    std::expected<Variant, std::string> call(const std::string& path, const char* interface,
                                             const char* method, GVariant* parameters) {
        // Lives on this function's stack and is written by the callback, so the function must not
        // return before the callback has run.
        struct Outcome {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } outcome;
        // Asynchronous by necessity: a blocking call would stop the very loop that has to answer
        // it. The call's limit is 10 s, well under the 60 s allowed to the loop below.
        g_dbus_connection_call(
            bus_, g_dbus_connection_get_unique_name(bus_), path.c_str(), interface, method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                // Gives either a reply, which the caller then owns, or null with the error set.
                out->reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) {
                    out->error = error->message;
                    g_error_free(error);
                }
                out->done = true;
            },
            &outcome);
        iterate_until([&] { return outcome.done; }, 60s);
        // The inner parentheses make a std::string first; without them, two plain character
        // pointers would be added, which does not compile.
        if (outcome.reply == nullptr) return std::unexpected(method + (": " + outcome.error));
        return Variant(outcome.reply);
    }

    // Reads one property of the item as text. The reply is a tuple holding a variant, so two
    // layers come off before the string, which is copied while its variant is still held. Object
    // paths such as Menu are read the same way; a property of another type would not work.
    std::expected<std::string, std::string> item_property(const char* name) {
        const auto reply = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return std::unexpected(reply.error());
        Variant value(g_variant_get_child_value(reply->get(), 0));
        Variant inner(g_variant_get_variant(value.get()));
        return std::string(g_variant_get_string(inner.get(), nullptr));
    }

    struct MenuEntry {
        std::int32_t id;
        std::string label;
        std::string type;
        bool enabled;
        bool visible;
        bool has_shortcut;
    };

    // The top level of the exported menu, as dbusmenu lays it out.
    std::vector<MenuEntry> menu_layout() {
        // The menu's path is asked for each time rather than assumed. A failure gives an empty
        // list, which suits callers that poll until the menu is there.
        const auto path = item_property("Menu");
        if (!path) return {};
        // Parent 0 is the root, depth -1 means no limit, and an empty list of names asks for all
        // properties. The @ in the format takes a ready-made value in place of a builder.
        const auto reply = call(*path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return {};
        std::vector<MenuEntry> entries;
        // The reply is a revision number, then the root as id, properties and children: hence
        // child 1 here and child 2 for the list. Each entry of that list is wrapped in a variant
        // of its own and has the same three parts.
        Variant root(g_variant_get_child_value(reply->get(), 1));
        Variant children(g_variant_get_child_value(root.get(), 2));
        for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
            Variant boxed(g_variant_get_child_value(children.get(), i));
            Variant child(g_variant_get_variant(boxed.get()));
            Variant props(g_variant_get_child_value(child.get(), 1));
            // A missing property reads as empty text: an ordinary item that sends no type gives
            // "", and a separator gives "separator".
            auto text = [&](const char* key) {
                Variant v(g_variant_lookup_value(props.get(), key, G_VARIANT_TYPE_STRING));
                return v ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string();
            };
            auto flag = [&](const char* key) {  // dbusmenu leaves out the default, true
                Variant v(g_variant_lookup_value(props.get(), key, G_VARIANT_TYPE_BOOLEAN));
                return v ? g_variant_get_boolean(v.get()) != FALSE : true;
            };
            Variant id(g_variant_get_child_value(child.get(), 0));
            // No type is asked for, so a shortcut in any form would be noticed.
            Variant shortcut(g_variant_lookup_value(props.get(), "shortcut", nullptr));
            entries.push_back({.id = g_variant_get_int32(id.get()),
                               .label = text("label"),
                               .type = text("type"),
                               .enabled = flag("enabled"),
                               .visible = flag("visible"),
                               .has_shortcut = shortcut != nullptr});
        }
        return entries;
    }

    // Sends what a desktop sends when the user picks an item. The reply says only that the event
    // was received, so callers still wait for the handler.
    void click(std::int32_t id) {
        const auto path = item_property("Menu");
        ASSERT_TRUE(path) << path.error();
        const auto reply = call(*path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
        ASSERT_TRUE(reply) << reply.error();
    }

    // Opened as binary, so the bytes are compared unchanged.
    static std::string file_content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The icon as built into the program, to hold against the file the tray wrote.
    static std::string embedded_bytes(std::string_view name) {
        const auto file = find_embedded(icon_files(), name);
        return file ? std::string(reinterpret_cast<const char*>(file->bytes.data()),
                                  file->bytes.size())
                    : std::string();
    }

    GDBusConnection* bus_ = nullptr;
    std::vector<std::string> chosen_;
};

TEST_F(TrayOnSessionBus, StartsGreyWithTheProductNameFromAPrivateFile) {
    const auto tray = create();
    ASSERT_TRUE(tray);
    EXPECT_EQ(item_property("Title"), "Veydra Desktop");

    const auto icon = item_property("IconName");
    ASSERT_TRUE(icon) << icon.error();
    const fs::path path(*icon);
    EXPECT_EQ(path.filename(), "tray-grey.png");
    // Two levels up from the icon is the user's runtime directory, so the tray has one directory
    // of its own directly inside it.
    EXPECT_EQ(path.parent_path().parent_path(), fs::path(g_get_user_runtime_dir()));
    EXPECT_EQ(file_content(path), embedded_bytes("tray-grey.png"));
    // Owner only, that is 0700. The mask leaves out special bits such as setgid, which a directory
    // may inherit and which say nothing of who can read it.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TrayOnSessionBus, MenuIsExportedInOrderAndEnabledInTheLanguageOfItsCreation) {
    for (const auto locale : locales) {
        SCOPED_TRACE(texts::code_of(locale));
        const auto tray = create(icon_files(), locale);
        ASSERT_TRUE(tray);
        std::vector<MenuEntry> entries;
        // The menu may reach the bus after the item does, so it is read until enough entries are
        // there. A menu with too many ends the wait as well, and fails on the exact count below.
        ASSERT_TRUE(iterate_until([&] {
            entries = menu_layout();
            return entries.size() >= expected_menu.size();
        }));
        ASSERT_EQ(entries.size(), expected_menu.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            // An empty id marks a separator in the expected menu; its type is sent, while other
            // items are expected to have none.
            const bool separator = expected_menu[i].id.empty();
            EXPECT_EQ(entries[i].type, separator ? "separator" : "");
            EXPECT_EQ(entries[i].label, expected_menu[i].label.in(locale));
            EXPECT_TRUE(entries[i].visible);
            EXPECT_TRUE(entries[i].enabled);
            EXPECT_FALSE(entries[i].has_shortcut);
        }
    }
}

// The labels the desktop's copy of the menu shows, separators as "".
std::vector<std::string> expected_labels(texts::Locale locale) {
    std::vector<std::string> labels;
    for (const auto& item : expected_menu) labels.emplace_back(item.label.in(locale));
    return labels;
}

TEST_F(TrayOnSessionBus, ANewLanguageRelabelsTheMenuAndTheTooltipAtOnce) {
    const auto tray = create();
    ASSERT_TRUE(tray);
    tray->update(TrayState::protected_);
    // The tray is created in French, so each step is a real change: to English, then back.
    for (const auto locale : {texts::Locale::en, texts::Locale::fr}) {
        SCOPED_TRACE(texts::code_of(locale));
        tray->set_locale(locale);
        std::vector<std::string> labels;
        EXPECT_TRUE(iterate_until([&] {
            // Emptied on every turn, so only the latest reading is compared, and shown if the wait
            // fails.
            labels.clear();
            for (const auto& entry : menu_layout()) labels.push_back(entry.label);
            return labels == expected_labels(locale);
        })) << testing::PrintToString(labels);
        EXPECT_EQ(item_property("Title"), look_case(TrayState::protected_).tooltip.in(locale));
    }
}

TEST_F(TrayOnSessionBus, TheKillSwitchRemovedIsASecondLineOfTheTooltipInItsLanguage) {
    const auto tray = create();
    ASSERT_TRUE(tray);
    const auto& paused = look_case(TrayState::paused);
    tray->update(paused.state);
    // The flag is set after the state, and from then on the tray has to keep both: the language
    // changes below must rebuild the two lines.
    tray->set_kill_switch_removed(true);
    for (const auto locale : {texts::Locale::fr, texts::Locale::en}) {
        SCOPED_TRACE(texts::code_of(locale));
        tray->set_locale(locale);
        EXPECT_EQ(item_property("Title"), std::string(paused.tooltip.in(locale)) + "\n" +
                                              std::string(removed_line.in(locale)));
    }
    // A new state keeps the line; the switch back in force takes it away.
    tray->update(TrayState::protected_);
    // The loop above ended in English, so that is the language from here on.
    const std::string protected_en(look_case(TrayState::protected_).tooltip.en);
    EXPECT_EQ(item_property("Title"), protected_en + "\n" + std::string(removed_line.en));
    tray->set_kill_switch_removed(false);
    EXPECT_EQ(item_property("Title"), protected_en);
    const auto icon = item_property("IconName");
    ASSERT_TRUE(icon) << icon.error();
    // Neither the flag nor the language touches the icon: it is still the one of the last state
    // set.
    EXPECT_EQ(fs::path(*icon).filename(), "tray-green.png");
}

TEST_F(TrayOnSessionBus, ClickedItemReachesTheHandlerWithItsId) {
    const auto tray = create();
    ASSERT_TRUE(tray);
    std::vector<MenuEntry> entries;
    ASSERT_TRUE(iterate_until([&] {
        entries = menu_layout();
        // The exact size matters here, as the ids read are matched with the expected items by
        // position.
        return entries.size() == expected_menu.size();
    }));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Separators have no id to report, so they are not clicked.
        if (expected_menu[i].id.empty()) continue;
        SCOPED_TRACE(expected_menu[i].id);
        // Without this, the id of the item before would end the wait at once.
        chosen_.clear();
        click(entries[i].id);
        EXPECT_TRUE(iterate_until([&] { return !chosen_.empty(); }));
        // The whole list is compared, so one click must report one id, and the right one.
        EXPECT_EQ(chosen_, std::vector<std::string>{std::string(expected_menu[i].id)});
    }
}

TEST_F(TrayOnSessionBus, UpdateSetsEachStatesDiscAndTooltip) {
    const auto tray = create();
    ASSERT_TRUE(tray);
    for (const auto& c : look_cases) {
        SCOPED_TRACE(c.tooltip.fr);
        tray->update(c.state);
        EXPECT_EQ(item_property("Title"), c.tooltip.fr);
        const auto icon = item_property("IconName");
        ASSERT_TRUE(icon) << icon.error();
        EXPECT_EQ(fs::path(*icon).filename(), c.icon);
        // A right name is not enough: the file must also hold that disc's bytes.
        EXPECT_EQ(file_content(*icon), embedded_bytes(c.icon));
    }
}

TEST_F(TrayOnSessionBus, DamagedDiscKeepsThePreviousIconButNotTheTooltip) {
    // create() takes a span, which does not own the icons. Declared before the tray, they are
    // destroyed after it.
    const auto icons = with_damaged("tray-orange.png");
    const auto tray = create(icons);
    ASSERT_TRUE(tray);
    // This state comes first so that there is an earlier disc, the green one, to fall back on.
    tray->update(TrayState::protected_);
    tray->update(TrayState::paused);
    // The tooltip still moves on to the new state: a disc that cannot be decoded holds back the
    // icon alone.
    EXPECT_EQ(item_property("Title"), look_for(TrayState::paused, texts::Locale::fr).tooltip);
    const auto icon = item_property("IconName");
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(fs::path(*icon).filename(), "tray-green.png");
}

TEST_F(TrayOnSessionBus, DestroyingTheTrayRemovesTheItemAndItsFiles) {
    auto tray = create();
    ASSERT_TRUE(tray);
    const auto icon = item_property("IconName");
    ASSERT_TRUE(icon) << icon.error();
    // Noted while the item can still be asked, since after the tray is gone nothing gives the
    // path.
    const fs::path directory = fs::path(*icon).parent_path();
    ASSERT_TRUE(fs::exists(directory));

    tray.reset();
    // The directory is gone as soon as the destructor returns, with no turn of the loop. The item
    // is given time, since its removal is seen through calls that need the loop.
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(iterate_until([&] { return !item_property("Title").has_value(); }));
}

}  // namespace
}  // namespace veydra::tray
