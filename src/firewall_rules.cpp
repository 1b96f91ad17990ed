#include "firewall_rules.hpp"

#include <array>
#include <span>
#include <string_view>

namespace veydra::firewall {
namespace {

// Each rule's tool and arguments, as added and as removed. Both IPv4 accept rules are
// inserted at the head of the chain, box rule first, so the chain then reads: loopback
// rule, box rule, the rules it held before, drop rule. Over IPv6 it reads loopback rule,
// the rules it held before, drop rule.
struct Rule {
    std::string_view tool;
    std::span<const std::string_view> add;
    std::span<const std::string_view> remove;
};

template <std::size_t count>
using Arguments = std::array<std::string_view, count>;

constexpr Arguments<6> box_add{"-I", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
constexpr Arguments<6> box_remove{"-D", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
constexpr Arguments<6> loopback_add{"-I", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
constexpr Arguments<6> loopback_remove{"-D", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
constexpr Arguments<4> drop_add{"-A", "OUTPUT", "-j", "DROP"};
constexpr Arguments<4> drop_remove{"-D", "OUTPUT", "-j", "DROP"};

constexpr Rule box_rule{"iptables", box_add, box_remove};
constexpr Rule loopback_rule{"iptables", loopback_add, loopback_remove};
constexpr Rule drop_rule{"iptables", drop_add, drop_remove};
constexpr Rule loopback6_rule{"ip6tables", loopback_add, loopback_remove};
constexpr Rule drop6_rule{"ip6tables", drop_add, drop_remove};

constexpr std::array all_rules{box_rule, loopback_rule, drop_rule, loopback6_rule, drop6_rule};

// More copies than any number of runs could stack up; only a tool that claims to remove a
// rule forever would reach it.
constexpr int most_copies = 64;

std::expected<process::ProcessResult, std::string> add_rule(const process::ProcessRunner& runner,
                                                            const Rule& rule) {
    return runner.run(rule.tool, rule.add);
}

// True when a copy was removed.
bool remove_rule(const process::ProcessRunner& runner, const Rule& rule) {
    const auto removed = runner.run(rule.tool, rule.remove);
    return removed && removed->succeeded();
}

// Closes IPv6 but for loopback; answers why it could not.
Ipv6Gap cover_ipv6(const process::ProcessRunner& runner) {
    std::string reason;
    if (const auto accepted = add_rule(runner, loopback6_rule); !accepted) {
        reason = accepted.error();
    } else if (const auto dropped = add_rule(runner, drop6_rule); !dropped) {
        reason = dropped.error();
    } else if (!dropped->succeeded()) {
        reason = dropped->text().empty() ? "ip6tables failed" : std::string(dropped->text());
    } else {
        return std::nullopt;
    }
    remove_rule(runner, loopback6_rule);
    return reason;
}

}  // namespace

std::expected<Ipv6Gap, std::string> add_rules(const process::ProcessRunner& runner) {
    // The exit status of the accept rules is not looked at: without the right to change the
    // firewall they fail quietly, and the drop rule's failure below reports it.
    for (const Rule& rule : {box_rule, loopback_rule}) {
        if (const auto added = add_rule(runner, rule); !added) {
            return std::unexpected(added.error());
        }
    }
    if (const auto dropped = add_rule(runner, drop_rule); !dropped || !dropped->succeeded()) {
        remove_rule(runner, box_rule);
        remove_rule(runner, loopback_rule);
        return std::unexpected(std::string("Failed to add DROP rule"));
    }
    return cover_ipv6(runner);
}

void remove_rules(const process::ProcessRunner& runner) {
    for (const Rule& rule : all_rules) remove_rule(runner, rule);
}

void clear_rules(const process::ProcessRunner& runner) {
    for (const Rule& rule : all_rules) {
        for (int copy = 0; copy < most_copies && remove_rule(runner, rule); ++copy) {
        }
    }
}

}  // namespace veydra::firewall
