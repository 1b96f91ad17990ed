// The version the package gives the program, read from the latest entry of its changelog
// (debian/changelog, "name (version) distribution; ..."), without an epoch or a Debian
// revision: what the build must call itself, from a source other than the build's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace veydra::test {

inline std::string package_version() {
    const auto changelog =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "debian" /
        "changelog";
    std::ifstream file(changelog);
    std::string first_line;
    std::getline(file, first_line);
    static const std::regex entry(R"(^\S+ \((?:\d+:)?([^)\s]+?)(?:-[^-)\s]+)?\))");
    std::smatch match;
    return std::regex_search(first_line, match, entry) ? match[1].str() : std::string();
}

}  // namespace veydra::test
