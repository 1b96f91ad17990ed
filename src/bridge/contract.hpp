// The names the back end shares with the page: its commands with their arguments, the facility
// operations the page calls and the events it sends. Written once, in the page's
// ui/src/contract.ts, and copied into contract_table.hpp at build time; the command table
// (commands.cpp) must hold exactly these commands.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "bridge/arguments.hpp"

namespace veydra::contract {

struct Command {
    std::string_view name;
    std::span<const bridge::ArgSpec> args;
};

}  // namespace veydra::contract

#include "contract_table.hpp"  // IWYU pragma: export
