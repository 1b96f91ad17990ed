// The problem report leaving the window: its file, the operations the page calls, refused
// where no display is open, and on a display the clipboard and GTK's own save dialog (no
// portal answers here), which the test answers as the person would.
#include "shell/report_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace veydra {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::make_registry;
using test::TempDir;

// Copies the whole stream buffer in binary mode, so bytes come back unchanged. A file that cannot
// be opened reads as an empty string, which fails the comparisons with a non-empty report below.
std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

// The file already there is both longer and open to everyone, so either trait would show if it
// survived: the old text has 54 bytes and the report 45, which would leave 9 stale bytes without
// truncation or replacement.
TEST(ReportFile, IsWrittenWholeForItsOwnerOnlyAndReplacesAFileThere) {
    const TempDir dir;
    const auto file = dir.path() / "veydra-report.txt";
    std::ofstream(file) << "an older, longer text that must not be left at the end";
    fs::permissions(file, fs::perms::all);
    const std::string report = "Veydra Desktop problem report\nCafé <ssid-1>\n";

    ASSERT_TRUE(shell::write_report_file(file, report).has_value());

    EXPECT_EQ(read_file(file), report);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
    // nine permission bits, so 0600 means that none of those is set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Counts the directory's entries: a temporary file left beside the report would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(ReportFile, SaysWhyItCouldNotBeWritten) {
    const TempDir dir;
    const auto written = shell::write_report_file(dir.path() / "missing" / "report.txt", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("No such file or directory"), std::string::npos)
        << written.error();
}

TEST(ReportOperations, RefuseWithoutTheirTextOrADisplay) {
    auto registry = make_registry();
    shell::add_report_operations(
        registry, {.parent = [] { return nullptr; }, .locale = [] { return texts::Locale::fr; }});
    // A valid text gets past the argument check, so this reply is about the display and rests on
    // none being open in the process. The texts expected here are English although the locale
    // given is French.
    EXPECT_EQ(call(registry, "report.copy", {{"text", "the report"}}),
              "error: no clipboard: no display is open");
    EXPECT_EQ(call(registry, "report.copy", nlohmann::json::object()),
              "error: report.copy needs the report as `text`");
    EXPECT_EQ(call(registry, "report.save", {{"text", 7}}),
              "error: report.save needs the report as `text`");
}

// On the display ctest gives them (xvfb-run, tests/unit/CMakeLists.txt); skipped elsewhere.
class ReportOnDisplay : public testing::Test {
  protected:
    // gtk_init_check returns false where gtk_init would end the program, so a display that cannot
    // be opened leads to a skip. The operations are registered only once GTK is ready.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
            GTEST_SKIP() << "needs a display";
        }
        shell::add_report_operations(registry_, {.parent = [] { return nullptr; },
                                                 .locale = [] { return texts::Locale::en; }});
    }

    // Asks for the save dialog, and answers it with `response` once it shows, the file's name
    // set to `name` in `folder`; the operation's reply.
    std::string save(const std::string& text, const fs::path& folder, const std::string& name,
                     GtkResponseType response) {
        // The callback shares ownership of the slot, so a reply that comes after an early return
        // such as "no dialog" still writes to live memory.
        auto reply = std::make_shared<std::optional<bridge::Reply>>();
        registry_.dispatch("report.save", {{"text", text}},
                           [reply](bridge::Reply r) { *reply = std::move(r); });
        GtkWidget* dialog = nullptr;
        if (!test::iterate_until([&] { return (dialog = shown_chooser()) != nullptr; })) {
            return "no dialog";
        }
        // The title and the proposed name are kept for the test to check, and must be read before
        // the name is overwritten below.
        title_ = gtk_window_get_title(GTK_WINDOW(dialog));
        gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
        proposed_ = proposed;
        g_free(proposed);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        gtk_file_chooser_set_current_name(chooser, name.c_str());
        // The chooser reads its folder in the background, as a person would wait for it.
        if (!test::iterate_until([&] { return in_folder(chooser, folder); })) return "no folder";
        gtk_button_clicked(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
        if (!test::iterate_until([&] { return reply->has_value(); })) return "no reply";
        return test::outcome(**reply);
    }

    // The chooser may have no folder yet and give null, which counts as not there. The path
    // returned belongs to the caller, and g_free accepts null too.
    static bool in_folder(GtkFileChooser* chooser, const fs::path& folder) {
        gchar* current = gtk_file_chooser_get_current_folder(chooser);
        const bool there = current != nullptr && fs::path(current) == folder;
        g_free(current);
        return there;
    }

    static GtkWidget* shown_chooser() {
        // The caller owns the list but not the windows in it, so only the list is freed. The
        // visibility check passes over a dialog that is hidden but not yet destroyed, such as one
        // from an earlier save.
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* at = windows; at != nullptr; at = at->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) &&
                gtk_widget_get_visible(GTK_WIDGET(at->data))) {
                found = GTK_WIDGET(at->data);
            }
        }
        g_list_free(windows);
        return found;
    }

    bridge::Registry registry_ = make_registry();
    std::string title_;
    std::string proposed_;
};

TEST_F(ReportOnDisplay, CopyPutsTheTextOnTheClipboard) {
    const std::string report = "Veydra Desktop problem report\nCafé <ssid-1>\n";
    EXPECT_EQ(call(registry_, "report.copy", {{"text", report}}), "null");
    // Waits in the main loop for the clipboard's answer and returns a string the caller must free,
    // or null when there is no text, hence the check before a std::string is built from it.
    gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(held), report);
    g_free(held);
}

TEST_F(ReportOnDisplay, SaveWritesTheFileChosenOrAnswersFalseWhenCancelled) {
    const TempDir dir;
    const std::string report = "Veydra Desktop problem report\n";

    EXPECT_EQ(save(report, dir.path(), "chosen.txt", GTK_RESPONSE_ACCEPT), "true");
    EXPECT_EQ(title_, "Save the problem report");
    EXPECT_EQ(proposed_, "veydra-report.txt");
    EXPECT_EQ(read_file(dir.path() / "chosen.txt"), report);
    struct stat status {};
    ASSERT_EQ(::stat((dir.path() / "chosen.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Cancelling is an ordinary answer, "false" without the "error: " prefix. The name was typed
    // into the dialog before the cancel, so the missing file shows that naming it alone writes
    // nothing.
    EXPECT_EQ(save(report, dir.path(), "cancelled.txt", GTK_RESPONSE_CANCEL), "false");
    EXPECT_FALSE(fs::exists(dir.path() / "cancelled.txt"));
}

}  // namespace
}  // namespace veydra
