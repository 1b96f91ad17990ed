/*
 * Checks the decoding of bodies to UTF-8 and the lookup of encoding labels. A table of bodies goes
 * through decode_body: the content type picks the encoding, a byte-order mark at the start
 * overrides it, and the result is compared byte for byte, with ill-formed input expected as
 * U+FFFD. A walk over standard_labels then looks each label up as it is written, and again in
 * capitals between white space. The table's rows share no state, so their order is free, and a
 * failed row is named while the rest still run.
 */
#include "text_encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace veydra::text_encoding {
namespace {

using namespace std::string_view_literals;

// One row of the table. The views carry their length, so bytes may hold NULs, as the UTF-16 rows
// do: "h\0i\0"sv is four bytes, where a plain C string would end after the first.
struct Case {
    std::string_view name;
    std::string_view content_type;
    std::string_view bytes;
    std::string_view text;
};

// Two rows worked through: D8 3D DE 00 in big-endian order is the pair D83D DE00, so 10000 + (3D
// << 10) + 200 = 1F600, in hexadecimal. In F0 80 80 41, F0 must be followed by 90 to BF, so F0
// stands alone as an error, each 80 is another, and 41 is still read as A: three U+FFFD, then A.
TEST(DecodeBody, FollowsTheCharsetParameterTheByteOrderMarkAndTheDecoderErrorRules) {
    // An A that follows a hexadecimal escape is written \x41: the letter itself is a hexadecimal
    // digit and would be taken into the escape before it. Letters such as h and o end an escape
    // and can stand as they are.
    constexpr std::array cases{
        // Choosing the encoding.
        Case{"no content type", ""sv, "caf\xC3\xA9"sv, "café"sv},
        Case{"no charset", "application/json"sv, "caf\xC3\xA9"sv, "café"sv},
        Case{"unknown label", "application/json; charset=klingon"sv, "caf\xC3\xA9"sv, "café"sv},
        Case{"quoted, upper case, spaced label", "text/plain; CHARSET=\" Windows-1252 \""sv,
             "\x80"sv, "€"sv},
        Case{"after other parameters", "text/plain;format=flowed ; charset=KOI8-R"sv, "\xC1\xC2"sv,
             "аб"sv},
        Case{"first charset wins", "text/plain; charset=\"utf-8\"; charset=koi8-r"sv, "\xC3\xA9"sv,
             "é"sv},
        Case{"empty charset skipped", "text/plain; charset=; charset=koi8-r"sv, "\xC1"sv, "а"sv},
        Case{"backslash in a quoted value", "text/plain; charset=\"koi\\8-r\""sv, "\xC1"sv, "а"sv},
        // Single-byte encodings.
        Case{"windows-1252", "text/plain; charset=windows-1252"sv, "\x80\x81\x9F\xE9"sv,
             "€\u0081Ÿé"sv},
        Case{"iso-8859-1 means windows-1252", "text/plain; charset=iso-8859-1"sv, "\x80\xE9"sv,
             "€é"sv},
        Case{"us-ascii means windows-1252", "text/plain; charset=us-ascii"sv, "\x93hi\x94"sv,
             "“hi”"sv},
        Case{"latin1 means windows-1252", "text/plain; charset=latin1"sv, "\x99"sv, "™"sv},
        Case{"koi8-r", "text/plain; charset=koi8-r"sv, "\xF0\xD2\xC9\xD7\xC5\xD4"sv, "Привет"sv},
        Case{"koi8-u", "text/plain; charset=koi8-u"sv, "\xAE\xBE\xA4"sv, "ўЎє"sv},
        Case{"iso-8859-2", "text/plain; charset=iso-8859-2"sv, "\xA1\xB1\xE8\xFF"sv, "Ąąč˙"sv},
        Case{"iso-8859-16", "text/plain; charset=iso-8859-16"sv, "\xA4\xAA\xFE"sv, "€Șț"sv},
        Case{"x-mac-cyrillic", "text/plain; charset=x-mac-cyrillic"sv, "\x80\xA2\xFF"sv, "АҐ€"sv},
        Case{"windows-1255", "text/plain; charset=windows-1255"sv, "\xCA\xE0"sv, "\u05BAא"sv},
        Case{"unmapped byte", "text/plain; charset=windows-874"sv, "\xA1\xDB"sv, "ก\uFFFD"sv},
        Case{"x-user-defined", "text/plain; charset=x-user-defined"sv, "a\x80"sv, "a\uF780"sv},
        // UTF-16.
        Case{"utf-16le", "text/plain; charset=utf-16le"sv, "h\0i\0"sv, "hi"sv},
        Case{"utf-16 means utf-16le", "text/plain; charset=utf-16"sv, "\xE9\0"sv, "é"sv},
        Case{"utf-16be", "text/plain; charset=utf-16be"sv, "\0h\0i"sv, "hi"sv},
        Case{"surrogate pair", "text/plain; charset=utf-16be"sv, "\xD8\x3D\xDE\x00"sv,
             "\U0001F600"sv},
        Case{"unpaired lead surrogate", "text/plain; charset=utf-16le"sv, "\x00\xD8\x41\x00"sv,
             "\uFFFDA"sv},
        Case{"lone trail surrogate", "text/plain; charset=utf-16le"sv, "\x00\xDCh\0"sv,
             "\uFFFDh"sv},
        Case{"odd byte count", "text/plain; charset=utf-16le"sv, "h\0i"sv, "h\uFFFD"sv},
        Case{"lead surrogate then odd byte", "text/plain; charset=utf-16le"sv, "\x00\xD8\x41"sv,
             "\uFFFD"sv},
        // Byte-order marks override the label and are removed.
        Case{"UTF-16LE mark", "text/plain; charset=windows-1252"sv, "\xFF\xFEh\0"sv, "h"sv},
        Case{"UTF-16BE mark", "application/json"sv, "\xFE\xFF\0h"sv, "h"sv},
        Case{"UTF-8 mark", "text/plain; charset=utf-16le"sv, "\xEF\xBB\xBFok"sv, "ok"sv},
        Case{"a mark later on is text", ""sv, "a\xEF\xBB\xBF"sv, "a\uFEFF"sv},
        // UTF-8 errors: each maximal ill-formed subsequence is one U+FFFD.
        Case{"truncated at the end", ""sv, "ok\xE2\x82"sv, "ok\uFFFD"sv},
        Case{"truncated before ASCII", ""sv, "\xE2\x82\x41"sv, "\uFFFDA"sv},
        Case{"overlong", ""sv, "\xC0\xAF"sv, "\uFFFD\uFFFD"sv},
        Case{"overlong four bytes", ""sv, "\xF0\x80\x80\x41"sv, "\uFFFD\uFFFD\uFFFDA"sv},
        Case{"encoded surrogate", ""sv, "\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},
        Case{"beyond U+10FFFF", ""sv, "\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        Case{"stray continuation and FF", ""sv, "\x80\xFF"sv, "\uFFFD\uFFFD"sv},
        Case{"four-byte character", ""sv, "\xF0\x9F\x98\x80"sv, "\U0001F600"sv},
        // Encodings decoded otherwise.
        Case{"replacement", "text/plain; charset=iso-2022-kr"sv, "abc"sv, "\uFFFD"sv},
        Case{"replacement of nothing", "text/plain; charset=iso-2022-kr"sv, ""sv, ""sv},
        Case{"unsupported multi-byte reads as UTF-8", "text/plain; charset=shift_jis"sv,
             "caf\xC3\xA9"sv, "café"sv},
    };
    // decode_body takes the bytes first and the content type second, the reverse of the fields in
    // Case. Both are views, so a swap would still compile.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.name;
    }
}

TEST(EncodingLabels, EveryLabelIsFoundWhateverItsCaseAndSurroundingWhiteSpace) {
    const auto labels = standard_labels();
    // Ascending by label. Equal neighbours would pass here, but two entries with one label and
    // different encodings would fail the lookups below, which give one answer per label.
    ASSERT_TRUE(std::ranges::is_sorted(labels, {}, &Label::label));
    for (const auto& [label, encoding] : labels) {
        std::string shouted(label);
        // std::toupper is undefined for a negative value other than EOF, and a plain char may be
        // negative: hence the cast on the way in.
        std::ranges::transform(shouted, shouted.begin(), [](char c) {
            return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        });
        // The encodings are compared as pointers: the lookup must give the very entry the table
        // points to, not one that merely has the same name.
        EXPECT_EQ(encoding_for_label(label), encoding) << label;
        // Tab, space, line feed, form feed and carriage return are the five characters the
        // Encoding Standard counts as ASCII white space. They are split over both ends, so
        // trimming on each side is exercised.
        EXPECT_EQ(encoding_for_label("\t " + shouted + "\n\f\r"), encoding) << label;
        // A table for the high half is there exactly when the decoder is single_byte: a missing
        // table and a needless one both fail.
        EXPECT_EQ(encoding->decoder == Decoder::single_byte, encoding->high_half != nullptr)
            << label;
    }
    EXPECT_EQ(encoding_for_label("latin1")->name, "windows-1252");
    EXPECT_EQ(encoding_for_label("utf-16")->name, "utf-16le");
    // No label is matched by its beginning alone: utf-8 followed by one more letter is unknown,
    // and unknown is a null pointer.
    EXPECT_EQ(encoding_for_label("utf-8x"), nullptr);
    // The vertical tab is not among the white space above, and it stands inside the label. Were it
    // dropped, utf8 would be left, which is a label.
    EXPECT_EQ(encoding_for_label("utf\v8"), nullptr);
}

}  // namespace
}  // namespace veydra::text_encoding
