// The main window and its web view: the page served from the program under its own URI
// scheme, under the content policy, kept on its own origin. Part of the window module.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "shell/page_window.hpp"

namespace veydra::shell {

inline constexpr std::string_view page_scheme = "veydra";
inline constexpr std::string_view page_url = "veydra://app/index.html";

// True for URLs of the page's own origin.
bool is_page_url(std::string_view url);

class MainWindow {
  public:
    // Builds the window "main" and its web view; the page is not loaded yet.
    static std::unique_ptr<MainWindow> create(WebViewOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // As PageWindow::load and PageWindow::present.
    void load(bool shown, std::string_view fragment);
    void present();

  private:
    explicit MainWindow(WebViewOptions options);

    WebViewOptions options_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
};

}  // namespace veydra::shell
