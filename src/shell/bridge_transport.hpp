// The command bridge over the web view: the page's calls arrive as script messages with a
// reply; events go to the page by running its dispatcher.
//
// Page to back end: window.webkit.messageHandlers.veydra.postMessage(JSON text of
// {"command": NAME, "args": {...}}) resolves with the reply as JSON text, or rejects with an
// Error whose message is the failure as JSON text: {"code", "text", details...}.
// Back end to page: window.__veydraEvents.dispatch(EVENT, SUBSCRIPTION, PAYLOAD).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::shell {

inline constexpr std::string_view message_handler = "veydra";

// The message of a page call: the command or operation name and its arguments.
struct PageCall {
    std::string command;
    nlohmann::json args;
};

// Reads the JSON text the page posted; an error text for anything else.
std::expected<PageCall, std::string> read_page_call(std::string_view text);

class BridgeTransport {
  public:
    // Starts taking the page's calls on `view` and dispatching them through `registry`.
    // Both must outlive the transport.
    BridgeTransport(WebKitWebView* view, const bridge::Registry& registry);
    ~BridgeTransport();
    BridgeTransport(const BridgeTransport&) = delete;
    BridgeTransport& operator=(const BridgeTransport&) = delete;

    // Delivers an event to the page; from any thread, in the order of the calls.
    void deliver_event(std::string_view event, std::uint64_t subscription,
                       const std::string& payload_json);

  private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);

    WebKitWebView* view_;
    const bridge::Registry& registry_;
    gulong handler_id_ = 0;
};

}  // namespace veydra::shell
