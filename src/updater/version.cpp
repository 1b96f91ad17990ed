/*
 * Parses semantic versions, orders them and finds them in running text. parse_version cuts the
 * text into core, pre-release and build parts and checks each one; compare_versions parses both
 * sides and passes them to precedence, which relies on the rules the parser enforced.
 * names_version works on plain text without parsing and shares only the character rules with the
 * rest.
 */
#include "updater/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

#include "updater/ascii.hpp"

namespace veydra::updater {
namespace {

bool is_identifier_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_identifier_character);
}

// The characters a version is written with: its identifiers and their separators.
bool is_version_character(char c) {
    return is_identifier_character(c) || c == '.' || c == '+';
}

// "0" itself is allowed; "00" and "01" are not.
bool has_leading_zero(std::string_view digits) {
    return digits.size() > 1 && digits.front() == '0';
}

std::optional<std::uint64_t> version_number(std::string_view text) {
    std::uint64_t value = 0;
    if (!is_digits(text) || has_leading_zero(text)) return std::nullopt;
    // Having digits only is not enough: 18446744073709551616 is one past the 64-bit range, and
    // from_chars reports it as an error, so the version is refused instead of wrapping.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `numeric_rules` is on for pre-releases and off for build metadata, so "01" is refused in
// 1.0.0-01 but accepted in 1.0.0+01. An identifier with a letter, such as "0a", passes in both.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rules) {
    if (text.empty()) return std::nullopt;  // split finds no part in it
    std::vector<std::string> list;
    for (const auto part : split(text, '.')) {
        if (!is_identifier(part) || (numeric_rules && is_digits(part) && has_leading_zero(part))) {
            return std::nullopt;
        }
        list.emplace_back(part);
    }
    return list;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers (without leading
// zeros, the longer one is the larger); the others compare by their ASCII bytes.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Comparing lengths first gives number order without converting, so identifiers of any
        // length work: "9" is below "10" because 1 < 2. This holds only because the parser refused
        // leading zeros.
        return a.size() != b.size() ? a.size() <=> b.size() : a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
    if (const auto order =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // A pre-release ranks below the release itself.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Compares two bools, where true is the greater. For 1.0.0 against 1.0.0-rc that is true
        // <=> false, so the release ranks higher; two plain releases are equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    // When one list is the start of the other, the shorter ranks lower: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(),
                                                  b.pre_release.begin(), b.pre_release.end(),
                                                  compare_identifiers);
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    const auto invalid = [text](std::string_view why) {
        return std::unexpected(fmt::format("`{}` is not a semantic version: {}", text, why));
    };
    std::string_view rest = text;
    // Optionals tell a missing part from an empty one: "1.0.0" has no pre-release, while "1.0.0-"
    // has an empty one, which identifiers refuses.
    std::optional<std::string_view> build;
    std::optional<std::string_view> pre_release;
    // The "+" has to be split off before the "-", because build metadata may contain hyphens: in
    // "1.0.0+a-b" the "-" belongs to the build and starts no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen separates; "1.0.0-x-y" has the single pre-release identifier "x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return invalid("expected MAJOR.MINOR.PATCH");
    Version version;
    // Pointers into `version`, in the order of the text, so that the loop can fill the fields by
    // index.
    std::array fields{&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < core.size(); ++i) {
        const auto number = version_number(core[i]);
        if (!number) return invalid("a version number is not a number without leading zeros");
        *fields[i] = *number;
    }
    if (pre_release) {
        auto list = identifiers(*pre_release, true);
        if (!list) return invalid("malformed pre-release identifiers");
        version.pre_release = std::move(*list);
    }
    if (build) {
        auto list = identifiers(*build, false);
        if (!list) return invalid("malformed build metadata");
        version.build = std::move(*list);
    }
    return version;
}

std::expected<std::strong_ordering, std::string> compare_versions(std::string_view a,
                                                                  std::string_view b) {
    const auto left = parse_version(a);
    if (!left) return std::unexpected(left.error());
    const auto right = parse_version(b);
    if (!right) return std::unexpected(right.error());
    return precedence(*left, *right);
}

bool names_version(std::string_view text, std::string_view version) {
    // An empty version would be found at every position, and so could count as named in text that
    // names none.
    if (version.empty()) return false;
    // A hit inside a longer version does not end the search. In "11.1.0 1.1.0" the hit for 1.1.0
    // at index 1 follows a "1" and is passed over; the one at index 7 counts.
    for (auto at = text.find(version); at != std::string_view::npos;
         at = text.find(version, at + 1)) {
        const auto end = at + version.size();
        const bool starts = at == 0 || !is_version_character(text[at - 1]);
        // A full stop continues a version, so "Veydra 1.1.0." at the end of a sentence does not
        // name 1.1.0.
        const bool ends = end == text.size() || !is_version_character(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace veydra::updater
