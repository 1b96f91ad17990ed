#include "shell/page_window.hpp"

#include <dlfcn.h>

#include "log.hpp"
#include "shell/sandbox.hpp"

namespace veydra::shell {
namespace {

constexpr const char* module_name = "veydra-window.so";

// Found on the program's run path, where the build or the installation put the module.
// dlopen is called from the program itself so that its run path is the one searched. Never
// closed: the module registers GObject types that must outlive its window.
std::expected<OpenPageWindow*, std::string> load_module() {
    void* module = dlopen(module_name, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return std::unexpected(std::string(dlerror()));
    auto* open = reinterpret_cast<OpenPageWindow*>(dlsym(module, open_page_window_symbol));
    if (open == nullptr) return std::unexpected(std::string(dlerror()));
    return open;
}

// Where the sandbox cannot run, WebKit would show nothing at all: the page runs without it,
// and the log says so.
bool sandbox_usable(SandboxTrial& trial) {
    const auto usable = trial.outcome();
    if (!usable) {
        log::get(log::app_target).warn("The page runs without its sandbox: {}", usable.error());
    }
    return usable.has_value();
}

}  // namespace

std::expected<std::unique_ptr<PageWindow>, std::string> open_page_window(
    WebViewOptions options, const bridge::Registry& registry) {
    // The trial runs while WebKit loads, which takes far longer.
    SandboxTrial trial;
    static const auto open = load_module();
    if (!open) return std::unexpected("Cannot load the window module: " + open.error());
    options.sandbox = sandbox_usable(trial);
    return std::unique_ptr<PageWindow>((*open)(options, registry));
}

}  // namespace veydra::shell
