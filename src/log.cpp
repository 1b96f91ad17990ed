#include "log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ranges>

namespace veydra::log {
namespace {

using spdlog::level::level_enum;

constexpr std::string_view whitespace = " \t\r\n";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, level_enum> names[] = {
        {"off", level_enum::off},   {"error", level_enum::err},   {"warn", level_enum::warn},
        {"info", level_enum::info}, {"debug", level_enum::debug}, {"trace", level_enum::trace},
    };
    const auto wanted = lowercase(text);
    for (const auto& [name, level] : names) {
        if (name == wanted) return level;
    }
    return std::nullopt;
}

// A module path such as "veydra_app::detector": identifiers joined by "::".
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    for (const auto part : std::views::split(text, std::string_view("::"))) {
        const std::string_view name(part.begin(), part.end());
        const auto is_name_char = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
        if (name.empty() || !std::ranges::all_of(name, is_name_char)) return false;
    }
    return true;
}

std::optional<Directive> parse_directive(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        if (const auto level = parse_level(text)) return Directive{{}, *level};
        return std::nullopt;
    }
    const auto target = trim(text.substr(0, equals));
    const auto level = parse_level(trim(text.substr(equals + 1)));
    if (!is_target(target) || !level) return std::nullopt;
    return Directive{std::string(target), *level};
}

bool covers(std::string_view directive_target, std::string_view target) {
    return target.starts_with(directive_target) &&
           (target.size() == directive_target.size() ||
            target.substr(directive_target.size()).starts_with("::"));
}

// Upper-case level names padded to one width ("WARN ", "INFO "), the %* flag of our pattern.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                     "ERROR", "ERROR", "OFF  "};
        const auto name = names[static_cast<std::size_t>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink(Style style) {
    const auto mode = style == Style::always  ? spdlog::color_mode::always
                      : style == Style::never ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic;
    return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

// The loggers live for the whole process; init swaps the one sink behind them and their
// levels, so references handed out by get() stay valid.
struct Registry {
    std::mutex mutex;
    Filter filter = parse_filter("info");
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        dist->add_sink(stderr_sink(Style::automatic));
        dist->set_formatter(line_formatter());
        return dist;
    }();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

level_enum Filter::level_for(std::string_view target) const {
    auto fallback = level_enum::info;
    const Directive* best = nullptr;
    for (const auto& directive : directives) {
        if (directive.target.empty()) {
            fallback = directive.level;
        } else if (covers(directive.target, target) &&
                   (!best || directive.target.size() >= best->target.size())) {
            best = &directive;
        }
    }
    return best ? best->level : fallback;
}

Filter parse_filter(std::string_view text) {
    Filter filter;
    for (const auto part : std::views::split(text, ',')) {
        const auto directive_text = trim(std::string_view(part.begin(), part.end()));
        if (directive_text.empty()) continue;
        if (auto directive = parse_directive(directive_text)) {
            filter.directives.push_back(std::move(*directive));
        } else {
            filter.malformed.emplace_back(directive_text);
        }
    }
    return filter;
}

Style parse_style(std::string_view text) {
    const auto style = lowercase(trim(text));
    if (style == "always") return Style::always;
    if (style == "never") return Style::never;
    return Style::automatic;
}

Options options_from_environment() {
    const char* filter = std::getenv("VEYDRA_LOG");
    const char* style = std::getenv("VEYDRA_LOG_STYLE");
    return {.filter = parse_filter(filter ? filter : "info"),
            .style = parse_style(style ? style : "auto"),
            .sink = nullptr};
}

void init(const Options& options) {
    auto& reg = registry();
    const std::scoped_lock lock(reg.mutex);
    reg.filter = options.filter;
    reg.sink->set_sinks({options.sink ? options.sink : stderr_sink(options.style)});
    reg.sink->set_formatter(line_formatter());
    for (auto& [target, logger] : reg.loggers) logger->set_level(reg.filter.level_for(target));

    // Said once, whatever the filter: the user asked for something we could not read.
    for (const auto& directive : reg.filter.malformed) {
        const auto text = fmt::format("Ignoring malformed log directive: {}", directive);
        reg.sink->log(spdlog::details::log_msg(app_target, level_enum::warn, text));
    }
}

spdlog::logger& get(std::string_view target) {
    auto& reg = registry();
    const std::scoped_lock lock(reg.mutex);
    auto found = reg.loggers.find(target);
    if (found == reg.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
        logger->set_level(reg.filter.level_for(target));
        logger->flush_on(level_enum::trace);
        found = reg.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return *found->second;
}

}  // namespace veydra::log
