#pragma once
// The page's background, painted by the window and its web view until the page paints, so
// that the window opens dark instead of flashing GTK's and WebKit's light defaults while the
// web process starts. Header only: the shell benchmark's floor paints it the same way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "config.hpp"

namespace veydra::shell {

inline void paint_page_background(GtkWindow* window, WebKitWebView* view) {
    const auto [red, green, blue] = config::main_window.background;
    const GdkRGBA colour{red / 255.0, green / 255.0, blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &colour);

    char css[64];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", red, green, blue);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    // On this window's style only: dialogs GTK may open keep the theme's look.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace veydra::shell
