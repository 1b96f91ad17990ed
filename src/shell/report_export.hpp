// The problem report leaving the window only where the person puts it: on the clipboard, or
// in a file chosen in the system's save dialog (the desktop portal's where there is one).
// Nothing is sent anywhere.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"
#include "texts.hpp"

namespace veydra::shell {

struct ReportExportOptions {
    // The window the save dialog belongs to; null while there is none.
    std::function<GtkWindow*()> parent;
    // The language of the dialog's title and of the name it proposes.
    std::function<texts::Locale()> locale;
};

// "report.copy" {"text"}: the text on the clipboard, null. "report.save" {"text"}: the save
// dialog; true once the text is in the file chosen, false when the person cancelled. Both run
// on the UI thread, where GTK lives.
void add_report_operations(bridge::Registry& registry, ReportExportOptions options);

// Writes `text` to `path` whole or not at all, readable by its owner only; a file there is
// replaced.
std::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                   std::string_view text);

}  // namespace veydra::shell
