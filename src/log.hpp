// The process-wide logger: one sink on standard error, one spdlog logger per target, and the
// last lines kept in memory for a problem report.
//
// VEYDRA_LOG holds the filter: comma-separated directives, each a level ("info") or
// "target=level", where a target also covers the targets below it ("veydra_app::detector"
// covers "veydra_app::detector::stream"). VEYDRA_LOG_STYLE chooses colour: auto, always, never.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::log {

inline constexpr std::string_view app_target = "veydra_app";
inline constexpr std::string_view api_target = "veydra_app::api";
inline constexpr std::string_view commands_target = "veydra_app::commands";
inline constexpr std::string_view detector_target = "veydra_app::detector";
inline constexpr std::string_view killswitch_target = "veydra_app::killswitch";
inline constexpr std::string_view updater_target = "veydra_app::updater";

struct Directive {
    std::string target;  // empty: the default level for every target
    spdlog::level::level_enum level;
};

struct Filter {
    std::vector<Directive> directives;
    std::vector<std::string> malformed;  // directives that were ignored

    // The level in force for a target: the most specific directive that covers it.
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads a filter text such as "warn,veydra_app::detector=debug". Never fails: a directive
// that cannot be read is kept in `malformed` and otherwise ignored.
Filter parse_filter(std::string_view text);

enum class Style { automatic, always, never };
Style parse_style(std::string_view text);

struct Options {
    Filter filter;
    Style style = Style::automatic;
    // Where lines go; standard error when empty. Tests pass a capturing sink.
    std::shared_ptr<spdlog::sinks::sink> sink = nullptr;
};

// Options from VEYDRA_LOG (default "info") and VEYDRA_LOG_STYLE (default "auto").
Options options_from_environment();

// Installs the process-wide logger. Writes one warning line per malformed directive.
// May be called again (tests do) to replace the sink and the filter.
void init(const Options& options);

// The logger of a target. Before init, lines go to standard error at the default level.
spdlog::logger& get(std::string_view target);

// How many lines the memory keeps, and how long each may be.
inline constexpr std::size_t history_lines = 400;
inline constexpr std::size_t history_line_bytes = 1024;

// The last lines as the filter lets them through, formatted as standard error shows them but
// without colour, oldest first; the status stream's from debug up whatever the filter, its
// debug lines being the causes of failed connection attempts. Kept in memory only.
std::vector<std::string> recent_lines();

// A message as its line shows it: control characters (C0, DEL, C1) written as backslash
// escapes (\n, \r, \t, \x1b, \u{9b}), a byte that does not belong to a UTF-8 character as
// \xff, the rest as it is. Every line passes through it, so that a value a message quotes (an
// SSID, a box's reply) can neither start a line of its own nor drive the terminal. A backslash
// stays as it is, JSON replies staying readable: "\n" in a line may be text the value held,
// never a line break.
std::string escaped(std::string_view message);

}  // namespace veydra::log
