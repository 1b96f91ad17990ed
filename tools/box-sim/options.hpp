// Command line of veydra-box-sim.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "box.hpp"

namespace veydra::boxsim {

struct Endpoint {
    std::string host;
    int port;  // 0: any free port, printed once bound
};

struct Options {
    Endpoint listen{"192.168.100.1", 4430};
    Endpoint control{"127.0.0.1", 4431};
    BoxSettings box;
    bool help = false;
};

// `args` without the program name.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string_view usage();

}  // namespace veydra::boxsim
