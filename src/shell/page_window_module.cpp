// The window module's entry point: the main window, its web view and the bridge over it.

#include <memory>
#include <type_traits>

#include "shell/bridge_transport.hpp"
#include "shell/page_window.hpp"
#include "shell/web_view.hpp"

namespace veydra::shell {
namespace {

class WebPageWindow final : public PageWindow {
  public:
    WebPageWindow(WebViewOptions options, const bridge::Registry& registry)
        : main_(MainWindow::create(std::move(options))), transport_(main_->view(), registry) {}

    GtkWindow* window() const override { return main_->window(); }
    void load(bool shown, std::string_view fragment) override { main_->load(shown, fragment); }
    void present() override { main_->present(); }
    void deliver_event(std::string_view event, std::uint64_t subscription,
                       const std::string& payload_json) override {
        transport_.deliver_event(event, subscription, payload_json);
    }

  private:
    std::unique_ptr<MainWindow> main_;
    BridgeTransport transport_;  // goes before the view it listens on
};

}  // namespace
}  // namespace veydra::shell

extern "C" [[gnu::visibility("default")]] veydra::shell::PageWindow* veydra_open_page_window(
    const veydra::shell::WebViewOptions& options, const veydra::bridge::Registry& registry) {
    return new veydra::shell::WebPageWindow(options, registry);
}

static_assert(std::is_same_v<decltype(veydra_open_page_window), veydra::shell::OpenPageWindow>);
