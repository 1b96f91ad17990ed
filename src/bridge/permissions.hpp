// Which facility operations the page may call.
#pragma once

#include <span>
#include <string_view>

namespace veydra::bridge {

// A facility operation is named "facility.operation"; command names never hold a dot.
bool is_operation_name(std::string_view name);

// True when `operation` is in the list, or its facility is listed as "facility.*".
bool is_permitted(std::span<const std::string_view> permitted, std::string_view operation);

}  // namespace veydra::bridge
