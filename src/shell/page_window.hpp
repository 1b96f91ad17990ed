// The main window with the page in its web view, as the rest of the program sees it.
//
// WebKit is a large library that a program waiting in the tray has no use for: the window
// lives in a module of its own (veydra-window.so), loaded the first time a window is made, so
// neither WebKit nor what it brings along is mapped before. Nothing here names a WebKit type.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::shell {

struct WebViewOptions {
    // Launched for WebDriver: the view accepts an automation session.
    bool automation = false;
    // The page runs in WebKit's sandbox; set by `open_page_window` from a trial of it.
    bool sandbox = false;
    // A link the user asked to open outside (target "_blank", or Ctrl/Shift held).
    std::function<void(const std::string& url)> open_external;
    // Whether such a link may be handed to the desktop at all.
    std::function<bool(std::string_view url)> may_open_external;
    // Runs once, when the page has first loaded (or failed to): work that can wait until the
    // page is on screen waits for it.
    std::function<void()> loaded;
};

class PageWindow {
  public:
    virtual ~PageWindow() = default;

    virtual GtkWindow* window() const = 0;
    // Loads the page; the window shows unless `shown` is false (started hidden in the tray,
    // until `present`). `fragment` goes to the page's address: "settings" opens the settings
    // once the page has routed, for a tray that asked for them before the page existed.
    virtual void load(bool shown, std::string_view fragment) = 0;
    // Shows the window and gives it the focus (the tray's "show").
    virtual void present() = 0;
    // Delivers an event to the page; from any thread, in the order of the calls.
    virtual void deliver_event(std::string_view event, std::uint64_t subscription,
                               const std::string& payload_json) = 0;
};

// The module's one entry point, looked up by this name.
using OpenPageWindow = PageWindow*(const WebViewOptions& options, const bridge::Registry& registry);
inline constexpr const char* open_page_window_symbol = "veydra_open_page_window";

// Builds the window "main" and its web view, the page's calls going through `registry`
// (which must outlive the window); the page is not loaded yet. The module is loaded on the
// first call; the error says why it could not be. The page runs in WebKit's sandbox wherever
// bubblewrap can run it.
std::expected<std::unique_ptr<PageWindow>, std::string> open_page_window(
    WebViewOptions options, const bridge::Registry& registry);

}  // namespace veydra::shell
