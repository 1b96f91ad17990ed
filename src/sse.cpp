/*
 * Turns server-sent events arriving in pieces of any size into whole events. `feed` cuts the input
 * at newlines and holds an unfinished line over to the next call; `take_line` gathers fields into
 * a pending event until a blank line hands it to the callback. One limit bounds both a line and an
 * event's data.
 */
#include "sse.hpp"

#include <fmt/format.h>

#include "text_encoding.hpp"

namespace veydra::sse {
namespace {

// Code points with the Unicode White_Space property, as UTF-8.
constexpr std::string_view unicode_spaces[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

std::size_t leading_space(std::string_view text) {
    for (const auto space : unicode_spaces) {
        // The length is in bytes, for cutting: U+00A0 gives 2, U+3000 gives 3, and 0 ends the
        // trimming loop.
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (const auto space : unicode_spaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

std::string too_long(std::string_view what, std::size_t limit) {
    return fmt::format("{} longer than {} bytes", what, limit);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (const auto n = leading_space(text)) text.remove_prefix(n);
    while (const auto n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::expected<void, std::string> Parser::feed(std::string_view chunk,
                                              const std::function<void(const Event&)>& on_event) {
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
        std::expected<void, std::string> taken;
        // A line wholly inside the chunk is parsed in place; one begun earlier is joined first, so
        // "da" and then "ta: x\n" is read as "data: x".
        if (line_buffer_.empty()) {
            taken = take_line(chunk.substr(0, end), on_event);
        } else {
            line_buffer_.append(chunk.substr(0, end));
            taken = take_line(line_buffer_, on_event);
            line_buffer_.clear();
        }
        if (!taken) return taken;
        chunk.remove_prefix(end + 1);
    }
    // Checked before appending: with a limit of 8, 6 bytes held and 3 more without a newline make
    // 9 and fail.
    if (line_buffer_.size() + chunk.size() > limit_) {
        return std::unexpected(too_long("line", limit_));
    }
    line_buffer_.append(chunk);
    return {};
}

std::expected<void, std::string> Parser::take_line(
    std::string_view raw, const std::function<void(const Event&)>& on_event) {
    if (raw.size() > limit_) return std::unexpected(too_long("line", limit_));
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.empty()) {
        on_event(event_);
        // Keeps the type and data from carrying over into the next event.
        event_ = {};
        return {};
    }
    if (raw.starts_with(':')) return {};

    // Decoded only once the line is whole, so a character split between two chunks is complete
    // again.
    const auto line = text_encoding::decode_utf8(raw);
    const std::string_view text = line;
    if (text.starts_with("event:")) {
        event_.type = trim_unicode_space(text.substr(6));
    } else if (text.starts_with("data:")) {
        const auto value = trim_unicode_space(text.substr(5));
        // "data: a" and "data: b" make "a\nb"; the joining newline counts towards the limit.
        if (!event_.data.empty()) event_.data += '\n';
        event_.data += value;
        if (event_.data.size() > limit_) return std::unexpected(too_long("event data", limit_));
    }
    return {};
}

}  // namespace veydra::sse
