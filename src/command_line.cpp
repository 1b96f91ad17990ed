/*
 * Turns the command line into an Options value with GLib's option parser. Each option entry
 * carries the address of a local gboolean, the parser writes through those addresses and strips
 * what it recognised from argv, and the locals are then copied into the result. The flags are only
 * reported: acting on them is left to the caller.
 */
#include "command_line.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <array>
#include <memory>

namespace veydra::command_line {
namespace {

struct ContextFree {
    void operator()(GOptionContext* context) const { g_option_context_free(context); }
};

// The target is a gboolean, not a bool, because G_OPTION_ARG_NONE stores an int-sized value
// through the pointer. It must outlive the parse.
GOptionEntry flag(const char* name, gboolean* value, const char* description) {
    return {.long_name = name,
            .short_name = 0,
            .flags = G_OPTION_FLAG_NONE,
            .arg = G_OPTION_ARG_NONE,
            .arg_data = value,
            .description = description,
            .arg_description = nullptr};
}

}  // namespace

std::expected<Options, std::string> parse(int& argc, char**& argv) {
    gboolean minimized = FALSE;
    gboolean automation = FALSE;
    gboolean version = FALSE;
    gboolean report = FALSE;
    // A build without automation does not know --automation: given, it is an unknown option.
    std::array entries{
        flag("minimized", &minimized, "Start hidden in the tray (the login entry passes it)"),
#ifndef VEYDRA_AUTOMATION_OFF
        flag("automation", &automation, "Let WebDriver drive the window (test builds)"),
#endif
        flag("version", &version, "Print the version and exit"),
        flag("report", &report,
             "Print a problem report, private values replaced, and exit without a window"),
        GOptionEntry{},
    };
    // Declared after the flags and the entries, so it is destroyed before the variables it points
    // to.
    const std::unique_ptr<GOptionContext, ContextFree> context(g_option_context_new(nullptr));
    g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
    // GTK's options are read without opening the display: a program asked for its help, or
    // given a wrong option, ends having opened nothing.
    g_option_context_add_group(context.get(), gtk_get_option_group(FALSE));

    GError* error = nullptr;
    if (!g_option_context_parse(context.get(), &argc, &argv, &error)) {
        // The message belongs to the error, so it is copied before the error is freed.
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(std::move(message));
    }
    // Recognised options are gone by now and argv[0] remains, so "--minimized foo" leaves argc at
    // 2 and fails naming foo.
    if (argc > 1) return std::unexpected(fmt::format("Unexpected argument {}", argv[1]));
    return Options{.minimized = minimized != FALSE,
                   .automation = automation != FALSE,
                   .version = version != FALSE,
                   .report = report != FALSE};
}

}  // namespace veydra::command_line
