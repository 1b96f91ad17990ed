#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <regex>
#include <sstream>

#include "support/log_capture.hpp"

namespace veydra::log {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
    std::string_view filter;
    std::string_view target;
    level_enum expected;
};

TEST(LogFilter, ChoosesTheMostSpecificDirectiveCoveringTheTarget) {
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
    const auto filter = parse_filter("info,bogus,=debug,veydra_app=loud,a==b,veydra app=info,,");
    EXPECT_EQ(filter.malformed, (std::vector<std::string>{"bogus", "=debug", "veydra_app=loud",
                                                          "a==b", "veydra app=info"}));
    ASSERT_EQ(filter.directives.size(), 1u);
}

TEST(LogStyle, ReadsTheThreeStylesAndFallsBackToAutomatic) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    EXPECT_EQ(parse_style("sometimes"), Style::automatic);
}

TEST(Logger, WritesUtcTimestampLevelTargetAndMessage) {
    std::ostringstream out;
    init({.filter = parse_filter("info"),
          .style = Style::never,
          .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    get(app_target).info("Veydra Desktop starting...");
    get(detector_target).debug("hidden at info");
    get(detector_target).warn("SSE stream error: {}", "reset");
    init({.filter = parse_filter("info")});

    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (INFO |WARN ) (veydra_app(::detector)?): (.*))");
    std::istringstream lines(out.str());
    std::vector<std::string> seen;
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        seen.push_back(match[1].str() + match[2].str() + ": " + match[4].str());
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"INFO veydra_app: Veydra Desktop starting...",
                                        "WARN veydra_app::detector: SSE stream error: reset"}));
}

TEST(Logger, MalformedDirectiveGivesOneWarningAndTheRestStillApplies) {
    const test::LogCapture capture("veydra_app::api=debug,chatty");
    EXPECT_EQ(capture.messages(app_target),
              std::vector<std::string>{"Ignoring malformed log directive: chatty"});
    get(api_target).debug("visible");
    get(commands_target).debug("filtered out");
    EXPECT_EQ(capture.messages(api_target), std::vector<std::string>{"visible"});
    EXPECT_TRUE(capture.messages(commands_target).empty());
}

TEST(Logger, ReinitChangesTheLevelOfLoggersAlreadyHandedOut) {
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

}  // namespace
}  // namespace veydra::log
