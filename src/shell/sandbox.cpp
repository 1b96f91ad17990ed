#include "shell/sandbox.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace veydra::shell {
namespace {

// Where WebKit looks for bubblewrap: a fixed path, never the search path.
constexpr const char* bubblewrap = "/usr/bin/bwrap";

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

std::string read_all(int fd) {
    std::string text;
    std::array<char, 512> chunk{};
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

SandboxTrial::SandboxTrial() {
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
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<gchar**>(argv.data()), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
            nullptr, nullptr, &pid_, nullptr, nullptr, &errors_, &error)) {
        spawn_error_ = error->message;
        g_error_free(error);
    }
}

SandboxTrial::~SandboxTrial() {
    if (pid_ != 0) (void)outcome();  // no process left unwaited
}

std::expected<void, std::string> SandboxTrial::outcome() {
    if (pid_ == 0) return std::unexpected(spawn_error_);
    const std::string said = trimmed(read_all(errors_));
    ::close(std::exchange(errors_, -1));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(std::exchange(pid_, 0));
    if (!g_spawn_check_wait_status(status, nullptr)) {
        return std::unexpected(said.empty() ? "bubblewrap failed" : said);
    }
    return {};
}

}  // namespace veydra::shell
