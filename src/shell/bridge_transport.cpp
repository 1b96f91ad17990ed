#include "shell/bridge_transport.hpp"

#include <memory>

#include "log.hpp"
#include "shell/ui_thread.hpp"
#include "shell/web_view.hpp"

namespace veydra::shell {
namespace {

// A page call's pending reply, with the script context its value must be made in.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

using ReplyHandle = std::shared_ptr<PendingReply>;

// Hands one event to the page. The text is the same for every event, so the web process
// compiles it once; the event's values arrive as the function's arguments.
constexpr const char* dispatch_body =
    "window.__veydraEvents && window.__veydraEvents.dispatch(event, subscription,"
    " JSON.parse(payload));";

// Answers a page call on the UI thread: the reply's JSON text, or the failure as JSON text.
void answer(const ReplyHandle& pending, const bridge::Reply& result) {
    const auto encoded = bridge::encode_reply(result);
    if (!encoded.ok) {
        webkit_script_message_reply_return_error_message(pending->reply, encoded.json.c_str());
        return;
    }
    JSCValue* value = jsc_value_new_string(pending->context, encoded.json.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
}

}  // namespace

std::expected<PageCall, std::string> read_page_call(std::string_view text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        return std::unexpected("a page call is a JSON object with a `command` name");
    }
    return PageCall{message["command"].get<std::string>(),
                    message.value("args", nlohmann::json::object())};
}

BridgeTransport::BridgeTransport(WebKitWebView* view, const bridge::Registry& registry)
    : view_(view), registry_(registry) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    const std::string name(message_handler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                           nullptr);
    handler_id_ = g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                                   G_CALLBACK(on_message), this);
}

BridgeTransport::~BridgeTransport() {
    g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(view_), handler_id_);
}

gboolean BridgeTransport::on_message(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    auto& self = *static_cast<BridgeTransport*>(data);
    const auto handle = std::make_shared<PendingReply>(reply, message);
    // Only the page itself may call: the view never shows anything else, and this holds it.
    const gchar* uri = webkit_web_view_get_uri(self.view_);
    if (uri == nullptr || !is_page_url(uri)) {
        answer(handle, std::unexpected(bridge::Failure{
                           .code = contract::error::not_permitted,
                           .text = "calls are accepted from the application's page only"}));
        return TRUE;
    }
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto call = read_page_call(text ? text : "");
    g_free(text);
    if (!call) {
        answer(handle, std::unexpected(bridge::Failure{.code = contract::error::invalid_arguments,
                                                       .text = call.error()}));
        return TRUE;
    }
    self.registry_.dispatch(call->command, call->args, [handle](bridge::Reply result) {
        post_to_ui([handle, result = std::move(result)] { answer(handle, result); });
    });
    return TRUE;
}

void BridgeTransport::deliver_event(std::string_view event, std::uint64_t subscription,
                                    const std::string& payload_json) {
    post_to_ui([view = view_, event = std::string(event), subscription, payload = payload_json] {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "event", "s", event.c_str());
        g_variant_dict_insert(&arguments, "subscription", "t", subscription);
        g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
        // WebKit only borrows the arguments: a floating reference left to it would never be
        // released.
        GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
        webkit_web_view_call_async_javascript_function(view, dispatch_body, -1, values, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(values);
    });
}

}  // namespace veydra::shell
