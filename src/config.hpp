// The program's built-in configuration: identity, main window, page policy.
// Nothing here is read from a file or changes while the program runs.
#pragma once

#include <array>
#include <string_view>

namespace veydra::config {

inline constexpr std::string_view product_name = "Veydra";
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view identifier = "com.veydra.desktop";
inline constexpr std::string_view package_name = "veydra-app";
inline constexpr std::string_view description = "Veydra Desktop Application";

// The self-update's defaults: where the publisher's release description is, and the minisign
// public key that every package must be signed for (base64 of the whole key file). A build
// sets its own with -DVEYDRA_UPDATE_ENDPOINT=... and -DVEYDRA_UPDATE_PUBKEY=...
// (src/update_settings.cpp reads them).
inline constexpr std::string_view default_update_endpoint =
    "https://updates.veydra.example/api/update.json";
inline constexpr std::string_view default_update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDc1ODk3NkJDOTgwRjQxRQpSV1FlOUlESmE1ZFl"
    "SeWdHdnlrQTc5aXU0T2tZWm1hcmV1SWNPSS8waFpDV1JNcjg3SkRkUldaQQo=";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    // The page's background (--bg in ui/style.css), red, green and blue: the window and its
    // view paint it until the page does (shell/window_background.hpp).
    std::array<unsigned char, 3> background;
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .title = "Veydra Desktop",
    .width = 480,
    .height = 680,
    .min_width = 380,
    .min_height = 500,
    .background = {0x05, 0x05, 0x05},
};

// What the page may load: its own script, style sheet and images, and the style attributes
// its markup sets; nothing else, not even a connection (it reaches the back end through the
// bridge, which no policy governs). No frame of any origin, not even the page's own: a frame
// would share the page's bridge. No <base>, form, plugin, or embedding of the page elsewhere.
inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace veydra::config
