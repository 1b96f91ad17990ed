/*
 * Checks the log from the filter's text to the lines on the terminal and in the history. `init`
 * sets filter, style and sink for the whole process, and loggers from `get` follow it even when
 * they were fetched earlier. A test that logs to a stream of its own therefore calls `init` again
 * before that stream goes away, while others use `LogCapture` and ask for messages by target. The
 * history behind `recent_lines` is shared as well, so tests that read it mark their messages and
 * pick out their own.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <regex>
#include <sstream>
#include <thread>

#include "log_history.hpp"
#include "support/log_capture.hpp"

namespace veydra::log {
namespace {

using spdlog::level::level_enum;

// One question to a filter: the level it gives `target`.
struct LevelCase {
    std::string_view filter;
    std::string_view target;
    level_enum expected;
};

TEST(LogFilter, ChoosesTheMostSpecificDirectiveCoveringTheTarget) {
    // Where several directives cover a target, the longest one wins, in whatever order they stand:
    // with `veydra_app=error,veydra_app::api=debug` the api target gets debug and commands gets
    // error. Between equals the later wins, so `warn,debug` gives debug. A target that nothing
    // covers gets info. Level names may be in capitals, blanks around names are dropped, and a
    // malformed directive leaves the others in force.
    constexpr std::array cases{
        LevelCase{"", "veydra_app", level_enum::info},
        LevelCase{"warn", "veydra_app", level_enum::warn},
        LevelCase{"WARN", "veydra_app::api", level_enum::warn},
        LevelCase{"off", "veydra_app", level_enum::off},
        LevelCase{"veydra_app::detector=debug", "veydra_app::detector", level_enum::debug},
        LevelCase{"veydra_app::detector=debug", "veydra_app::api", level_enum::info},
        LevelCase{"veydra_app::detector=debug", "veydra_app", level_enum::info},
        LevelCase{"veydra_app=trace", "veydra_app::commands", level_enum::trace},
        LevelCase{"veydra_app=error,veydra_app::api=debug", "veydra_app::api", level_enum::debug},
        LevelCase{"veydra_app::api=debug,veydra_app=error", "veydra_app::api", level_enum::debug},
        LevelCase{"veydra_app=error,veydra_app::api=debug", "veydra_app::commands",
                  level_enum::err},
        // A target covers the targets below it, not every name that starts the same way.
        LevelCase{"veydra=debug", "veydra_app", level_enum::info},
        LevelCase{"veydra_app::api=debug", "veydra_app::apix", level_enum::info},
        LevelCase{"warn,debug", "veydra_app", level_enum::debug},
        LevelCase{" warn , veydra_app::api = trace ", "veydra_app::api", level_enum::trace},
        LevelCase{"error,bogus,veydra_app=nope", "veydra_app", level_enum::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filter << " for " << c.target);
        EXPECT_EQ(parse_filter(c.filter).level_for(c.target), c.expected);
    }
}

TEST(LogFilter, KeepsMalformedDirectivesAside) {
    // Eight pieces between the commas: `info` is valid, five are malformed and kept in their
    // order, and the two empty ones at the end are dropped without a word. "veydra app" is refused
    // for the blank inside the name, while blanks around a name are allowed.
    const auto filter = parse_filter("info,bogus,=debug,veydra_app=loud,a==b,veydra app=info,,");
    EXPECT_EQ(filter.malformed, (std::vector<std::string>{"bogus", "=debug", "veydra_app=loud",
                                                          "a==b", "veydra app=info"}));
    ASSERT_EQ(filter.directives.size(), 1u);
}

TEST(LogStyle, ReadsTheThreeStylesAndFallsBackToAutomatic) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    // An unknown word is no error; it counts as automatic.
    EXPECT_EQ(parse_style("sometimes"), Style::automatic);
}

TEST(Logger, WritesUtcTimestampLevelTargetAndMessage) {
    std::ostringstream out;
    // Without colours, since their escape sequences would keep the lines from matching the pattern
    // below.
    init({.filter = parse_filter("info"),
          .style = Style::never,
          .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    get(app_target).info("Veydra Desktop starting...");
    get(detector_target).debug("hidden at info");
    get(detector_target).warn("SSE stream error: {}", "reset");
    // Takes the sink that writes to `out` out of use before `out` is destroyed at the end of the
    // test.
    init({.filter = parse_filter("info")});

    // The level is padded to five characters, so "INFO " is followed by one more blank. Group 3 is
    // only the optional "::detector" inside the target, which makes the message group 4.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (INFO |WARN ) (veydra_app(::detector)?): (.*))");
    std::istringstream lines(out.str());
    std::vector<std::string> seen;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        // The level's own padding serves as the blank before the target.
        seen.push_back(match[1].str() + match[2].str() + ": " + match[4].str());
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"INFO veydra_app: Veydra Desktop starting...",
                                        "WARN veydra_app::detector: SSE stream error: reset"}));
}

TEST(Logger, MalformedDirectiveGivesOneWarningAndTheRestStillApplies) {
    // `chatty` is neither a level nor a pair with "=". The one valid directive covers only the api
    // target, so the others stay at info: the warning gets through and the debug line of commands
    // does not.
    const test::LogCapture capture("veydra_app::api=debug,chatty");
    EXPECT_EQ(capture.messages(app_target),
              std::vector<std::string>{"Ignoring malformed log directive: chatty"});
    get(api_target).debug("visible");
    get(commands_target).debug("filtered out");
    EXPECT_EQ(capture.messages(api_target), std::vector<std::string>{"visible"});
    EXPECT_TRUE(capture.messages(commands_target).empty());
}

TEST(Logger, ReinitChangesTheLevelOfLoggersAlreadyHandedOut) {
    // Fetched once, before either capture, and used under both filters: the level has to change in
    // this very logger, not just in those that `get` returns later.
    auto& commands = get(commands_target);
    {
        const test::LogCapture capture("warn");
        commands.info("pause_box requested");
        EXPECT_TRUE(capture.messages(commands_target).empty());
    }
    const test::LogCapture capture("info");
    commands.info("pause_box requested");
    EXPECT_EQ(capture.messages(commands_target), std::vector<std::string>{"pause_box requested"});
}

// `message` is what a caller logs and `shown` what comes out; `name` only tells the cases apart in
// a failure.
struct EscapeCase {
    std::string_view name;
    std::string_view message;
    std::string_view shown;
};

TEST(LogEscape, WritesControlsAndStrayBytesAsEscapesAndKeepsTheRest) {
    using namespace std::string_view_literals;
    constexpr std::array cases{
        EscapeCase{"plain ASCII", "SSE connected", "SSE connected"},
        EscapeCase{"accented and other scripts", "Café Über 東京 🛰",
                   "Café Über 東京 🛰"},
        EscapeCase{"no-break space, not a control", "a\u00a0b", "a\u00a0b"},
        EscapeCase{"line breaks and tab", "a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
        EscapeCase{"terminal escape sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        EscapeCase{"NUL, bell, backspace and DEL", "a\0b\a\b\x7f"sv, R"(a\x00b\x07\x08\x7f)"},
        EscapeCase{"C1 controls: CSI and next line", "\u009b2J\u0085", R"(\u{9b}2J\u{85})"},
        EscapeCase{"the first and last C1 controls", "\u0080\u009f", R"(\u{80}\u{9f})"},
        EscapeCase{"a byte that is never UTF-8", "bad \xff byte", R"(bad \xff byte)"},
        EscapeCase{"a lead byte without its continuation", "caf\xc3 ok", R"(caf\xc3 ok)"},
        EscapeCase{"cut short at the end", "euro \xe2\x82", R"(euro \xe2\x82)"},
        EscapeCase{"a continuation byte alone", "\x80", R"(\x80)"},
        EscapeCase{"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
        EscapeCase{"overlong three-byte form", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
        EscapeCase{"surrogate half", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        EscapeCase{"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        EscapeCase{"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"a backslash stays as it is", R"({"a":"x\ny"})", R"({"a":"x\ny"})"},
        EscapeCase{"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.message), c.shown);
    }
}

// A value that tries to forge a line of its own and to drive the terminal, through the real
// logger: one line each, escaped, for callers and for what the logger says itself.
TEST(Logger, EscapesWhatAMessageQuotesSoThatEachCallIsOneLine) {
    std::ostringstream out;
    // A line break, then text in the form of a real log line, then the terminal sequence that
    // clears the screen.
    const std::string forged = "Home\n2026-01-01T00:00:00.000000Z INFO  veydra_app: forged\x1b[2J";
    // The filter carries a malformed directive with an escape sequence, so that the logger's own
    // warning, the first line expected below, is tested as well.
    init({.filter = parse_filter("info,x\x1b[2J"),
          .style = Style::never,
          .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    get(commands_target).info("setup_wifi: ssid={}", forged);
    get(api_target).info("POST /api/wifi -> 200 {}", "\xff\xc2\x9b");
    init({.filter = parse_filter("info")});

    // Splitting at line breaks is the check itself: had the one in `forged` come through, there
    // would be a fourth line.
    std::istringstream lines(out.str());
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        // The timestamp holds no blank, so the first blank ends it.
        seen.push_back(line.substr(line.find(' ') + 1));  // without the timestamp
    }
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            R"(WARN  veydra_app: Ignoring malformed log directive: x\x1b[2J)",
            R"(INFO  veydra_app::commands: setup_wifi: ssid=Home\n2026-01-01T00:00:00.000000Z INFO  veydra_app: forged\x1b[2J)",
            R"(INFO  veydra_app::api: POST /api/wifi -> 200 \xff\u{9b})",
        }));
}

// Tests read lines as the terminal gets them.
TEST(LogCapture, SeesTheEscapedMessage) {
    const test::LogCapture capture("info");
    get(app_target).info("a\nb");
    EXPECT_EQ(capture.messages(app_target), std::vector<std::string>{R"(a\nb)"});
}

TEST(LogHistory, KeepsTheLastLinesOldestFirst) {
    // Room for 3 lines of up to 100 bytes each. Five are added, so "one" and "two" have to give
    // way.
    History history(3, 100);
    for (const auto* line : {"one", "two", "three", "four", "five"}) history.add(line);
    EXPECT_EQ(history.lines(), (std::vector<std::string>{"three", "four", "five"}));
}

// The cut moves back to the start of a character, so the result may be shorter than 12 bytes. In
// "01234567éabc" the é takes bytes 9 and 10; a cut after 9 would split it, so 8 bytes and the
// mark's 3 remain, 11 in all. The four-byte character starts at byte 7, which leaves 6 and 3. A
// line of exactly 12 bytes is kept whole.
TEST(LogHistory, CutsALongLineAtACharacterAndMarksIt) {
    struct Case {
        std::string_view name;
        std::string line;
        std::string kept;
    };
    // 12 bytes at most: 9 of the line, then the 3 bytes of "…".
    const std::array cases{
        Case{"short enough", "0123456789ab", "0123456789ab"},
        Case{"plain", "0123456789abc", "012345678…"},
        Case{"a two-byte character across the cut", "01234567éabc", "01234567…"},
        Case{"a four-byte character across the cut", "012345🛰abcd", "012345…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History history(1, 12);
        history.add(c.line);
        EXPECT_EQ(history.lines(), std::vector<std::string>{c.kept});
    }
}

// Writers on several threads never lose the bound nor tear a line.
TEST(LogHistory, StaysBoundedAndWholeUnderConcurrentWriters) {
    History history(50, 100);
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < 4; ++writer) {
        // `writer` is captured by value: the loop changes its own copy while the threads run.
        writers.emplace_back([&history, writer] {
            for (int i = 0; i < 1000; ++i) history.add(fmt::format("writer {} line {}", writer, i));
        });
    }
    // Destroying a jthread joins it, so all 4000 lines are in before the history is read.
    writers.clear();
    const auto lines = history.lines();
    ASSERT_EQ(lines.size(), 50u);
    // The whole line has to match, so a mixture of two writers' lines would fail.
    const std::regex whole(R"(writer [0-3] line \d+)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// The history's lines that hold `marker`, without their timestamps.
std::vector<std::string> recent_with(std::string_view marker) {
    // The tests never empty the history, so it may hold lines of earlier ones; the marker in a
    // message sorts them out.
    std::vector<std::string> found;
    for (const auto& line : recent_lines()) {
        if (line.find(marker) != std::string::npos)
            found.push_back(line.substr(line.find(' ') + 1));
    }
    return found;
}

TEST(LogHistory, KeepsWhatTheFilterPrintsAndTheStreamsDebugLines) {
    std::ostringstream out;
    // At info the terminal gets none of the debug lines, so the detector's debug line among those
    // expected can only come from the history's own rule.
    init({.filter = parse_filter("info"),
          .style = Style::never,
          .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    get(commands_target).info("history-case: shown and kept");
    get(commands_target).debug("history-case: neither shown nor kept");
    get(detector_target).debug("history-case: SSE connection failed: refused\nnext");
    get(detector_target).trace("history-case: below debug");
    init({.filter = parse_filter("info")});

    EXPECT_EQ(
        recent_with("history-case"),
        (std::vector<std::string>{
            "INFO  veydra_app::commands: history-case: shown and kept",
            R"(DEBUG veydra_app::detector: history-case: SSE connection failed: refused\nnext)",
        }));
    // The other half of that rule: the line kept in the history never reached the sink.
    EXPECT_EQ(out.str().find("SSE connection failed"), std::string::npos) << out.str();
    const std::regex timestamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z .*)");
    // `recent_with` strips the timestamp, so its form is checked here on an untouched line.
    EXPECT_TRUE(std::regex_match(recent_lines().back(), timestamped)) << recent_lines().back();
}

// The stream's lines are kept from debug up whatever the filter prints; the others as the
// filter prints them.
TEST(LogHistory, FollowsAFilterThatPrintsMoreOrLess) {
    {
        // At warn neither message is printed. The detector's is kept all the same, while the
        // client's is in neither place.
        const test::LogCapture capture("warn");
        get(api_target).info("history-filter: the client's info, not at warn");
        get(detector_target).info("history-filter: the stream's info, kept at warn");
    }
    const test::LogCapture capture("veydra_app::api=debug");
    get(api_target).debug("history-filter: the client's debug, asked for");
    // The first line was logged under the earlier filter: setting up the log anew does not clear
    // the history.
    EXPECT_EQ(recent_with("history-filter"),
              (std::vector<std::string>{
                  "INFO  veydra_app::detector: history-filter: the stream's info, kept at warn",
                  "DEBUG veydra_app::api: history-filter: the client's debug, asked for",
              }));
}

}  // namespace
}  // namespace veydra::log
