#pragma once
// The window and web view of the shell benchmark's floors, set up as the program's are (size,
// place, background, software rendering, persistent website data in the user's directories)
// and nothing more. Header only: each floor is one file of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "config.hpp"
#include "shell/window_background.hpp"

namespace veydra::floor {

// The program's main window's size and place; closing it ends the main loop.
inline GtkWindow* new_window() {
    const auto& config = config::main_window;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "Floor");
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    return window;
}

inline std::string app_directory(const gchar* base) {
    return std::string(base) + "/" + std::string(config::identifier) + ".floor";
}

// Website data kept where the program keeps its own, under the floor's name.
inline WebKitWebsiteDataManager* new_website_data() {
    const std::string data = app_directory(g_get_user_data_dir());
    const std::string cache = app_directory(g_get_user_cache_dir());
    return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
}

inline WebKitWebView* new_view(WebKitWebContext* context) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    return view;
}

// The view in the window, both painted in the page's background until the page paints, as
// the program's window does.
inline void show(GtkWindow* window, WebKitWebView* view) {
    shell::paint_page_background(window, view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace veydra::floor
