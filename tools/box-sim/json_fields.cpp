/*
 * Reads and checks the members of a JSON request and turns encoded text into raw bytes. Failures
 * come back as text in the `std::expected`. The readers share one lookup and answer a missing
 * member with an empty optional, so the caller chooses the default and can tell absent from wrong.
 * The decoders see only the value, so their errors cannot say which member it came from.
 */
#include "json_fields.hpp"

#include <algorithm>

namespace veydra::boxsim {
namespace {

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// The pointer leads into `object`, so it is good only while that object lives unchanged.
const Json* find_member(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decode_hex(std::string_view digits) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked before the loop, which reads two digits per step and would otherwise run past the
    // end.
    if (digits.size() % 2 != 0) return std::unexpected("odd number of hexadecimal digits");
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = nibble(digits[i]);
        const int low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) return std::unexpected("not a hexadecimal digit");
        // "4a" gives 4 * 16 + 10 = 74, the byte "J".
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Index just past the last character that is not padding. For text that is empty or all "=",
    // the search gives npos, and adding 1 wraps it to 0.
    const std::size_t end = text.find_last_not_of('=') + 1;
    if (text.size() % 4 != 0 || text.size() - end > 2) return std::unexpected("bad base64 length");
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text.substr(0, end)) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string_view::npos) return std::unexpected("not a base64 character");
        // Six bits come in per character and a byte goes out once eight are waiting. For "TQ==", T
        // is 19 and Q is 16, so `bits` is 19 * 64 + 16 = 1232 with 12 bits held; shifting right by
        // 4 gives 77, the byte "M". The 4 bits left over are dropped. Old bits shifted off the top
        // of the unsigned value do no harm, as they were already written.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace

std::expected<void, std::string> only_members(const Json& object,
                                              std::initializer_list<std::string_view> known) {
    for (const auto& [name, value] : object.items()) {
        if (std::ranges::find(known, std::string_view(name)) == known.end()) {
            return std::unexpected("unknown member " + in_quotes(name));
        }
    }
    return {};
}

std::expected<std::optional<std::int64_t>, std::string> integer_member(const Json& object,
                                                                       std::string_view name,
                                                                       std::int64_t min,
                                                                       std::int64_t max) {
    const Json* value = find_member(object, name);
    // Null counts as missing here, while the text and flag readers refuse it as a wrong type.
    if (value == nullptr || value->is_null()) return std::nullopt;
    const bool in_range = value->is_number_unsigned()
                              ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                              : value->is_number_integer() && value->get<std::int64_t>() >= min &&
                                    value->get<std::int64_t>() <= max;
    if (!in_range) {
        return std::unexpected(in_quotes(name) + " must be an integer from " + std::to_string(min) +
                               " to " + std::to_string(max));
    }
    return value->get<std::int64_t>();
}

std::expected<std::optional<std::string>, std::string> text_member(const Json& object,
                                                                   std::string_view name) {
    const Json* value = find_member(object, name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) return std::unexpected(in_quotes(name) + " must be a string");
    return value->get<std::string>();
}

std::expected<std::optional<bool>, std::string> flag_member(const Json& object,
                                                            std::string_view name) {
    const Json* value = find_member(object, name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) return std::unexpected(in_quotes(name) + " must be true or false");
    return value->get<bool>();
}

std::expected<std::string, std::string> decode_bytes(std::string_view encoding,
                                                     std::string_view value) {
    if (encoding == "hex") return decode_hex(value);
    if (encoding == "base64") return decode_base64(value);
    // Any encoding name other than the two above lands here and returns the value unchanged.
    return std::string(value);
}

}  // namespace veydra::boxsim
