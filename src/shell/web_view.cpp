/*
 * Builds the program's window around one WebKit view and keeps the page in it on its own origin.
 * The constructor makes the context (storage, URI scheme, sandbox), then the view, then the window
 * that holds it. A load passes the policy handler first and is then answered by the scheme handler
 * from embedded content. Several signal handlers reach the options through a pointer into the
 * window object, so that object must stay at its address while they are connected.
 */
#include "shell/web_view.hpp"

#include <string>
#include <utility>

#include "config.hpp"
#include "embedded.hpp"
#include "log.hpp"
#include "shell/page_scheme.hpp"
#include "shell/page_serving.hpp"
#include "shell/window_background.hpp"

namespace veydra::shell {
namespace {

spdlog::logger& logger() {
    return log::get(log::app_target);
}

// Serves the page's files from memory, each with the content policy.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    // A path that resolves to no file still goes on, with empty content; `answer_page_request`
    // gets `page` and can tell the two apart.
    const auto page = resolve_page_path(webkit_uri_scheme_request_get_path(request));
    std::string content;
    if (page.file) {
        auto decoded = embedded_content(*page.file);
        if (!decoded) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, decoded.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        content = std::move(*decoded);
    }
    const gsize length = content.size();
    // WebKit may read the stream after this handler has returned, when `content` is gone, so the
    // bytes are copied and the copy is handed to the GBytes.
    GBytes* bytes = g_bytes_new_take(g_memdup2(content.data(), length), length);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    answer_page_request(request, page, stream, static_cast<gint64>(length));
    // Only our own references go here: the stream keeps the bytes alive, and the request keeps the
    // stream.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool held(guint modifiers, guint mask) {
    return (modifiers & mask) != 0;
}

// A primary-button link click that the user meant for the browser: a "_blank" target (a
// new-window request) or Ctrl/Shift held, and neither Meta nor Alt.
bool wants_outside(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
    // Scripted navigations and reloads are not link clicks, and a middle click has button 2, so
    // all of these stop here.
    if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_get_mouse_button(action) != 1) {
        return false;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Tested before Ctrl and Shift, so Ctrl+Alt with a click does not count as a wish to go
    // outside.
    if (held(modifiers, GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK)) return false;
    return type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
           held(modifiers, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
}

// The page never leaves its origin: navigations within it go ahead, links the user sends
// outside go to the desktop's handler, everything else is dropped.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    const auto& options = *static_cast<const WebViewOptions*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // This comes before the test for outside links, so a Ctrl-click on one of the page's own links
    // still navigates in place. A new-window request for a page URL does not match and goes on
    // below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_url(url)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Both callbacks must be set, since calling an empty std::function throws. `may_open_external`
    // is asked only for clicks meant for outside, and its refusal ends in the same log line as any
    // other dropped navigation.
    if (wants_outside(action, type) && options.may_open_external(url)) {
        options.open_external(url);
    } else {
        logger().debug("Navigation to {} refused", url);
    }
    // Also reached after a link was handed out: the view itself stays on the page. Returning TRUE
    // tells WebKit that the decision has been made here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

std::string app_directory(const gchar* base) {
    return std::string(base) + "/" + std::string(config::identifier);
}

WebKitWebContext* new_context(const WebViewOptions& options) {
    // Local storage (the page's remembered language) survives restarts in the user's data
    // directory.
    const std::string data = app_directory(g_get_user_data_dir());
    const std::string cache = app_directory(g_get_user_cache_dir());
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitMemoryPressureSettings* pressure = web_process_memory_pressure();
    // The data manager and the memory settings can be given to a context only at its construction,
    // hence g_object_new with properties. The context keeps what it needs of both, so ours are
    // released right after.
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                    data_manager, "memory-pressure-settings",
                                                    pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(),
                                           serve_page_file, nullptr, nullptr);
    webkit_web_context_set_automation_allowed(context, options.automation);
    // WebKit wants this set before the context starts its first web process, so it belongs here,
    // ahead of the view and any load.
    webkit_web_context_set_sandbox_enabled(context, options.sandbox);
    return context;
}

// WebDriver drives the one view the program has, never a new one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::package_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // WebKit accepts a view from this signal only if it was built with
    // "is-controlled-by-automation", which `new_view` sets from the same option that connects this
    // handler.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         return static_cast<WebKitWebView*>(data);
                     }),
                     view);
}

// The page may not move or resize its window: these calls do nothing. A user script is not
// subject to the content policy and runs before the page's own.
constexpr const char* fixed_window_script =
    "for (const name of ['resizeTo', 'resizeBy', 'moveTo', 'moveBy'])"
    " Object.defineProperty(window, name, {value() {}, writable: false, configurable: false});";

WebKitWebView* new_view(WebKitWebContext* context, bool automation) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* fixed_window =
        webkit_user_script_new(fixed_window_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, fixed_window);
    webkit_user_script_unref(fixed_window);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The context, the content manager and the automation flag are fixed at construction, so they
    // are passed here and not set later. The returned view has a floating reference, which the
    // window takes over when the view is added to it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    return view;
}

}  // namespace

bool is_page_url(std::string_view url) {
    return url.starts_with("veydra://app/") || url == "veydra://app";
}

std::unique_ptr<MainWindow> MainWindow::create(WebViewOptions options) {
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<MainWindow>(new MainWindow(std::move(options)));
}

MainWindow::MainWindow(WebViewOptions options) : options_(std::move(options)) {
    context_ = new_context(options_);
    view_ = new_view(context_, options_.automation);
    // Points into this object, whose `options_` was filled before any handler is connected.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), &options_);
    // No second window: new-window requests were answered by the policy above.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                         // With no view returned, WebKit opens nothing.
                         return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    if (options_.automation) {
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), view_);
    }
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto& loaded = static_cast<WebViewOptions*>(data)->loaded;
                         if (event != WEBKIT_LOAD_FINISHED || !loaded) return;
                         // The callback is taken out before it runs, so a reload, or a load the
                         // callback itself starts, finds it empty. WebKit reports a load as
                         // finished after a failure too.
                         std::exchange(loaded, nullptr)();
                     }),
                     &options_);

    const auto& config = config::main_window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(config.title).c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    // A non-resizable GTK window still takes a size asked by a program (WebDriver's
    // set-window-rect goes through gtk_window_resize); it is put back at once.
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWindow* window, GdkEventConfigure* event, gpointer) {
                         const auto& fixed = config::main_window;
                         // Asking only when the size differs ends the exchange: the configure
                         // event that follows the correction matches and asks for nothing more.
                         if (event->width != fixed.width || event->height != fixed.height) {
                             gtk_window_resize(window, fixed.width, fixed.height);
                         }
                         return FALSE;
                     }),
                     nullptr);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    paint_page_background(window_, view_);
    // From here the view belongs to the window and is destroyed with it.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // A script closing the page (or WebDriver closing its window) closes the window.
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
}

MainWindow::~MainWindow() {
    // `new_context` returned a full reference, which is given back here; the class holds no such
    // reference to the view or the window.
    g_object_unref(context_);
}

void MainWindow::load(bool shown, std::string_view fragment) {
    // The window's content is shown either way, so that presenting the window later shows it.
    gtk_widget_show(GTK_WIDGET(view_));
    if (shown) gtk_widget_show(GTK_WIDGET(window_));
    std::string url(page_url);
    if (!fragment.empty()) url.append("#").append(fragment);
    webkit_web_view_load_uri(view_, url.c_str());
}

void MainWindow::present() {
    // Needed after a hidden start, when `load` showed the view but not the window around it.
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

}  // namespace veydra::shell
