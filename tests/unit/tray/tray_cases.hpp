// What the tray must show, shared by the tests of its look and of its item on the bus.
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
    texts::Text tooltip;  // the exact bytes: em dash E2 80 94, ellipsis E2 80 A6
    Rgb colour;
};

inline constexpr std::array<LookCase, 4> look_cases{{
    {.state = TrayState::disconnected,
     .icon = "tray-grey.png",
     .tooltip = {.fr = "Veydra \xE2\x80\x94 D\xC3\xA9"
                       "connect\xC3\xA9",
                 .en = "Veydra \xE2\x80\x94 Disconnected"},
     .colour = {0x66, 0x66, 0x66}},
    {.state = TrayState::starting,
     .icon = "tray-orange.png",
     .tooltip = {.fr = "Veydra \xE2\x80\x94 D\xC3\xA9marrage\xE2\x80\xA6",
                 .en = "Veydra \xE2\x80\x94 Starting\xE2\x80\xA6"},
     .colour = {0xFF, 0x88, 0x00}},
    {.state = TrayState::protected_,
     .icon = "tray-green.png",
     .tooltip = {.fr = "Veydra - Prot\xC3\xA9g\xC3\xA9", .en = "Veydra - Protected"},
     .colour = {0x00, 0xFF, 0x88}},
    {.state = TrayState::paused,
     .icon = "tray-orange.png",
     .tooltip = {.fr = "Veydra - En pause", .en = "Veydra - Paused"},
     .colour = {0xFF, 0x88, 0x00}},
}};

inline constexpr const LookCase& look_case(TrayState state) {
    for (const auto& c : look_cases) {
        if (c.state == state) return c;
    }
    return look_cases.front();
}

inline constexpr std::array<MenuItem, 6> expected_menu{{
    {.id = "new_identity", .label = {.fr = "Changer d'identit\xC3\xA9", .en = "New Identity"}},
    {.id = "reboot", .label = {.fr = "Red\xC3\xA9marrer la Box", .en = "Reboot Box"}},
    {.id = "show", .label = {.fr = "Ouvrir le Dashboard", .en = "Open Dashboard"}},
    {.id = "", .label = {}},
    {.id = "settings", .label = {.fr = "Param\xC3\xA8tres", .en = "Settings"}},
    {.id = "quit", .label = {.fr = "Quitter", .en = "Quit"}},
}};

inline constexpr std::array<texts::Locale, 2> locales{texts::Locale::fr, texts::Locale::en};

// The tooltip's second line while another program has removed the kill switch.
inline constexpr texts::Text removed_line{.fr = "Kill-switch retir\xC3\xA9 par un autre programme",
                                          .en = "Kill switch removed by another program"};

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
