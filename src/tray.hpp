// The tray icon and its menu: a StatusNotifierItem shown through libayatana-appindicator3
// (libappindicator3 as fall-back). The library is loaded at run time, and only by tray.cpp,
// so the program builds and starts without it.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "embedded.hpp"
#include "state.hpp"
#include "texts.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace veydra {

// The three tray discs and the 32 × 32 application icon, as PNG files built into the program.
std::span<const EmbeddedFile> icon_files();

namespace tray {

struct MenuItem {
    std::string_view id;  // empty for the separator
    texts::Text label;
};

// The menu, top to bottom, in the page's words.
inline constexpr std::array<MenuItem, 6> menu{{
    {.id = "new_identity", .label = texts::tray::new_identity},
    {.id = "reboot", .label = texts::tray::reboot},
    {.id = "show", .label = texts::tray::open_dashboard},
    {.id = "", .label = {}},
    {.id = "settings", .label = texts::tray::settings},
    {.id = "quit", .label = texts::tray::quit},
}};

struct Look {
    std::string_view icon;  // a name among icon_files()
    std::string_view tooltip;

    bool operator==(const Look&) const = default;
};

// How the tray looks, in every language, from its creation until the first state arrives.
inline constexpr Look initial_look{.icon = "tray-grey.png", .tooltip = "Veydra Desktop"};

// How the tray shows a state. Paused shares the starting state's orange disc.
constexpr Look look_for(TrayState state, texts::Locale locale) {
    switch (state) {
        case TrayState::starting:
            return {"tray-orange.png", texts::tray::tooltip_starting.in(locale)};
        case TrayState::protected_:
            return {"tray-green.png", texts::tray::tooltip_protected.in(locale)};
        case TrayState::paused:
            return {"tray-orange.png", texts::tray::tooltip_paused.in(locale)};
        case TrayState::disconnected:
            break;
    }
    return {"tray-grey.png", texts::tray::tooltip_disconnected.in(locale)};
}

// The tooltip of a look, with a second line while another program has removed the kill
// switch.
std::string tooltip_text(const Look& look, texts::Locale locale, bool kill_switch_removed);

// The item's id on the session bus: its object is /org/ayatana/NotificationItem/veydra.
inline constexpr std::string_view indicator_id = "veydra";

struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const;
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Decodes the PNG of that name in a set of icons. Fails when the set has no such file or its
// bytes are not a readable PNG.
std::expected<Pixbuf, std::string> decode_icon(std::span<const EmbeddedFile> icons,
                                               std::string_view name);

// The window's icon, the built-in 32 × 32 application icon. Fails with the decoder's reason.
std::expected<Pixbuf, std::string> app_icon();

using MenuHandler = std::function<void(std::string_view item_id)>;

class Tray {
  public:
    // Shows the tray icon with the initial look and the menu in that language; `on_item`
    // then receives the id of every chosen item, on the UI thread. GTK must be initialised.
    // Fails when neither library can be loaded or the icon cannot be created. The grey disc
    // not decoding is a fault of the build: the program stops with "Failed to load gray tray
    // icon". `icons` is the disc set; tests pass damaged ones.
    static std::expected<std::unique_ptr<Tray>, std::string> create(
        MenuHandler on_item, texts::Locale locale,
        std::span<const EmbeddedFile> icons = icon_files());

    // Removes the icon from the tray.
    virtual ~Tray() = default;

    // UI thread only. Never fails: a disc that does not decode or is refused leaves the
    // previous icon, and the tooltip is set regardless.
    virtual void update(TrayState state) = 0;

    // UI thread only. The menu's labels and the tooltip in that language, at once.
    virtual void set_locale(texts::Locale locale) = 0;

    // UI thread only. Adds to the tooltip, or takes away, the line saying that another
    // program removed the kill switch.
    virtual void set_kill_switch_removed(bool removed) = 0;
};

}  // namespace tray
}  // namespace veydra
