// The program's built-in configuration: identity, main window, page policy, permissions.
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

// Facility operations the page may call, named "facility.operation"; "facility.*" grants
// every operation of a facility. Every back-end command is allowed besides these.
inline constexpr std::array permitted_operations = {
    std::string_view("events.listen"),
    std::string_view("events.unlisten"),
    std::string_view("events.emit"),
    std::string_view("resources.close"),
    std::string_view("opener.open_url"),
    std::string_view("autostart.is_enabled"),
    std::string_view("autostart.enable"),
    std::string_view("autostart.disable"),
    std::string_view("updater.check"),
    std::string_view("updater.download"),
    std::string_view("updater.install"),
    std::string_view("updater.download_and_install"),
    std::string_view("notifications.*"),
    // The shell's default read-only set: application, window and web-view queries.
    std::string_view("app.name"),
    std::string_view("app.version"),
    std::string_view("path.*"),
    std::string_view("image.*"),
    std::string_view("menu.*"),
    std::string_view("tray.*"),
    std::string_view("window.title"),
    std::string_view("window.inner_size"),
    std::string_view("window.outer_size"),
    std::string_view("window.inner_position"),
    std::string_view("window.outer_position"),
    std::string_view("window.scale_factor"),
    std::string_view("window.is_fullscreen"),
    std::string_view("window.is_maximized"),
    std::string_view("window.is_minimized"),
    std::string_view("window.is_focused"),
    std::string_view("window.is_decorated"),
    std::string_view("window.is_resizable"),
    std::string_view("window.is_maximizable"),
    std::string_view("window.is_minimizable"),
    std::string_view("window.is_closable"),
    std::string_view("window.is_visible"),
    std::string_view("webview.position"),
    std::string_view("webview.size"),
};

}  // namespace veydra::config
