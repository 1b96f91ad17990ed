#include "log_history.hpp"

namespace veydra::log {
namespace {

// Where a line longer than `limit` bytes is cut: at most `limit` bytes before the mark, and
// never inside a UTF-8 character (continuation bytes are 10xxxxxx).
std::size_t cut_point(const std::string& line, std::size_t limit) {
    std::size_t end = limit > cut_mark.size() ? limit - cut_mark.size() : 0;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

History::History(std::size_t capacity, std::size_t max_line_bytes)
    : capacity_(capacity), max_line_bytes_(max_line_bytes) {}

void History::add(std::string line) {
    if (line.size() > max_line_bytes_) {
        line.resize(cut_point(line, max_line_bytes_));
        line += cut_mark;
    }
    const std::scoped_lock lock(mutex_);
    if (capacity_ == 0) return;
    if (lines_.size() == capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> History::lines() const {
    const std::scoped_lock lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace veydra::log
