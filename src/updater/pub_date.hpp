// A release's publication time (`pub_date`): read from RFC 3339 and written as the text
// `check_for_updates` and the page show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veydra::updater {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;  // digits past the ninth are dropped
    int offset_minutes = 0;        // east of UTC
};

// An RFC 3339 date and time, such as "2026-12-01T10:30:00Z" or "2026-12-01T12:30:00.25+02:00".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// The date, the time of day with its fraction of a second and the UTC offset, separated by
// single spaces: "2026-12-01 10:30:00.0 +00:00:00", "2026-12-01 12:30:00.25 +02:00:00".
std::string date_text(const DateTime& time);

}  // namespace veydra::updater
