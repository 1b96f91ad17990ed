// Semantic versions (Semantic Versioning 2.0): reading them and ordering them, as the update
// check compares the offered release with the running program.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::vector<std::string> build;        // the identifiers after "+"; no part in the order
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
std::expected<Version, std::string> parse_version(std::string_view text);

// The precedence of `a` against `b`; an error names the version that is not valid.
std::expected<std::strong_ordering, std::string> compare_versions(std::string_view a,
                                                                  std::string_view b);

// Whether `text` names `version` as a word of its own rather than as a part of another
// version: "Veydra 1.1.0" names 1.1.0; "Veydra 1.1.01", "Veydra 11.1.0" and "Veydra 1.1.0-beta"
// do not. Letters, digits, '.', '-' and '+' continue a version; anything else ends it.
bool names_version(std::string_view text, std::string_view version);

}  // namespace veydra::updater
