/*
 * Turns the raw bytes of a response body into UTF-8 text. decode_body chooses the encoding: a
 * byte-order mark wins, then the charset parameter of the content type, looked up in the sorted
 * label table, and UTF-8 is the fallback. decode then runs the matching decoder. The decoders
 * report no errors; they put U+FFFD in place of what they cannot read. No state is kept between
 * calls, so a body must be passed whole: a character cut at the end of the input becomes U+FFFD.
 */
#include "text_encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace veydra::text_encoding {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_ascii_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Leaves out the form feed that is_ascii_whitespace accepts: this set is for MIME parameters, the
// other for encoding labels.
bool is_http_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Changes A to Z only and ignores the C locale, so bytes of non-ASCII characters pass through
// untouched.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return lower;
}

// The first byte's high bits give the length, and each later byte carries six bits. U+20AC takes
// the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C make E2 82 AC. Surrogates and values
// above 0x10FFFF are not checked here, so callers must not pass them.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead_surrogate;
    // Written as i + 1 < size so that an empty input does not underflow; a last odd byte is left
    // for the check after the loop.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<std::uint8_t>(bytes[i]);
        const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
        const auto unit =
            static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
        // A waiting lead is taken out whatever follows it. If this unit is no trail surrogate, the
        // lead becomes U+FFFD and the unit is still handled below: D800 0041 gives U+FFFD and then
        // "A".
        if (lead_surrogate) {
            const char16_t lead = *std::exchange(lead_surrogate, std::nullopt);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half supplies ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_utf8(out, replacement_character);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, unit);
        }
    }
    // A dangling lead surrogate and a dangling odd byte end the text with one U+FFFD.
    if (lead_surrogate || bytes.size() % 2 != 0) append_utf8(out, replacement_character);
    return out;
}

std::string decode_single_byte(std::string_view bytes, const char16_t* high_half) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Byte 0x80 reads entry 0 and 0xFF entry 127, so `high_half` must point to 128 entries.
        append_utf8(out, byte < 0x80 ? byte : high_half[byte - 0x80]);
    }
    return out;
}

std::string decode(std::string_view bytes, const Encoding& encoding) {
    switch (encoding.decoder) {
        case Decoder::utf_16le:
            return decode_utf16(bytes, false);
        case Decoder::utf_16be:
            return decode_utf16(bytes, true);
        case Decoder::single_byte:
            return decode_single_byte(bytes, encoding.high_half);
        case Decoder::replacement:
            return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Decoder::utf_8:
        case Decoder::unsupported:
            break;
    }
    return decode_utf8(bytes);
}

// The value of a quoted parameter value that starts at `pos` (on the opening quote);
// `pos` ends after the closing quote. Backslash takes the next character literally.
std::string quoted_value(std::string_view text, std::size_t& pos) {
    std::string value;
    ++pos;
    // Without a closing quote the value runs to the end of the text and `pos` ends at text.size().
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') break;
        if (c == '\\') {
            // A backslash with nothing after it stands for itself.
            if (pos == text.size()) {
                value += '\\';
                break;
            }
            value += text[pos++];
        } else {
            value += c;
        }
    }
    return value;
}

// The first "charset" parameter of a MIME type, read as the MIME Sniffing Standard
// reads parameters: names are case-insensitive, values may be quoted.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    // With no ';' at all, find gives npos, which is not below the size, so the loop is skipped.
    while (pos < content_type.size()) {
        ++pos;  // past the ';'
        while (pos < content_type.size() && is_http_whitespace(content_type[pos])) ++pos;
        const std::size_t name_end =
            std::min(content_type.find_first_of(";=", pos), content_type.size());
        const std::string name = ascii_lowercase(content_type.substr(pos, name_end - pos));
        pos = name_end;
        // A parameter without '=' has no value. `pos` is left on the ';' or at the end, as the top
        // of the loop expects.
        if (pos == content_type.size() || content_type[pos] == ';') continue;
        ++pos;  // past the '='
        std::string value;
        if (pos < content_type.size() && content_type[pos] == '"') {
            value = quoted_value(content_type, pos);
            // Whatever stands between the closing quote and the next ';' is ignored.
            pos = std::min(content_type.find(';', pos), content_type.size());
        } else {
            const std::size_t end = std::min(content_type.find(';', pos), content_type.size());
            std::string_view raw = content_type.substr(pos, end - pos);
            while (!raw.empty() && is_http_whitespace(raw.back())) raw.remove_suffix(1);
            value = raw;
            pos = end;
            // An empty unquoted value does not count, so "charset=;charset=utf-8" yields the
            // second one. Quoted values do not get this test.
            if (value.empty()) continue;
        }
        if (name == "charset") return value;
    }
    return std::nullopt;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // `cp` gathers the bits of the current sequence, `needed` is how many continuation bytes it
    // takes (0 between characters) and `seen` how many have come. `lower` and `upper` bound the
    // next continuation byte.
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (needed == 0) {
            if (byte < 0x80) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                // C0 and C1 are not accepted as first bytes, since they could only start overlong
                // forms of ASCII.
                needed = 1;
                cp = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // The narrower range for the second byte refuses overlong forms after E0 and the
                // surrogates D800 to DFFF after ED.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                cp = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // Likewise, F0 must not start an overlong form, nor F4 a code point above
                // 0x10FFFF.
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                cp = byte & 0x07;
            } else {
                append_utf8(out, replacement_character);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The sequence ends here; this byte starts afresh.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, replacement_character);
            // The loop's ++i brings the same byte back with `needed` at 0, so E2 82 41 gives
            // U+FFFD and then "A". At least one byte came before it, so `i` cannot underflow.
            --i;
            continue;
        }
        // The narrowed range holds for the second byte only; later ones may be anything from 0x80
        // to 0xBF.
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (byte & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) append_utf8(out, replacement_character);
    return out;
}

// The Standard's UTF-16 decoder: an unpaired surrogate, or an odd byte at the end,
// becomes U+FFFD.

const Encoding* encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
    const std::string key = ascii_lowercase(label);
    const auto labels = standard_labels();
    // The binary search relies on the table being sorted by lower-case label, which is why the key
    // is lowered first. It returns the first label not less than the key, hence the equality test
    // below.
    const auto found = std::ranges::lower_bound(labels, key, {}, &Label::label);
    return found != labels.end() && found->label == key ? found->encoding : nullptr;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    static constexpr Encoding utf_8{"utf-8", Decoder::utf_8, nullptr};
    static constexpr Encoding utf_16le{"utf-16le", Decoder::utf_16le, nullptr};
    static constexpr Encoding utf_16be{"utf-16be", Decoder::utf_16be, nullptr};
    // Marks are tested before the content type is looked at, so they override its charset. The
    // mark is cut off here because the decoders would keep it as U+FEFF.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode(bytes.substr(3), utf_8);
    if (bytes.starts_with("\xFE\xFF")) return decode(bytes.substr(2), utf_16be);
    if (bytes.starts_with("\xFF\xFE")) return decode(bytes.substr(2), utf_16le);
    const auto charset = charset_parameter(content_type);
    const Encoding* named = charset ? encoding_for_label(*charset) : nullptr;
    return decode(bytes, named ? *named : utf_8);
}

}  // namespace veydra::text_encoding
