#include "shell/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "config.hpp"
#include "paths.hpp"

namespace veydra::autostart {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view launch_argument = "--minimized";

// Characters the Desktop Entry format reserves in Exec: an argument holding one is quoted,
// and inside the quotes the second set is escaped with a backslash.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view escaped_in_quotes = "\"`$\\";

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

std::string quote_if_reserved(std::string_view argument) {
    if (argument.find_first_of(reserved) == std::string_view::npos) return std::string(argument);
    std::string quoted = "\"";
    for (const char c : argument) {
        if (escaped_in_quotes.find(c) != std::string_view::npos) quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// Field codes start with "%", so a literal one is doubled; then the escapes every string
// value of the format goes through, which readers undo before they look at the quotes.
std::string escape_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(os_error_text(errno));
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A reader sees the old entry or the new one, never a part: the text goes to a hidden
// temporary file beside the entry, reaches the disk, and is then renamed over it.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view content) {
    std::string temporary =
        (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));

    auto result = write_all(fd, content);
    if (result && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
        result = std::unexpected(os_error_text(errno));
    }
    if (::close(fd) != 0 && result) result = std::unexpected(os_error_text(errno));
    if (result && ::rename(temporary.c_str(), path.c_str()) != 0) {
        result = std::unexpected(os_error_text(errno));
    }
    if (!result) ::unlink(temporary.c_str());
    return result;
}

std::expected<fs::path, std::string> current_entry_path() {
    const auto home = paths::home_directory();
    if (!home) return std::unexpected(home.error());
    return entry_path(*home);
}

bridge::Reply as_reply(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return bridge::Value(nullptr);
}

bridge::Reply as_reply(const std::expected<bool, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return bridge::Value(*result);
}

// Runs `work` on GIO's worker threads.
void run_in_worker(std::function<void()> work) {
    using Work = std::function<void()>;
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new Work(std::move(work)),
                         [](gpointer data) { delete static_cast<Work*>(data); });
    g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) {
        (*static_cast<Work*>(data))();
        g_task_return_boolean(self, TRUE);
    });
    g_object_unref(task);
}

void add_worker_operation(bridge::Registry& registry, std::string name, bridge::Reply (*body)()) {
    registry.add_operation(
        std::move(name), [body](const nlohmann::json&, bridge::Responder respond) {
            run_in_worker([body, respond = std::move(respond)] { respond(body()); });
        });
}

}  // namespace

fs::path entry_path(const fs::path& home) {
    return home / ".config" / "autostart" / fmt::format("{}.desktop", config::product_name);
}

std::string entry_content(std::string_view program) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={0}\n"
        "Comment={0}startup script\n"
        "Exec={1} {2}\n"
        "StartupNotify=false\n"
        "Terminal=false\n",
        config::product_name, exec_argument(program), exec_argument(launch_argument));
}

std::string exec_argument(std::string_view argument) {
    return escape_value(quote_if_reserved(argument));
}

std::expected<void, std::string> enable() {
    const auto path = current_entry_path();
    if (!path) return std::unexpected(path.error());
    const auto program = paths::program_path();
    if (!program) return std::unexpected(program.error());

    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(error.message());
    return write_atomically(*path, entry_content(program->string()));
}

std::expected<void, std::string> disable() {
    const auto path = current_entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    fs::remove(*path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::expected<bool, std::string> is_enabled() {
    const auto path = current_entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    const bool exists = fs::exists(*path, error);
    if (error) return std::unexpected(error.message());
    return exists;
}

void add_autostart_operations(bridge::Registry& registry) {
    add_worker_operation(registry, "autostart.enable", [] { return as_reply(enable()); });
    add_worker_operation(registry, "autostart.disable", [] { return as_reply(disable()); });
    add_worker_operation(registry, "autostart.is_enabled", [] { return as_reply(is_enabled()); });
}

}  // namespace veydra::autostart
