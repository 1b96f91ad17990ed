/*
 * Tells operation names from command names and matches operations against exact entries and
 * facility wildcards.
 */
#include "bridge/permissions.hpp"

#include <algorithm>

namespace veydra::bridge {

bool is_operation_name(std::string_view name) {
    return name.find('.') != std::string_view::npos;
}

bool is_permitted(std::span<const std::string_view> permitted, std::string_view operation) {
    // For "window.close" this is "window.", which equals the entry "window.*" without its star.
    // With no dot, npos + 1 wraps to 0 and the facility is empty, so only an exact entry matches.
    const auto facility = operation.substr(0, operation.find('.') + 1);  // "window."
    return std::ranges::any_of(permitted, [&](std::string_view entry) {
        return entry == operation ||
               (entry.ends_with(".*") && entry.substr(0, entry.size() - 1) == facility);
    });
}

}  // namespace veydra::bridge
