/*
 * Parses date strings and prints the accepted ones again, so that reading and writing are checked
 * as a pair against one table.
 */
#include "updater/pub_date.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace veydra::updater {
namespace {

TEST(UpdaterPubDate, ReadsRfc3339AndWritesDateTimeAndOffset) {
    struct Case {
        std::string_view text;
        std::string_view shown;  // empty: refused
    };
    // The time is kept in its own offset: 10:30 at +02:00 prints as 10:30, not 08:30. The fraction
    // prints with at least one digit and at most nine, so .000 becomes .0 and thirteen digits are
    // shortened to nine. Second 60 is accepted, while hour 24 is refused in both the time and the
    // offset.
    constexpr std::array cases{
        Case{"2026-12-01T10:30:00Z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2026-12-01t10:30:00z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2026-12-01T10:30:00.5Z", "2026-12-01 10:30:00.5 +00:00:00"},
        Case{"2026-12-01T10:30:00.123456789+02:00", "2026-12-01 10:30:00.123456789 +02:00:00"},
        Case{"2026-12-01T10:30:00.1234567891234-05:30", "2026-12-01 10:30:00.123456789 -05:30:00"},
        Case{"2026-12-01T10:30:00.000Z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00.0 +00:00:00"},
        Case{"2016-12-31T23:59:60Z", "2016-12-31 23:59:60.0 +00:00:00"},  // leap second
        Case{"2026-02-29T00:00:00Z", ""},
        Case{"2026-13-01T00:00:00Z", ""},
        Case{"2026-12-01T24:00:00Z", ""},
        Case{"2026-12-01T10:60:00Z", ""},
        Case{"2026-12-01T10:30:00", ""},  // no offset
        Case{"2026-12-01 10:30:00Z", ""},
        Case{"2026-12-01T10:30Z", ""},
        Case{"2026-12-01T10:30:00.Z", ""},
        Case{"2026-12-01T10:30:00+0200", ""},
        Case{"2026-12-01T10:30:00+24:00", ""},
        Case{"2026-12-01T10:30:00Z ", ""},
        Case{"2026-12-01", ""},
        Case{"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = parse_rfc3339(c.text);
        // Stops at the first case that is wrongly accepted or refused, so the branches below can
        // rely on the table.
        ASSERT_EQ(time.has_value(), !c.shown.empty());
        if (time) {
            EXPECT_EQ(date_text(*time), c.shown);
        } else {
            // The refused text is quoted even when empty, giving two backticks in a row; whatever
            // follows the prefix is not compared.
            EXPECT_TRUE(
                time.error().starts_with("`" + std::string(c.text) + "` is not an RFC 3339"))
                << time.error();
        }
    }
}

}  // namespace
}  // namespace veydra::updater
