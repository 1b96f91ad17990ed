#include "shell/page_window.hpp"

#include <dlfcn.h>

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

}  // namespace

std::expected<std::unique_ptr<PageWindow>, std::string> open_page_window(
    const WebViewOptions& options, const bridge::Registry& registry) {
    static const auto open = load_module();
    if (!open) return std::unexpected("Cannot load the window module: " + open.error());
    return std::unique_ptr<PageWindow>((*open)(options, registry));
}

}  // namespace veydra::shell
