/*
 * Feeds text in chunks to a parser of server-sent events and compares the types and data that come
 * out. A table pairs the chunks of each case with the events expected, and parse() runs them
 * through one parser in order, because an event may span several chunks. Further tests cut a
 * stream into single bytes, exceed a small size limit, and call the trimming function on its own.
 */
#include "sse.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace veydra::sse {
namespace {

// Holds copies of an event's type and data, so they can be compared after feeding has ended. An
// event without a type has an empty one here.
struct Seen {
    std::string type;
    std::string data;
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by its name and argument type, and a failure then shows "status|1" in
// place of raw bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << seen.type << "|" << seen.data;
}

// Feeds the chunks in order and collects what came out.
std::vector<Seen> parse(const std::vector<std::string>& chunks, Parser parser = Parser()) {
    std::vector<Seen> seen;
    for (const auto& chunk : chunks) {
        // The callback runs during feed(), once for each event completed, so a chunk may add none
        // or several.
        const auto fed = parser.feed(chunk, [&](const Event& e) {
            seen.push_back({e.type, e.data});
        });
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns
        // one.
        EXPECT_TRUE(fed) << fed.error();
    }
    return seen;
}

struct StreamCase {
    std::string_view name;
    // Each string is a separate call to feed(), so the places where the text is cut are part of
    // the case.
    std::vector<std::string> chunks;
    std::vector<Seen> events;
};

TEST(SseParser, ReadsEventsByTheStreamRules) {
    const std::vector<StreamCase> cases{
        {"one status", {"event: status\ndata: {\"a\":1}\n\n"}, {{"status", R"({"a":1})"}}},
        {"crlf line ends", {"event: status\r\ndata: x\r\n\r\n"}, {{"status", "x"}}},
        {"several carriage returns end a line",
         {"event: status\r\r\ndata: x\r\r\n\r\n"},
         {{"status", "x"}}},
        {"a lone carriage return does not end a line", {"data: a\rb\n\n"}, {{"", "a\rb"}}},
        {"multi-line data joined by line feeds",
         {"event:status\ndata: {\"a\":\ndata:1}\n\n"},
         {{"status", "{\"a\":\n1}"}}},
        {"empty first data line does not add a line feed", {"data:\ndata: x\n\n"}, {{"", "x"}}},
        {"comment lines change nothing",
         {": keep-alive\nevent: status\n:x\ndata: 1\n\n"},
         {{"status", "1"}}},
        {"type and data are trimmed of Unicode white space",
         {"event: \t status \u00a0\ndata:\u3000 1 \u2029\n\n"},
         {{"status", "1"}}},
        {"field names are case-sensitive and need the colon",
         {"Event: status\nevent status\nDATA: 1\ndata 2\ndata: 3\n\n"},
         {{"", "3"}}},
        {"id and retry are ignored",
         {"id: 7\nretry: 10\nevent: status\ndata: 1\n\n"},
         {{"status", "1"}}},
        {"a later event line replaces the type",
         {"event: a\nevent: status\ndata: 1\n\n"},
         {{"status", "1"}}},
        {"nothing leaks into the next event",
         {"event: heartbeat\ndata: ping\n\ndata: orphan\n\nevent: status\ndata: 1\n\n"},
         {{"heartbeat", "ping"}, {"", "orphan"}, {"status", "1"}}},
        {"a status event without data", {"event: status\n\n"}, {{"status", ""}}},
        {"an unfinished event is held back", {"event: status\ndata: 1\n"}, {}},
        {"chunks cut anywhere",
         {"ev", "ent: sta", "tus\nda", "ta: 4", "2\n", "\n"},
         {{"status", "42"}}},
        {"a character split between chunks is read whole",
         {"data: caf\xc3", "\xa9\n\n"},
         {{"", "caf\u00e9"}}},
        {"invalid UTF-8 becomes replacement characters",
         {"data: a\xff"
          "b\n\n"},
         {{"", "a\ufffdb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.chunks), c.events);
    }
}

TEST(SseParser, ByteAtATimeGivesTheSameEvents) {
    // Cutting at every byte parts the two bytes of the accented letter and also each CR from its
    // LF.
    const std::string stream = "event: status\r\ndata: {\"ssid\":\"Caf\xc3\xa9\"}\r\n\r\n: c\n\n";
    std::vector<std::string> bytes;
    for (const char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(parse(bytes), parse({stream}));
}

TEST(SseParser, RefusesALineOrDataPastTheLimit) {
    const auto fails = [](const std::vector<std::string>& chunks) {
        // With a limit of 16, "data: 0123456789" is exactly 16 bytes and passes.
        Parser parser(16);
        for (const auto& chunk : chunks) {
            // Stops at the first refusal; the parser is not fed again after an error.
            if (!parser.feed(chunk, [](const Event&) {})) return true;
        }
        return false;
    };
    EXPECT_FALSE(fails({"data: 0123456789\n\n"}));
    EXPECT_TRUE(fails({"data: 0123456789abcdef\n"})) << "one long line";
    // The pieces have 10 and 12 bytes and no line end, so the limit must apply while a line is
    // still growing.
    EXPECT_TRUE(fails({"data: 0123", "456789abcdef"})) << "a line growing without end";
    // Each line has 15 bytes and fits, but the joined data would have 9 + 1 + 9 = 19.
    EXPECT_TRUE(fails({"data: 012345678\ndata: 012345678\n"})) << "data of many short lines";
}

TEST(TrimUnicodeSpace, KeepsInnerSpaceAndOtherCharacters) {
    // U+2003 and U+0085 count as white space at the ends, while the space between the letters
    // stays.
    EXPECT_EQ(trim_unicode_space(" \u2003a b\u0085 "), "a b");
    EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b") << "zero-width space is not white space";
    EXPECT_EQ(trim_unicode_space("  "), "");
}

}  // namespace
}  // namespace veydra::sse
