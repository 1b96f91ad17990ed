// The names the back end shares with the page: its commands with their arguments, the facility
// operations the page calls, the events it sends and the codes of its refusals. Written once,
// in the page's ui/src/contract.ts, and copied into contract_table.hpp at build time; the
// command table (commands.cpp) must hold exactly these commands, and the page may call no
// facility operation but these.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "bridge/arguments.hpp"

namespace veydra::contract {

struct Command {
    std::string_view name;
    std::span<const bridge::ArgSpec> args;
};

// A name from one of the contract's lists, checked where it is written: a name the page does
// not know fails the build.
template <const auto& known>
class Name {
  public:
    consteval Name(std::string_view name) : name_(name) {  // NOLINT: implicit on purpose
        if (std::ranges::find(known, name) == known.end()) throw "not a name of the contract";
    }

    constexpr std::string_view name() const { return name_; }
    bool operator==(const Name&) const = default;

  private:
    std::string_view name_;
};

}  // namespace veydra::contract

#include "contract_table.hpp"  // IWYU pragma: export

namespace veydra::contract {

using OperationName = Name<operations>;
using ErrorCode = Name<errors>;

}  // namespace veydra::contract
