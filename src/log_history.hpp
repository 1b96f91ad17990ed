// The logger's last lines, kept in memory for a problem report and never written to disk.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::log {

// What ends a line the history cut short.
inline constexpr std::string_view cut_mark = "…";

// A bounded ring of lines: the oldest goes when a new one would pass `capacity`, and a line
// longer than `max_line_bytes` is cut (at a character's start) and ends with "…". Its memory
// stays below capacity × max_line_bytes, whatever a message quotes. Safe from any thread.
class History {
  public:
    History(std::size_t capacity, std::size_t max_line_bytes);

    void add(std::string line);
    // The lines kept, oldest first.
    std::vector<std::string> lines() const;

  private:
    std::size_t capacity_;
    std::size_t max_line_bytes_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

}  // namespace veydra::log
