// What the tray must show, shared by the tests of its look and of its item on the bus. Its
// texts are the page's (ui/src/i18n), as the build writes them for the back end.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tray.hpp"

namespace veydra::tray::test {

struct Rgb {
    std::uint8_t r, g, b;
};

struct LookCase {
    TrayState state;
    std::string_view icon;
    texts::Text tooltip;
    Rgb colour;
};

inline constexpr std::array<LookCase, 4> look_cases{{
    {.state = TrayState::disconnected,
     .icon = "tray-grey.png",
     .tooltip = texts::tray::tooltip_disconnected,
     .colour = {0x66, 0x66, 0x66}},
    {.state = TrayState::starting,
     .icon = "tray-orange.png",
     .tooltip = texts::tray::tooltip_starting,
     .colour = {0xFF, 0x88, 0x00}},
    {.state = TrayState::protected_,
     .icon = "tray-green.png",
     .tooltip = texts::tray::tooltip_protected,
     .colour = {0x00, 0xFF, 0x88}},
    {.state = TrayState::paused,
     .icon = "tray-orange.png",
     .tooltip = texts::tray::tooltip_paused,
     .colour = {0xFF, 0x88, 0x00}},
}};

inline constexpr const LookCase& look_case(TrayState state) {
    for (const auto& c : look_cases) {
        if (c.state == state) return c;
    }
    return look_cases.front();
}

inline constexpr std::array<MenuItem, 6> expected_menu{{
    {.id = "new_identity", .label = texts::tray::new_identity},
    {.id = "reboot", .label = texts::tray::reboot},
    {.id = "show", .label = texts::tray::open_dashboard},
    {.id = "", .label = {}},
    {.id = "settings", .label = texts::tray::settings},
    {.id = "quit", .label = texts::tray::quit},
}};

inline constexpr std::array<texts::Locale, 2> locales{texts::Locale::fr, texts::Locale::en};

// The tooltip's second line while another program has removed the kill switch.
inline constexpr texts::Text removed_line = texts::tray::killswitch_removed;

// The built-in icons with one file's bytes replaced by something that is not a PNG.
inline std::vector<EmbeddedFile> with_damaged(std::string_view name) {
    static constexpr unsigned char garbage[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
    std::vector<EmbeddedFile> icons(icon_files().begin(), icon_files().end());
    for (auto& icon : icons) {
        if (icon.name == name) icon.bytes = garbage;
    }
    return icons;
}

}  // namespace veydra::tray::test
