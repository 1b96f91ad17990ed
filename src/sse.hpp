// Reading a server-sent-event stream: bytes in, complete events out. Pure, no I/O.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace veydra::sse {

struct Event {
    std::string type;  // the last "event:" value, empty when there was none
    std::string data;  // "data:" values joined by line feeds
};

// Lines end at a line feed; carriage returns at a line's end are dropped. Each line is
// decoded as UTF-8 once it is complete, so a character split between two chunks is read
// whole. A line or an event's data longer than the limit is an error: the stream is then
// unusable and should be dropped.
class Parser {
  public:
    static constexpr std::size_t default_limit = 1 << 20;

    explicit Parser(std::size_t limit = default_limit) : limit_(limit) {}

    // Feeds one chunk; `on_event` runs for each event completed by it, in order.
    std::expected<void, std::string> feed(std::string_view chunk,
                                          const std::function<void(const Event&)>& on_event);

  private:
    std::expected<void, std::string> take_line(std::string_view raw,
                                               const std::function<void(const Event&)>& on_event);

    std::size_t limit_;
    std::string line_buffer_;  // bytes after the last line feed
    Event event_;
};

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace veydra::sse
