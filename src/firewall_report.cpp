/*
 * Converts the helper's answer to one line of JSON and back. The reader tells the two kinds apart
 * by a string "error" field, checked first, so a line holding both kinds of fields counts as a
 * failure.
 */
#include "firewall_report.hpp"

#include <nlohmann/json.hpp>

namespace veydra::firewall {
namespace {

using nlohmann::json;

constexpr std::size_t quoted_output_limit = 200;

Failure unreadable(std::string_view output) {
    return {.error = "The firewall helper gave no answer",
            .detail = std::string(output.substr(0, quoted_output_limit))};
}

}  // namespace

std::string to_line(const RulesState& state) {
    json line{{"in_force", state.in_force}, {"ipv6_covered", state.ipv6_covered}};
    // Left out when there is no reason, which the reader turns back into an empty optional.
    if (state.ipv6_gap) line["ipv6_gap"] = *state.ipv6_gap;
    return line.dump();
}

std::string to_line(const Failure& failure) {
    return json{{"error", failure.error}, {"detail", failure.detail}}.dump();
}

std::expected<RulesState, Failure> read_report(std::string_view output) {
    // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
    // fails the next check. Text after the first JSON value makes the whole output invalid too.
    const json line = json::parse(output, nullptr, false);
    if (!line.is_object()) return std::unexpected(unreadable(output));
    const auto text = [&line](const char* name) -> std::optional<std::string> {
        const auto found = line.find(name);
        if (found == line.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (const auto error = text("error")) {
        return std::unexpected(Failure{.error = *error, .detail = text("detail").value_or("")});
    }
    const auto in_force = line.find("in_force");
    const auto ipv6_covered = line.find("ipv6_covered");
    // Both flags must be present as booleans; a missing one is never replaced by the struct's
    // default.
    if (in_force == line.end() || !in_force->is_boolean() || ipv6_covered == line.end() ||
        !ipv6_covered->is_boolean()) {
        return std::unexpected(unreadable(output));
    }
    return RulesState{.in_force = in_force->get<bool>(),
                      .ipv6_covered = ipv6_covered->get<bool>(),
                      .ipv6_gap = text("ipv6_gap")};
}

}  // namespace veydra::firewall
