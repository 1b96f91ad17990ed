// Reading the firewall back, for tests that run in a private network namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veydra::test {

// The OUTPUT chain of `tool` ("iptables" or "ip6tables") as `-S` lists it, line by line; a
// listing that fails is a test failure and an empty list.
std::vector<std::string> output_chain(std::string_view tool = "iptables");

}  // namespace veydra::test
