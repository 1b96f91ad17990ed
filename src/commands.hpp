// The command table: every back-end command the page can call, with its arguments and
// whether it answers at once or as a background task.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::commands {

std::span<const bridge::CommandSpec> command_table();

// The row of a command, by exact name.
std::optional<bridge::CommandSpec> find_spec(std::string_view name);

}  // namespace veydra::commands
