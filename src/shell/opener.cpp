/*
 * Opens a link from the page in the desktop's default handler, once the link has passed a strict
 * check. The operation reads the URL from the arguments, tests it with is_openable_url and only
 * then calls the launcher, whose outcome becomes the reply. The launcher is a replaceable
 * function; the default one starts an asynchronous GIO launch that ends in on_launched.
 */
#include "shell/opener.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "bridge/contract.hpp"
#include "log.hpp"

namespace veydra::opener {
namespace {

using UriPointer = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

// Returns the very text that was checked, so what is launched is what was approved. The refusal
// goes both to the log and to the caller.
std::expected<std::string, std::string> requested_url(const nlohmann::json& args) {
    const auto url = args.find("url");  // end() too when `args` is not an object
    if (url == args.end() || !url->is_string()) {
        return std::unexpected(std::string("opener.open_url needs the url as a string"));
    }
    auto text = url->get<std::string>();
    if (!is_openable_url(text)) {
        auto refusal = fmt::format("Not allowed to open {}: only the page's own https sites", text);
        log::get(log::app_target).warn("{}", refusal);
        return std::unexpected(std::move(refusal));
    }
    return text;
}

// With the display's launch context the desktop lets the opened window take the focus.
GAppLaunchContext* new_launch_context() {
    // Without a display there is no context, and the launch goes ahead with null.
    GdkDisplay* display = gdk_display_get_default();
    return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Takes back the callback that default_launcher allocated, so it is freed on either path.
    const std::unique_ptr<LaunchDone> done(static_cast<LaunchDone*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        (*done)({});
        return;
    }
    std::string text = error->message;
    g_error_free(error);
    (*done)(std::unexpected(std::move(text)));
}

void open_requested_url(const Launcher& launcher, const nlohmann::json& args,
                        bridge::OperationResponder respond) {
    const auto url = requested_url(args);
    if (!url) {
        respond(std::unexpected(url.error()));
        return;
    }
    launcher(*url, [respond = std::move(respond)](std::expected<void, std::string> launched) {
        if (!launched) {
            respond(std::unexpected(std::move(launched.error())));
        } else {
            respond(bridge::Value(nullptr));
        }
    });
}

}  // namespace

bool is_openable_url(std::string_view url) {
    // The parser reads a C string and would stop at a NUL, leaving whatever follows it unchecked.
    if (url.find('\0') != std::string_view::npos) return false;
    const UriPointer uri(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr),
                         g_uri_unref);
    if (!uri || g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") != 0) return false;
    // Nothing that could make the same host name mean another server.
    if (g_uri_get_userinfo(uri.get()) != nullptr || g_uri_get_port(uri.get()) != -1) return false;
    const char* host = g_uri_get_host(uri.get());
    // The whole host must equal an entry; a subdomain of a listed host passes only if it is listed
    // itself.
    return host != nullptr && std::ranges::any_of(contract::openable_hosts, [host](auto openable) {
               return g_ascii_strcasecmp(host, std::string(openable).c_str()) == 0;
           });
}

Launcher default_launcher() {
    return [](const std::string& url, LaunchDone done) {
        GAppLaunchContext* context = new_launch_context();
        // `done` goes to the heap because the launch finishes after this function has returned.
        g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, on_launched,
                                                new LaunchDone(std::move(done)));
        // Drops this function's reference; the launch keeps its own while it needs the context.
        if (context) g_object_unref(context);
    };
}

void add_opener_operations(bridge::Registry& registry, Launcher launcher) {
    registry.add_operation(contract::operation::opener_open_url, contract::error::open_failed,
                           [launcher = std::move(launcher)](const nlohmann::json& args,
                                                            bridge::OperationResponder respond) {
                               open_requested_url(launcher, args, std::move(respond));
                           });
}

}  // namespace veydra::opener
