// The problem report leaving the window: its file, and the operations the page calls where no
// display is open (the clipboard and the save dialog themselves are driven end to end).
#include "shell/report_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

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
    EXPECT_EQ(status.st_mode & 07777, 0600u);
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
    EXPECT_EQ(call(registry, "report.copy", {{"text", "the report"}}),
              "error: no clipboard: no display is open");
    EXPECT_EQ(call(registry, "report.copy", nlohmann::json::object()),
              "error: report.copy needs the report as `text`");
    EXPECT_EQ(call(registry, "report.save", {{"text", 7}}),
              "error: report.save needs the report as `text`");
}

}  // namespace
}  // namespace veydra
