// The program's command line as GLib's option parser reads it: its own options, GTK's beside
// them, and what it refuses.
#include "command_line.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veydra::command_line {
namespace {

#ifdef VEYDRA_AUTOMATION_OFF
constexpr bool automation_built = false;
#else
constexpr bool automation_built = true;
#endif

struct Refused {
    std::string_view message;
};

struct Case {
    std::string_view name;
    std::vector<std::string> arguments;  // after the program's name
    std::variant<Options, Refused> expected;
};

std::vector<Case> cases() {
    std::vector<Case> table{
        {"no option", {}, Options{}},
        {"the login entry's", {"--minimized"}, Options{.minimized = true}},
        {"the version", {"--version"}, Options{.version = true}},
        {"the problem report", {"--report"}, Options{.report = true}},
        {"the problem report, the login entry's beside it",
         {"--minimized", "--report"},
         Options{.minimized = true, .report = true}},
        {"given twice", {"--minimized", "--minimized"}, Options{.minimized = true}},
        // Once: GTK keeps the display's name it is given, and a second one given in the same
        // process would lose the first (tests/app/command_line.sh gives "--display=:97").
        {"GTK's display", {"--display", ":7", "--minimized"}, Options{.minimized = true}},
        {"a misspelt option", {"--minimised"}, Refused{"Unknown option --minimised"}},
        {"an unknown option", {"--bogus", "--minimized"}, Refused{"Unknown option --bogus"}},
        {"a short option", {"-m"}, Refused{"Unknown option -m"}},
        {"GTK's display without its value",
         {"--display"},
         Refused{"Missing argument for --display"}},
        {"an argument", {"minimized"}, Refused{"Unexpected argument minimized"}},
        {"an argument after the options",
         {"--minimized", "--", "file"},
         Refused{"Unexpected argument"}},
    };
    if (automation_built) {
        table.push_back({"WebDriver's", {"--automation"}, Options{.automation = true}});
        table.push_back({"WebDriver's, hidden",
                         {"--automation", "--minimized"},
                         Options{.minimized = true, .automation = true}});
    } else {
        table.push_back({"WebDriver's, left out of this build",
                         {"--automation"},
                         Refused{"Unknown option --automation"}});
    }
    return table;
}

TEST(CommandLine, ReadsItsOptionsAndGtksAndRefusesTheRest) {
    // GLib's messages in English, whatever the machine's language: GTK sets the locale from
    // the environment when it adds its options.
    g_setenv("LC_ALL", "C", TRUE);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"veydra-app"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> pointers;
        for (auto& word : words) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        char** argv = pointers.data();

        const auto parsed = parse(argc, argv);
        if (const auto* expected = std::get_if<Options>(&c.expected)) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->minimized, expected->minimized);
            EXPECT_EQ(parsed->automation, expected->automation);
            EXPECT_EQ(parsed->version, expected->version);
            EXPECT_EQ(parsed->report, expected->report);
            // Nothing is left for GTK to read again at its start, but the program's name.
            EXPECT_EQ(argc, 1);
            EXPECT_STREQ(argv[0], "veydra-app");
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_NE(parsed.error().find(std::get<Refused>(c.expected).message), std::string::npos)
                << parsed.error();
        }
    }
}

}  // namespace
}  // namespace veydra::command_line
