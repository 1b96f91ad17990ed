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

typedef struct _GdkPixbuf GdkPixbuf;

namespace veydra {

// The three tray discs and the 32 × 32 application icon, as PNG files built into the program.
std::span<const EmbeddedFile> icon_files();

namespace tray {

struct MenuItem {
    std::string_view id;  // empty for the separator
    std::string_view label;
};

// The menu, top to bottom. Its labels are French whatever the page's language.
inline constexpr std::array<MenuItem, 6> menu{{
    {.id = "new_identity", .label = "Changer d'identité"},
    {.id = "reboot", .label = "Redémarrer la Box"},
    {.id = "show", .label = "Ouvrir le Dashboard"},
    {.id = "", .label = ""},
    {.id = "settings", .label = "Paramètres"},
    {.id = "quit", .label = "Quitter"},
}};

struct Look {
    std::string_view icon;  // a name among icon_files()
    std::string_view tooltip;

    bool operator==(const Look&) const = default;
};

// How the tray looks from its creation until the first state arrives.
inline constexpr Look initial_look{.icon = "tray-grey.png", .tooltip = "Veydra Desktop"};

// How the tray shows a state. Paused shares the starting state's orange disc.
constexpr Look look_for(TrayState state) {
    switch (state) {
        case TrayState::starting:
            return {"tray-orange.png", "Veydra — Démarrage…"};
        case TrayState::protected_:
            return {"tray-green.png", "Veydra - Protégé"};
        case TrayState::paused:
            return {"tray-orange.png", "Veydra - En pause"};
        case TrayState::disconnected:
            break;
    }
    return {"tray-grey.png", "Veydra — Déconnecté"};
}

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

// Whether the session has a tray that shows items: a StatusNotifierWatcher on the session
// bus with a host registered. Without one, a window hidden to the tray could not be reached.
bool host_present();

using MenuHandler = std::function<void(std::string_view item_id)>;

class Tray {
  public:
    // Shows the tray icon with the initial look and the menu; `on_item` then receives the id
    // of every chosen item, on the UI thread. GTK must be initialised. Fails when neither
    // library can be loaded or the icon cannot be created. The grey disc not decoding is a
    // fault of the build: the program stops with "Failed to load gray tray icon".
    // `icons` is the disc set; tests pass damaged ones.
    static std::expected<std::unique_ptr<Tray>, std::string> create(
        MenuHandler on_item, std::span<const EmbeddedFile> icons = icon_files());

    // Removes the icon from the tray.
    virtual ~Tray() = default;

    // UI thread only. Never fails: a disc that does not decode or is refused leaves the
    // previous icon, and the tooltip is set regardless.
    virtual void update(TrayState state) = 0;
};

}  // namespace tray
}  // namespace veydra
