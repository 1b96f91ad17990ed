#include "log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <ranges>

#include "log_history.hpp"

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

// The length of the well-formed UTF-8 character that starts `text`, 0 when its first byte
// starts none. The second byte's ranges leave out overlong forms, surrogates and code points
// past U+10FFFF.
std::size_t utf8_length(std::string_view text) {
    struct Form {
        unsigned char first_min, first_max, second_min, second_max;
        std::size_t length;
    };
    static constexpr Form forms[] = {
        {0x00, 0x7F, 0x00, 0x00, 1}, {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto form = std::ranges::find_if(
        forms, [&](const Form& f) { return byte(0) >= f.first_min && byte(0) <= f.first_max; });
    if (form == std::ranges::end(forms) || text.size() < form->length) return 0;
    if (form->length == 1) return 1;
    if (byte(1) < form->second_min || byte(1) > form->second_max) return 0;
    for (std::size_t i = 2; i < form->length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return form->length;
}

void append_byte_escape(std::string& out, unsigned char byte) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
}

// Writes one character as a line shows it: a control as an escape, any other as it is.
void append_character(std::string& out, std::string_view character) {
    const auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1 && (first < 0x20 || first == 0x7F)) {
        switch (first) {
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                append_byte_escape(out, first);
        }
    } else if (character.size() == 2 && first == 0xC2 &&
               static_cast<unsigned char>(character[1]) < 0xA0) {
        // U+0080 to U+009F, the C1 controls: their second byte is the code point.
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                       static_cast<unsigned char>(character[1]));
    } else {
        out.append(character);
    }
}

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

// Every line passes through here before it reaches a sink, the capture of tests included:
// the one place where what a message quotes is made safe, so that no caller can forget it.
// The line then goes to the output when the filter lets it through, and to the history.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LineSink(std::shared_ptr<spdlog::sinks::sink> output) : output_(std::move(output)) {
        output_->set_formatter(line_formatter());
        set_formatter(line_formatter());
    }

    void set_output(std::shared_ptr<spdlog::sinks::sink> output, Filter filter) {
        output->set_formatter(line_formatter());
        const std::scoped_lock lock(mutex_);
        output_ = std::move(output);
        filter_ = std::move(filter);
    }

    std::vector<std::string> history() const { return history_.lines(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string payload = escaped({msg.payload.data(), msg.payload.size()});
        auto safe = msg;
        safe.payload = payload;
        if (safe.level >= filter_.level_for({msg.logger_name.data(), msg.logger_name.size()})) {
            output_->log(safe);
        }
        spdlog::memory_buf_t line;
        formatter_->format(safe, line);
        history_.add(std::string(trim(std::string_view(line.data(), line.size()))));
    }

    void flush_() override { output_->flush(); }

  private:
    std::shared_ptr<spdlog::sinks::sink> output_;
    Filter filter_ = parse_filter("info");
    History history_{history_lines, history_line_bytes};
};

// The status stream's lines from debug up reach the history whatever the filter: the causes of
// failed connection attempts, debug lines, are what a report on a box that never connects needs.
level_enum kept_level(std::string_view target) {
    return covers(detector_target, target) ? level_enum::debug : level_enum::off;
}

// A logger lets through what its target's output or the history wants.
level_enum logger_level(const Filter& filter, std::string_view target) {
    return std::min(filter.level_for(target), kept_level(target));
}

// The loggers live for the whole process; init swaps the output behind them and their
// levels, so references handed out by get() stay valid.
struct Registry {
    std::mutex mutex;
    Filter filter = parse_filter("info");
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>(stderr_sink(Style::automatic));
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
    reg.sink->set_output(options.sink ? options.sink : stderr_sink(options.style), reg.filter);
    for (auto& [target, logger] : reg.loggers) logger->set_level(logger_level(reg.filter, target));

    // Said once, whatever the filter: the user asked for something we could not read.
    for (const auto& directive : reg.filter.malformed) {
        const auto text = fmt::format("Ignoring malformed log directive: {}", directive);
        reg.sink->log(spdlog::details::log_msg(app_target, level_enum::warn, text));
    }
}

std::string escaped(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    while (!message.empty()) {
        const auto length = utf8_length(message);
        if (length == 0) {
            append_byte_escape(out, static_cast<unsigned char>(message[0]));
            message.remove_prefix(1);
        } else {
            append_character(out, message.substr(0, length));
            message.remove_prefix(length);
        }
    }
    return out;
}

spdlog::logger& get(std::string_view target) {
    auto& reg = registry();
    const std::scoped_lock lock(reg.mutex);
    auto found = reg.loggers.find(target);
    if (found == reg.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
        logger->set_level(logger_level(reg.filter, target));
        logger->flush_on(level_enum::trace);
        found = reg.loggers.emplace(std::string(target), std::move(logger)).first;
    }
    return *found->second;
}

std::vector<std::string> recent_lines() {
    return registry().sink->history();
}

}  // namespace veydra::log
