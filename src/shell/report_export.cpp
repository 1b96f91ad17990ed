/*
 * Both operations start by pulling `text` out of the arguments and answer through the responder
 * they were given. Copying answers before it returns, while saving only opens a dialog and leaves
 * the answer to the dialog's response handler. Between the two, a record on the heap carries the
 * text and the responder. The file is written through GLib, whose error message becomes the
 * operation's error.
 */
#include "shell/report_export.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "bridge/contract.hpp"
#include "log.hpp"

namespace veydra::shell {
namespace {

// The report is the person's own: nobody else on the machine reads it.
constexpr int report_file_mode = 0600;

std::expected<std::string, std::string> text_argument(const nlohmann::json& args,
                                                      std::string_view operation) {
    // Arguments that are not an object get the end iterator, so one test covers them and a missing
    // key; {"text": 5} is found but fails the string test.
    const auto text = args.is_object() ? args.find("text") : args.end();
    if (text == args.end() || !text->is_string()) {
        return std::unexpected(fmt::format("{} needs the report as `text`", operation));
    }
    return text->get<std::string>();
}

void copy(const nlohmann::json& args, const bridge::OperationResponder& respond) {
    const auto text = text_argument(args, contract::operation::report_copy);
    if (!text) {
        respond(std::unexpected(text.error()));
        return;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        respond(std::unexpected(std::string("no clipboard: no display is open")));
        return;
    }
    // GTK makes its own copy of the text, so `text` may go when this function returns.
    gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                           text->data(), static_cast<gint>(text->size()));
    log::get(log::app_target).info("Problem report copied to the clipboard");
    respond(bridge::Value(nullptr));
}

// One save dialog on screen, with what it will write and whom it answers.
struct PendingSave {
    std::string text;
    // A copy, since the answer is given after `save` has returned.
    bridge::OperationResponder respond;
};

// Takes ownership of the PendingSave first, so that each return below frees it. The reference to
// the dialog made in `save` is dropped here too, whether the person accepted or not.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    const std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
    // Cancelling is an answer, not an error: any response but accept, closing the dialog included,
    // gives false.
    if (response != GTK_RESPONSE_ACCEPT) {
        pending->respond(bridge::Value(false));
        g_object_unref(dialog);
        return;
    }
    // Asked before the dialog is released, since the name comes from it. The string is ours to
    // free, and is null when the choice has no local path.
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    g_object_unref(dialog);
    if (chosen == nullptr) {
        pending->respond(std::unexpected(std::string("the place chosen is not a local file")));
        return;
    }
    const std::filesystem::path path(chosen);
    g_free(chosen);
    if (const auto written = write_report_file(path, pending->text); !written) {
        log::get(log::app_target).warn("Problem report not saved: {}", written.error());
        pending->respond(std::unexpected(written.error()));
        return;
    }
    log::get(log::app_target).info("Problem report saved");
    pending->respond(bridge::Value(true));
}

void save(const ReportExportOptions& options, const nlohmann::json& args,
          const bridge::OperationResponder& respond) {
    auto text = text_argument(args, contract::operation::report_save);
    if (!text) {
        respond(std::unexpected(text.error()));
        return;
    }
    const auto locale = options.locale();
    const std::string title(texts::report_file::title.in(locale));
    const std::string name(texts::report_file::name.in(locale));
    // GTK does not keep a native dialog alive as it does a toplevel window: the reference made
    // here holds it until the response handler drops it.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), options.parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new PendingSave{std::move(*text), respond};  // owned by the response
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void add_report_operations(bridge::Registry& registry, ReportExportOptions options) {
    registry.add_operation(contract::operation::report_copy, contract::error::clipboard_failed,
                           copy);
    // The options move into the handler, which asks for the parent window and the language at each
    // save, not at registration.
    registry.add_operation(contract::operation::report_save, contract::error::report_not_saved,
                           [options = std::move(options)](const nlohmann::json& args,
                                                          bridge::OperationResponder respond) {
                               save(options, args, respond);
                           });
}

std::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                   std::string_view text) {
    GError* error = nullptr;
    // The consistent mode writes a temporary file and renames it over `path`, so a failed write
    // leaves an earlier file as it was.
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, report_file_mode, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(std::move(message));
    }
    return {};
}

}  // namespace veydra::shell
