// What a window showing our page costs with nothing behind it: the floor's window and view,
// started in the program's environment, the built page served over the program's scheme as
// the program serves it, and the page's calls answered from a fixed table as the program
// answers them beside a ready box that sends nothing. No back end, tray, HTTP client or
// detector: the shell benchmark holds the program's start and memory against this.
//
//   floor_page [PAGE-DIR]    the built page (index.html, assets/); by default the build's
//                            ui/page, next to this program's bench/
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/contract.hpp"
#include "embedded.hpp"
#include "floor_window.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/page_scheme.hpp"
#include "shell/page_serving.hpp"
#include "shell/web_environment.hpp"
#include "shell/web_view.hpp"

namespace {

using namespace veydra;
namespace fs = std::filesystem;

// The built page's files by request path ("/assets/index.js").
using PageContents = std::map<std::string, std::string>;

std::expected<PageContents, std::string> read_page(const fs::path& directory) {
    PageContents contents;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (!entry->is_regular_file()) continue;
        gchar* bytes = nullptr;
        gsize length = 0;
        GError* failure = nullptr;
        if (!g_file_get_contents(entry->path().c_str(), &bytes, &length, &failure)) {
            std::string reason = failure->message;
            g_error_free(failure);
            return std::unexpected(std::move(reason));
        }
        contents.emplace("/" + entry->path().lexically_relative(directory).string(),
                         std::string(bytes, length));
        g_free(bytes);
    }
    if (error) return std::unexpected(directory.string() + ": " + error.message());
    if (!contents.contains("/index.html")) {
        return std::unexpected(directory.string() + " holds no built page");
    }
    return contents;
}

// The files as the program's resolver takes them; they point into `contents`.
std::vector<EmbeddedFile> as_files(const PageContents& contents) {
    std::vector<EmbeddedFile> files;
    for (const auto& [name, content] : contents) {
        files.push_back({name,
                         {reinterpret_cast<const unsigned char*>(content.data()), content.size()},
                         false});
    }
    return files;
}

fs::path default_page_directory() {
    const std::unique_ptr<gchar, decltype(&g_free)> self(
        g_file_read_link("/proc/self/exe", nullptr), g_free);
    if (!self) return "ui/page";
    return fs::path(self.get()).parent_path().parent_path() / "ui/page";
}

// As the program's window serves its page: the same paths, statuses, content types and
// content policy.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto& files = *static_cast<const std::vector<EmbeddedFile>*>(data);
    const auto page = shell::resolve_page_path(webkit_uri_scheme_request_get_path(request), files);
    const auto bytes = page.file ? page.file->bytes : std::span<const unsigned char>{};
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    shell::answer_page_request(request, page, stream, static_cast<gint64>(bytes.size()));
    g_object_unref(stream);
}

WebKitWebContext* new_context(std::vector<EmbeddedFile>* page) {
    WebKitWebsiteDataManager* data_manager = floor::new_website_data();
    WebKitMemoryPressureSettings* pressure = shell::web_process_memory_pressure();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                    data_manager, "memory-pressure-settings",
                                                    pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(context, std::string(shell::page_scheme).c_str(),
                                           serve_page_file, page, nullptr);
    // The page runs in WebKit's sandbox, as the program runs it wherever bubblewrap can.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return context;
}

// A ready box's status as the back end relays it: set up, on its WiFi, Tor bootstrapped,
// up for an hour.
constexpr std::string_view ready_status =
    R"({"tor_bootstrap":100,"wifi_connected":true,"wifi_ssid":"HomeNet","bridges_count":2,)"
    R"("noise_active":true,"jitter_active":true,"led_color":"green","uptime_seconds":3600,)"
    R"("setup_done":true,"paused":false,"local_ip":"192.168.1.57",)"
    R"("pi_update_available":false,"pi_update_version":null})";

struct FixedReply {
    std::string_view call;
    std::string_view json;
};

// What the page asks while it opens on the dashboard and in the minutes after, answered as
// the program answers a person whose kill switch is off, without autostart, on the newest
// version; the bridge benchmark's call is among them.
constexpr std::array fixed_replies{
    FixedReply{contract::command::get_status.name, ready_status},
    FixedReply{contract::command::set_language.name, "null"},
    FixedReply{contract::command::is_kill_switch_enabled.name, "false"},
    FixedReply{contract::command::get_kill_switch_state.name,
               R"({"enabled":false,"ipv6_covered":true,"removed":false})"},
    FixedReply{contract::operation::events_unlisten, "null"},
    FixedReply{contract::operation::autostart_is_enabled, "false"},
    FixedReply{contract::operation::updater_check, "null"},
};

// The reply's JSON text; none for a call the table does not know. Subscriptions get a new
// number each, and no event ever comes.
std::optional<std::string> reply_to(std::string_view call) {
    static std::uint64_t subscriptions = 0;
    if (call == contract::operation::events_listen) return std::to_string(++subscriptions);
    const auto fixed = std::ranges::find(fixed_replies, call, &FixedReply::call);
    if (fixed == fixed_replies.end()) return std::nullopt;
    return std::string(fixed->json);
}

// The `command` of the JSON text the page posted, read as the program reads it; empty for
// anything else.
std::string call_name(JSCValue* message) {
    if (!jsc_value_is_string(message)) return {};
    gchar* text = jsc_value_to_string(message);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        return {};
    }
    return parsed["command"].get<std::string>();
}

gboolean answer_page(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer) {
    const std::string call = call_name(message);
    const auto json = reply_to(call);
    if (!json) {
        g_printerr("floor_page: no answer for the page's call \"%s\"\n", call.c_str());
        const std::string refusal = R"({"code":")" + std::string(contract::error::unknown_command) +
                                    R"(","text":"the floor does not answer this call"})";
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
        return TRUE;
    }
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), json->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

void answer_calls(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const std::string name(shell::message_handler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                           nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(answer_page), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    shell::set_up_web_environment();
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("floor_page: cannot open the display\n");
        return 1;
    }
    const auto contents = read_page(argc > 1 ? fs::path(argv[1]) : default_page_directory());
    if (!contents) {
        g_printerr("floor_page: %s\n", contents.error().c_str());
        return 1;
    }
    auto page = as_files(*contents);
    GtkWindow* window = floor::new_window();
    // The context lives until the process ends, as the program's does.
    WebKitWebView* view = floor::new_view(new_context(&page));
    answer_calls(view);
    floor::show(window, view);
    webkit_web_view_load_uri(view, std::string(shell::page_url).c_str());
    gtk_main();
    return 0;
}
