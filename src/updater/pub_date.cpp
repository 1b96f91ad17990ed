/*
 * Reads RFC 3339 text into a DateTime and writes a DateTime as display text. The reading helpers
 * share one view of the remaining text and cut what they accept off its front, so the order of the
 * calls is the grammar. The field reader settles the shape and the offset's range; parse_rfc3339
 * then checks the calendar date and the time of day. Times keep the offset they were written with
 * and are not converted to UTC.
 */
#include "updater/pub_date.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "updater/ascii.hpp"

namespace veydra::updater {
namespace {

// Takes exactly `count` digits from the front of `rest`.
std::optional<int> take_number(std::string_view& rest, std::size_t count) {
    // The digits are checked first because from_chars would accept a minus sign and stop quietly
    // at a non-digit. On failure `rest` is left as it was.
    if (rest.size() < count || !is_digits(rest.substr(0, count))) return std::nullopt;
    int value = 0;
    std::from_chars(rest.data(), rest.data() + count, value);
    rest.remove_prefix(count);
    return value;
}

// Takes one character from the front of `rest` when it is one of `choices`.
std::optional<char> take_one_of(std::string_view& rest, std::string_view choices) {
    if (rest.empty() || choices.find(rest.front()) == std::string_view::npos) return std::nullopt;
    const char taken = rest.front();
    rest.remove_prefix(1);
    return taken;
}

// Gives the fraction in nanoseconds by padding on the right: "25" becomes "250000000". Digits past
// the ninth are consumed but not rounded in, and nine digits fit in 32 bits.
std::uint32_t take_fraction(std::string_view& rest) {
    std::size_t length = 0;
    while (length < rest.size() && is_digits(rest.substr(length, 1))) ++length;
    std::string nine(rest.substr(0, std::min<std::size_t>(length, 9)));
    nine.resize(9, '0');
    rest.remove_prefix(length);
    std::uint32_t value = 0;
    std::from_chars(nine.data(), nine.data() + nine.size(), value);
    return value;
}

// The fields in the order of the text, unchecked ranges; none when the shape is wrong.
std::optional<DateTime> read_date_time_fields(std::string_view rest) {
    DateTime time;
    const auto number = [&rest](std::size_t count, int& field) {
        const auto value = take_number(rest, count);
        if (value) field = *value;
        return value.has_value();
    };
    const auto separator = [&rest](std::string_view choices) {
        return take_one_of(rest, choices).has_value();
    };
    // Evaluation stops at the first part that does not match, so fields are taken strictly in text
    // order. A space in place of "T" is refused, although date_text writes one.
    if (!(number(4, time.year) && separator("-") && number(2, time.month) && separator("-") &&
          number(2, time.day) && separator("Tt") && number(2, time.hour) && separator(":") &&
          number(2, time.minute) && separator(":") && number(2, time.second))) {
        return std::nullopt;
    }
    if (separator(".")) {
        // Without this check "10:30:00." would pass, since take_fraction turns no digits into 0.
        if (rest.empty() || !is_digits(rest.substr(0, 1))) return std::nullopt;
        time.nanosecond = take_fraction(rest);
    }
    if (separator("Zz")) return rest.empty() ? std::optional(time) : std::nullopt;
    const auto sign = take_one_of(rest, "+-");
    int hours = 0;
    int minutes = 0;
    if (!sign || !number(2, hours) || !separator(":") || !number(2, minutes) || !rest.empty() ||
        hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    time.offset_minutes = (*sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return time;
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    const auto invalid = [text](std::string_view why) {
        return std::unexpected(fmt::format("`{}` is not an RFC 3339 date and time: {}", text, why));
    };
    const auto time = read_date_time_fields(text);
    if (!time) return invalid("expected YYYY-MM-DDTHH:MM:SS, a fraction, and Z or +HH:MM");
    const std::chrono::year_month_day date{std::chrono::year(time->year),
                                           std::chrono::month(static_cast<unsigned>(time->month)),
                                           std::chrono::day(static_cast<unsigned>(time->day))};
    // Building the date checks nothing; ok() knows month lengths and leap years, so 2025-02-29 is
    // refused here.
    if (!date.ok()) return invalid("no such date");
    // Second 60 is let through for leap seconds, at any minute. Lower bounds need no check, as the
    // fields were read from digits alone.
    if (time->hour > 23 || time->minute > 59 || time->second > 60) {
        return invalid("no such time of day");
    }
    return *time;
}

std::string date_text(const DateTime& time) {
    std::string fraction = fmt::format("{:09}", time.nanosecond);
    // Drops trailing zeros but keeps one digit: "250000000" becomes "25". For all zeros the search
    // gives npos, npos + 1 wraps to 0, and the minimum of 1 leaves "0".
    fraction.erase(std::max<std::size_t>(fraction.find_last_not_of('0') + 1, 1));
    const int offset = std::abs(time.offset_minutes);
    // The sign is written apart from the number because -30 / 60 is 0, which would lose the minus.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{} {}{:02}:{:02}:00", time.year,
                       time.month, time.day, time.hour, time.minute, time.second, fraction,
                       time.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

}  // namespace veydra::updater
