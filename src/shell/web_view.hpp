// The main window and its web view: the page served from the program under its own URI
// scheme, under the content policy, kept on its own origin.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veydra::shell {

inline constexpr std::string_view page_scheme = "veydra";
inline constexpr std::string_view page_url = "veydra://app/index.html";

// True for URLs of the page's own origin.
bool is_page_url(std::string_view url);

struct WebViewOptions {
    // Launched for WebDriver: the view accepts an automation session.
    bool automation = false;
    // A link the user asked to open outside (target "_blank", or Ctrl/Shift held).
    std::function<void(const std::string& url)> open_external;
    // Whether such a link may be handed to the desktop at all.
    std::function<bool(std::string_view url)> may_open_external;
};

class MainWindow {
  public:
    // Builds the window "main" and its web view; the page is not loaded yet.
    static std::unique_ptr<MainWindow> create(WebViewOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    WebKitUserContentManager* content_manager() const;

    // Loads the page; the window shows unless `shown` is false (started hidden in the tray,
    // until `present`). `fragment` goes to the page's address: "settings" opens the settings
    // once the page has routed, for a tray that asked for them before the page existed.
    void load(bool shown, std::string_view fragment = {});
    // Shows the window and gives it the focus (the tray's "show").
    void present();

  private:
    explicit MainWindow(WebViewOptions options);

    WebViewOptions options_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
};

}  // namespace veydra::shell
