/*
 * Collects private values as they come in and hands out a copy of them for redaction. Every kind
 * goes through one helper that drops empty and repeated values, and one mutex guards all the
 * lists.
 */
#include "report/seen_values.hpp"

#include <algorithm>
#include <ranges>

namespace veydra::report {

void SeenValues::note(std::vector<std::string>& values, std::string_view value) {
    if (value.empty()) return;
    const std::scoped_lock lock(mutex_);
    // A repeated value keeps its old place and does not become newer; with 64 held, the next new
    // value pushes out the first in the list.
    if (std::ranges::find(values, value) != values.end()) return;
    if (values.size() == kept_per_kind) values.erase(values.begin());
    values.emplace_back(value);
}

void SeenValues::ssid(std::string_view value) {
    note(values_.ssids, value);
}

void SeenValues::password(std::string_view value) {
    note(values_.passwords, value);
}

void SeenValues::bridges(std::string_view text) {
    constexpr std::string_view blank = " \t\r";
    for (const auto part : std::views::split(text, '\n')) {
        std::string_view line(part.begin(), part.end());
        const auto first = line.find_first_not_of(blank);
        if (first == std::string_view::npos) continue;
        // For "  ab \r", first is 2 and the last non-blank is at 3, so the length is 3 + 1 - 2 =
        // 2. note() locks for each line, so the mutex must not be held here.
        note(values_.bridges, line.substr(first, line.find_last_not_of(blank) + 1 - first));
    }
}

void SeenValues::account(std::string_view value) {
    note(values_.accounts, value);
}

KnownValues SeenValues::known() const {
    const std::scoped_lock lock(mutex_);
    return values_;
}

}  // namespace veydra::report
