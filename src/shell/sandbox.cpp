#include "shell/sandbox.hpp"

#include <glib.h>

#include <array>
#include <memory>
#include <string_view>

namespace veydra::shell {
namespace {

// Where WebKit looks for bubblewrap: a fixed path, never the search path.
constexpr const char* bubblewrap = "/usr/bin/bwrap";

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::expected<void, std::string> web_sandbox_usable() {
    // The namespaces WebKit unshares for the web process; as a normal user bubblewrap needs a
    // user namespace for them, which is what a machine most often refuses.
    std::array argv{bubblewrap,
                    "--unshare-uts",
                    "--unshare-pid",
                    "--unshare-net",
                    "--unshare-ipc",
                    "--die-with-parent",
                    "--ro-bind",
                    "/",
                    "/",
                    "--proc",
                    "/proc",
                    "--dev",
                    "/dev",
                    "--",
                    "/usr/bin/true",
                    static_cast<const char*>(nullptr)};
    gchar* errors = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const gboolean ran =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                     nullptr, nullptr, nullptr, &errors, &status, &error);
    const std::unique_ptr<gchar, decltype(&g_free)> kept(errors, g_free);
    if (!ran) {
        std::string reason = error->message;
        g_error_free(error);
        return std::unexpected(std::move(reason));
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        const std::string said = trimmed(errors ? errors : "");
        return std::unexpected(said.empty() ? "bubblewrap failed" : said);
    }
    return {};
}

}  // namespace veydra::shell
