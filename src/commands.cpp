#include "commands.hpp"

#include <algorithm>
#include <array>

namespace veydra::commands {
namespace {

using bridge::Answered;
using bridge::ArgSpec;
using bridge::ArgType;
using bridge::CommandSpec;

constexpr std::array<ArgSpec, 0> no_args{};
constexpr std::array wifi_args{ArgSpec{"ssid", ArgType::text}, ArgSpec{"password", ArgType::text}};
constexpr std::array bridges_args{ArgSpec{"bridges", ArgType::text},
                                  ArgSpec{"skip", ArgType::flag}};
constexpr std::array tier_args{ArgSpec{"tier", ArgType::byte},
                               ArgSpec{"account", ArgType::optional_text}};

constexpr std::array table{
    CommandSpec{"check_usb_interface", no_args, Answered::background},
    CommandSpec{"get_status", no_args, Answered::background},
    CommandSpec{"is_box_connected", no_args, Answered::background},
    CommandSpec{"pause_box", no_args, Answered::background},
    CommandSpec{"resume_box", no_args, Answered::background},
    CommandSpec{"reboot_box", no_args, Answered::background},
    CommandSpec{"tor_new_identity", no_args, Answered::background},
    CommandSpec{"get_logs", no_args, Answered::background},
    CommandSpec{"scan_wifi", no_args, Answered::background},
    CommandSpec{"setup_wifi", wifi_args, Answered::background},
    CommandSpec{"setup_bridges", bridges_args, Answered::background},
    CommandSpec{"setup_tier", tier_args, Answered::background},
    CommandSpec{"pi_update_check", no_args, Answered::background},
    CommandSpec{"pi_update_apply", no_args, Answered::background},
    CommandSpec{"pi_update_status", no_args, Answered::background},
    CommandSpec{"check_for_updates", no_args, Answered::background},
    CommandSpec{"enable_kill_switch", no_args, Answered::at_once},
    CommandSpec{"disable_kill_switch", no_args, Answered::at_once},
    CommandSpec{"is_kill_switch_enabled", no_args, Answered::at_once},
};

}  // namespace

std::span<const CommandSpec> command_table() {
    return table;
}

std::optional<CommandSpec> find_spec(std::string_view name) {
    const auto found = std::ranges::find(table, name, &CommandSpec::name);
    if (found == table.end()) return std::nullopt;
    return *found;
}

}  // namespace veydra::commands
