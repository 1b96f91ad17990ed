// The program's command line: its own options beside GTK's, read by GLib's option parser.
#pragma once

#include <expected>
#include <string>

namespace veydra::command_line {

struct Options {
    bool minimized = false;   // hidden in the tray at start, as the login entry asks
    bool automation = false;  // WebDriver may drive the page; only builds with automation
    bool version = false;
    bool report = false;  // print a problem report and exit, with no window
};

// Reads the options from `argv`, GTK's (--display, ...) included, and takes them out of it,
// without opening the display. "--help" and its variants print the options and end the
// process, as GLib does. Fails with GLib's message on an unknown option, a missing or
// unexpected value, or any argument besides the options: the program takes none.
std::expected<Options, std::string> parse(int& argc, char**& argv);

}  // namespace veydra::command_line
