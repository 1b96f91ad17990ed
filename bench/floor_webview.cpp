// The least a window with a web view costs: the same window and web-view setup as the
// program's (size, background, software rendering, persistent website data in the user's
// directories), showing a tiny page from memory with the page's background colour and one
// tile, and nothing else: no page scheme, no bridge, no tray, no back end. The shell
// benchmark compares the program's start and memory with this.
//
//   floor_webview
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "floor_window.hpp"

namespace {

using namespace veydra;

// The page's background, and a tile where the program's page opens with its logo's: the
// benchmark sees the first paint of both pages the same way.
constexpr const char* tiny_page =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>Floor</title>"
    "<style>html,body{margin:0;height:100%;background:#050505}"
    "div{position:absolute;left:210px;top:150px;width:60px;height:60px;background:#0d1014}"
    "</style></head><body><div></div></body></html>";

WebKitWebView* new_view() {
    WebKitWebsiteDataManager* data_manager = floor::new_website_data();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // The context lives until the process ends, as the program's does.
    return floor::new_view(context);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("floor_webview: cannot open the display\n");
        return 1;
    }
    GtkWindow* window = floor::new_window();
    WebKitWebView* view = new_view();
    floor::show(window, view);
    webkit_web_view_load_html(view, tiny_page, nullptr);
    gtk_main();
    return 0;
}
