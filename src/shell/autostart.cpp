/*
 * Turns starting at login on and off by writing, deleting or looking for one desktop entry, so
 * there is no state in memory to keep in step with the disk. Each of the three actions works out
 * the entry's path from the home directory anew and hands a failure back as text. The page reaches
 * them through registered operations, whose bodies run on a GIO worker thread, where the result is
 * also turned into a bridge reply and sent.
 */
#include "shell/autostart.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "bridge/contract.hpp"
#include "config.hpp"
#include "file_replace.hpp"
#include "paths.hpp"

namespace veydra::autostart {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view launch_argument = "--minimized";

// Characters the Desktop Entry format reserves in Exec: an argument holding one is quoted,
// and inside the quotes the second set is escaped with a backslash.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view escaped_in_quotes = "\"`$\\";

// Works on the bare argument, before escape_value: `/opt/My App` holds a space and gets quotes
// around it, while `/opt/app` is returned as it is. A `%` is not in the reserved set, so it alone
// brings no quotes.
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
            // Doubles the backslashes that quoting put in as well: a `$` is `\$` after quoting and
            // `\\$` after this step.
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

std::expected<fs::path, std::string> current_entry_path() {
    const auto home = paths::home_directory();
    if (!home) return std::unexpected(home.error());
    return entry_path(*home);
}

bridge::OperationReply as_reply(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return bridge::Value(nullptr);
}

// A false result is still a successful reply; only a failed lookup becomes an error.
bridge::OperationReply as_reply(const std::expected<bool, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return bridge::Value(*result);
}

// Runs `work` on GIO's worker threads.
void run_in_worker(std::function<void()> work) {
    using Work = std::function<void()>;
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    // The closure must outlive this function, so it moves to the heap and the task owns it,
    // deleting it when the task itself is freed.
    g_task_set_task_data(task, new Work(std::move(work)),
                         [](gpointer data) { delete static_cast<Work*>(data); });
    g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) {
        (*static_cast<Work*>(data))();
        // A GTask has to be given a result; no callback was passed, so nobody reads this one.
        g_task_return_boolean(self, TRUE);
    });
    // Drops only this function's reference: GIO holds its own until the thread function is done.
    g_object_unref(task);
}

// `body` is a plain function pointer, so the lambdas passed for it cannot capture anything. The
// operation's JSON arguments are ignored.
void add_worker_operation(bridge::Registry& registry, contract::OperationName name,
                          bridge::OperationReply (*body)()) {
    registry.add_operation(
        name, contract::error::autostart_failed,
        [body](const nlohmann::json&, bridge::OperationResponder respond) {
            run_in_worker([body, respond = std::move(respond)] { respond(body()); });
        });
}

}  // namespace

fs::path entry_path(const fs::path& home) {
    return home / ".config" / "autostart" / fmt::format("{}.desktop", config::product_name);
}

// The program and its argument are escaped separately, so the space between them in Exec stays
// outside any quotes and keeps them two arguments.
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

// Quoting must come first, because a reader undoes the string escapes before the quotes. `/opt/My
// App/50%` becomes `"/opt/My App/50%%"`.
std::string exec_argument(std::string_view argument) {
    return escape_value(quote_if_reserved(argument));
}

// Both paths are looked up before the disk is touched, so a failed lookup leaves an existing entry
// as it was. Enabling again rewrites the entry with the current program path.
std::expected<void, std::string> enable() {
    const auto path = current_entry_path();
    if (!path) return std::unexpected(path.error());
    const auto program = paths::program_path();
    if (!program) return std::unexpected(program.error());

    std::error_code error;
    // A directory that already exists is not an error here.
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(error.message());
    return replace_file(*path, entry_content(program->string()), 0644);
}

std::expected<void, std::string> disable() {
    const auto path = current_entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // The returned bool is ignored: it is false when there was no file, which counts as disabled
    // already.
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
    add_worker_operation(registry, contract::operation::autostart_enable,
                         [] { return as_reply(enable()); });
    add_worker_operation(registry, contract::operation::autostart_disable,
                         [] { return as_reply(disable()); });
    add_worker_operation(registry, contract::operation::autostart_is_enabled,
                         [] { return as_reply(is_enabled()); });
}

}  // namespace veydra::autostart
