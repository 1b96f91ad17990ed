#include "report/redaction.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.hpp"
#include "log.hpp"
#include "log_history.hpp"

namespace veydra::report {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

bool is_word(char c) {
    return is_digit(c) || is_upper(c) || is_lower(c) || c == '_';
}

// The placeholders of one text: each kind numbers its values in the order they are first met.
class Placeholders {
  public:
    std::string name(std::string_view kind, const std::string& key) {
        if (kind == "user" || kind == "home") return fmt::format("<{}>", kind);
        auto& numbers = numbers_[std::string(kind)];
        const auto [found, added] = numbers.try_emplace(key, numbers.size() + 1);
        return fmt::format("<{}-{}>", kind, found->second);
    }

  private:
    std::map<std::string, std::map<std::string, std::size_t>, std::less<>> numbers_;
};

// A form of a known value.
struct Literal {
    std::string form;  // as it appears in the text
    std::string_view kind;
    std::string key;  // the value itself: every form of it gets one placeholder
};

// A JSON string's content, without its quotes: `ascii` writes every other character as \u.
std::string json_content(const std::string& value, bool ascii) {
    const auto quoted =
        nlohmann::json(value).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// The forms a value takes in a report: as it is; as a log line shows it; inside a JSON string
// (a box's reply quoted by a log line), with and without \u escapes; as a debug listing
// quotes it.
std::vector<std::string> forms_of(const std::string& value) {
    const auto debug = commands::debug_form(value);  // Some("...")
    std::vector<std::string> forms{value, log::escaped(value), json_content(value, false),
                                   json_content(value, true), debug.substr(6, debug.size() - 8)};
    const auto escaped_count = forms.size();
    for (std::size_t i = 2; i < escaped_count; ++i) forms.push_back(log::escaped(forms[i]));
    return forms;
}

std::vector<Literal> literals(const KnownValues& known) {
    std::vector<Literal> out;
    const auto add = [&](std::string_view kind, const std::string& value) {
        if (value.empty()) return;
        for (auto& form : forms_of(value)) out.push_back({std::move(form), kind, value});
    };
    const std::array<std::pair<std::string_view, const std::vector<std::string>*>, 5> lists{{
        {"ssid", &known.ssids},
        {"password", &known.passwords},
        {"bridge", &known.bridges},
        {"account", &known.accounts},
        {"user", &known.user_names},
    }};
    for (const auto& [kind, values] : lists) {
        for (const auto& value : *values) add(kind, value);
    }
    // The root directory, a home for some system users, names nobody.
    auto home = known.home;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    if (home != "/") add("home", home);
    // Longest first; of equal forms, the first listed wins.
    std::ranges::stable_sort(out, std::greater{}, [](const Literal& l) { return l.form.size(); });
    return out;
}

// A private value found in the text: where it starts (within a run of a pattern's characters;
// 0 for a value found at a place) and how long it is, its kind, and the value that names its
// placeholder.
struct Found {
    std::size_t offset;
    std::size_t length;
    std::string_view kind;
    std::string key;
};

// Looks for a private value starting at `i`.
using PlaceMatcher = std::function<std::optional<Found>(std::string_view text, std::size_t i)>;

std::string replace_places(std::string_view text, const PlaceMatcher& match,
                           Placeholders& placeholders) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (const auto found = match(text, i)) {
            out += placeholders.name(found->kind, found->key);
            i += found->length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The longest known value's form at `i`; or, on a line the log's history cut short, the start
// of one that runs into the cut ("{"wifi_ssid":"Maison Du…"), which would otherwise survive.
PlaceMatcher literal_matcher(const std::vector<Literal>& known) {
    std::size_t line_end = 0;  // where the line holding `i` ends, once looked for
    return [&known, line_end](std::string_view text,
                              std::size_t i) mutable -> std::optional<Found> {
        const auto rest = text.substr(i);
        const auto whole =
            std::ranges::find_if(known, [&](const Literal& l) { return rest.starts_with(l.form); });
        if (whole != known.end()) return Found{0, whole->form.size(), whole->kind, whole->key};
        if (i >= line_end) line_end = std::min(text.find('\n', i), text.size());
        const auto line = text.substr(i, line_end - i);
        if (line.size() <= log::cut_mark.size() || !line.ends_with(log::cut_mark)) {
            return std::nullopt;
        }
        const auto cut = line.substr(0, line.size() - log::cut_mark.size());
        const auto partial =
            std::ranges::find_if(known, [&](const Literal& l) { return l.form.starts_with(cut); });
        if (partial == known.end()) return std::nullopt;
        return Found{0, cut.size(), partial->kind, partial->key};
    };
}

// Looks at one maximal run of a pattern's characters, with the characters around it ('\0' at
// either end of the text).
using RunMatcher =
    std::function<std::optional<Found>(std::string_view run, char before, char after)>;

std::string replace_runs(std::string_view text, const std::function<bool(char)>& member,
                         const RunMatcher& match, Placeholders& placeholders) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!member(text[i])) {
            out += text[i++];
            continue;
        }
        auto end = i;
        while (end < text.size() && member(text[end])) ++end;
        const auto run = text.substr(i, end - i);
        const char before = i > 0 ? text[i - 1] : '\0';
        const char after = end < text.size() ? text[end] : '\0';
        if (const auto found = match(run, before, after)) {
            out += run.substr(0, found->offset);
            out += placeholders.name(found->kind, found->key);
            out += run.substr(found->offset + found->length);
        } else {
            out += run;
        }
        i = end;
    }
    return out;
}

// The address in its canonical form, when `text` is one.
std::optional<std::string> ipv6_key(std::string_view text) {
    if (std::ranges::count(text, ':') < 2 || !std::ranges::any_of(text, is_hex)) {
        return std::nullopt;
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    ::inet_ntop(AF_INET6, &address, canonical.data(), canonical.size());
    return std::string(canonical.data());
}

// A run of hexadecimal digits, colons and dots that is not part of a word ("veydra_app::api"),
// less a colon that ends a word before it ("address:fe80::1") and a sentence's closing dot or
// colon.
std::optional<Found> ipv6_address(std::string_view run, char before, char after) {
    std::size_t offset = 0;
    if (run.starts_with(':') && !run.starts_with("::")) {
        offset = 1;
        before = ':';
    }
    if (is_word(before) || is_word(after)) return std::nullopt;
    for (auto candidate = run.substr(offset); !candidate.empty(); candidate.remove_suffix(1)) {
        if (const auto key = ipv6_key(candidate)) {
            return Found{offset, candidate.size(), "ip", *key};
        }
        const char last = candidate.back();
        if (last != '.' && !(last == ':' && !candidate.ends_with("::"))) break;
    }
    return std::nullopt;
}

// Four decimal numbers from 0 to 255 joined by dots, less dots around them.
std::optional<Found> ipv4_address(std::string_view run, char, char) {
    const auto first = run.find_first_not_of('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto address = run.substr(first, run.find_last_not_of('.') + 1 - first);
    std::array<unsigned, 4> octets{};
    std::size_t count = 0;
    for (std::size_t i = 0; i <= address.size();) {
        const auto dot = std::min(address.find('.', i), address.size());
        const auto part = address.substr(i, dot - i);
        if (count == octets.size() || part.empty() || part.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (const char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
        octets[count++] = value;
        i = dot + 1;
    }
    if (count != octets.size()) return std::nullopt;
    const auto key = fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
    if (key == box_address) return std::nullopt;
    return Found{first, address.size(), "ip", key};
}

constexpr std::size_t token_length = 16;

// A key, a certificate, a fingerprint, an identifier: random-looking text of some length.
std::optional<Found> token(std::string_view run, char, char) {
    if (run.size() < token_length) return std::nullopt;
    const bool mixed = std::ranges::any_of(run, is_upper) && std::ranges::any_of(run, is_lower) &&
                       std::ranges::any_of(run, is_digit);
    const auto hex_digits = std::ranges::count_if(run, is_hex);
    const bool hexadecimal =
        std::ranges::all_of(run, [](char c) { return is_hex(c) || c == '-'; }) &&
        static_cast<std::size_t>(hex_digits) >= token_length &&
        std::ranges::any_of(run, is_digit) &&
        std::ranges::any_of(run, [](char c) { return is_hex(c) && !is_digit(c); });
    if (!mixed && !hexadecimal) return std::nullopt;
    return Found{0, run.size(), "token", std::string(run)};
}

constexpr std::size_t long_number_digits = 9;

std::optional<Found> long_number(std::string_view run, char, char) {
    if (run.size() < long_number_digits) return std::nullopt;
    return Found{0, run.size(), "number", std::string(run)};
}

constexpr std::size_t mac_length = 17;

// "aa:bb:cc:dd:ee:ff" or "AA-BB-…" at `i`: six pairs of hexadecimal digits, one separator
// throughout, not inside a longer run of them. Looked for at every place rather than in runs,
// since a label may end with the separator ("mac:aa:bb:…").
std::optional<Found> mac_address(std::string_view text, std::size_t i) {
    if (i + mac_length > text.size() || (i > 0 && is_word(text[i - 1]))) return std::nullopt;
    const auto window = text.substr(i, mac_length);
    const char separator = window[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    std::string key;
    for (std::size_t at = 0; at < window.size(); ++at) {
        const bool separator_place = at % 3 == 2;
        if (separator_place ? window[at] != separator : !is_hex(window[at])) return std::nullopt;
        key += separator_place ? ':' : static_cast<char>(std::tolower(window[at]));
    }
    const auto after = text.substr(i + mac_length);
    if (!after.empty() &&
        (is_word(after[0]) || (after[0] == separator && after.size() > 1 && is_hex(after[1])))) {
        return std::nullopt;
    }
    return Found{0, mac_length, "mac", std::move(key)};
}

constexpr std::array<std::string_view, 5> transports{"obfs4", "webtunnel", "snowflake", "meek_lite",
                                                     "conjure"};

// Whether a word may start at `i`: at the text's start, after a character that is not part of
// a word, or after an escaped line break or tab ("\n" inside a JSON string).
bool word_starts(std::string_view text, std::size_t i) {
    if (i == 0) return true;
    if (i >= 2 && text[i - 2] == '\\' && std::string_view("nrt").contains(text[i - 1])) {
        return true;
    }
    return !is_word(text[i - 1]);
}

// The bridge line that starts at `i`: a transport's name, white space, and an address with its
// port; the line goes on to the end of the line, a quote or an escape, since log lines quote
// bridges inside JSON strings.
std::optional<Found> bridge_line(std::string_view text, std::size_t i) {
    if (!word_starts(text, i)) return std::nullopt;
    const auto rest = text.substr(i);
    const auto transport = std::ranges::find_if(
        transports, [&](std::string_view name) { return rest.starts_with(name); });
    if (transport == transports.end()) return std::nullopt;
    auto at = transport->size();
    if (at >= rest.size() || (rest[at] != ' ' && rest[at] != '\t')) return std::nullopt;
    at = rest.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return std::nullopt;
    const auto field = rest.substr(at, rest.find_first_of(" \t\n\"\\", at) - at);
    const auto colon = field.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == field.size() ||
        !std::ranges::all_of(field.substr(colon + 1), is_digit)) {
        return std::nullopt;
    }
    auto end = std::min(rest.find_first_of("\n\"\\"), rest.size());
    while (end > 0 && (rest[end - 1] == ' ' || rest[end - 1] == '\t')) --end;
    return Found{0, end, "bridge", std::string(rest.substr(0, end))};
}

}  // namespace

std::string redact(std::string_view text, const KnownValues& known) {
    Placeholders placeholders;
    const auto known_forms = literals(known);
    auto out = replace_places(text, literal_matcher(known_forms), placeholders);
    const auto places = [&](const PlaceMatcher& match) {
        out = replace_places(out, match, placeholders);
    };
    const auto runs = [&](const std::function<bool(char)>& member, const RunMatcher& match) {
        out = replace_runs(out, member, match, placeholders);
    };
    places(bridge_line);
    runs([](char c) { return is_hex(c) || c == ':' || c == '.'; }, ipv6_address);
    places(mac_address);
    runs([](char c) { return is_digit(c) || c == '.'; }, ipv4_address);
    // Without "=": "cert=…" keeps its name, base64 its padding.
    runs([](char c) { return is_word(c) || c == '+' || c == '-'; }, token);
    runs(is_digit, long_number);
    return out;
}

}  // namespace veydra::report
