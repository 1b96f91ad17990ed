// nftables through its library: one context per call, the output and errors kept as text.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veydra::firewall {

// Runs `commands` as one transaction: all of them take effect, or none. The error is what
// nftables said.
std::expected<void, std::string> run_nft(std::string_view commands);

// The whole ruleset as nftables lists it in JSON.
std::expected<nlohmann::json, std::string> list_ruleset();

}  // namespace veydra::firewall
