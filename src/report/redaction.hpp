// A problem report without what would tell who the person is or where: network names,
// passwords, bridge lines, accounts, addresses other than the box's, the person's name and
// home directory, tokens and long numbers become placeholders ("<ssid-1>", "<bridge-2>",
// "<ip-1>", "<mac-1>", "<token-1>", "<number-1>", "<user>", "<home>"). The same value always
// gets the same placeholder within one text, so that the report still tells one network from
// another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veydra::report {

// The box's address: the one address a report keeps.
inline constexpr std::string_view box_address = "192.168.100.1";

// Values the program knows to be private. Each is replaced wherever it appears, as it is and
// in the forms that log lines and JSON give it (escaped controls, escaped quotes, \u escapes),
// before any pattern is looked for; the longest first, so that a home directory holding the
// user's name goes whole.
struct KnownValues {
    std::vector<std::string> ssids{};
    std::vector<std::string> passwords{};
    std::vector<std::string> bridges{};  // whole bridge lines
    std::vector<std::string> accounts{};
    std::vector<std::string> user_names{};  // the login name, the person's real name
    std::string home{};
};

// `text` redacted: first the known values, then what looks like a bridge line, a MAC
// address, an IPv6 or IPv4 address (192.168.100.1 stays), a token (16 or more characters
// mixing upper case, lower case and digits, or 16 or more hexadecimal digits), or a number
// of 9 digits or more. Never fails; a placeholder is never itself redacted.
std::string redact(std::string_view text, const KnownValues& known);

}  // namespace veydra::report
