// The least a window with a web view costs: the same window and web-view setup as the
// program's (size, background, software rendering, persistent website data in the user's
// directories), showing a tiny page from memory with the page's background colour and one
// tile, and nothing else: no page scheme, no bridge, no tray, no back end. The shell
// benchmark compares the program's start and memory with this.
//
//   floor_webview
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "config.hpp"
#include "shell/window_background.hpp"

namespace {

using namespace veydra;

// The page's background, and a tile where the program's page opens with its logo's: the
// benchmark sees the first paint of both pages the same way.
constexpr const char* tiny_page =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>Floor</title>"
    "<style>html,body{margin:0;height:100%;background:#050505}"
    "div{position:absolute;left:210px;top:150px;width:60px;height:60px;background:#0d1014}"
    "</style></head><body><div></div></body></html>";

std::string app_directory(const gchar* base) {
    return std::string(base) + "/" + std::string(config::identifier) + ".floor";
}

WebKitWebView* new_view() {
    const std::string data = app_directory(g_get_user_data_dir());
    const std::string cache = app_directory(g_get_user_cache_dir());
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    return view;  // the context lives until the process ends, as the program's does
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("floor_webview: cannot open the display\n");
        return 1;
    }
    const auto& config = config::main_window;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "Floor");
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitWebView* view = new_view();
    shell::paint_page_background(window, view);  // as the program's window does
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(GTK_WIDGET(window));
    webkit_web_view_load_html(view, tiny_page, nullptr);
    gtk_main();
    return 0;
}
