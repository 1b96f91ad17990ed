// Watching the kernel's routing table for the way to the box. Unplugging the box removes its
// USB link and with it the route to 192.168.100.0/24; plugging it in brings the route back.
// The kernel announces both over rtnetlink, so nothing is polled: the watcher sleeps until
// a link, address or route changes, then reads the routing table again.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace veydra::link_watch {

// The box's address, in host byte order.
inline constexpr std::uint32_t box_address = 0xC0A86401;  // 192.168.100.1

// One IPv4 route of the kernel's routing tables, as far as reaching an address goes.
struct Route {
    std::uint32_t destination = 0;  // host byte order
    unsigned prefix_length = 0;
    bool unicast = false;  // not a local, broadcast, blackhole or unreachable route
    bool usable = false;   // its link is up (the kernel marks a route whose carrier is gone)

    bool operator==(const Route&) const = default;
};

// Whether the routes lead to `address` through a usable route of their own: a default route
// does not count, since it would take the box's traffic somewhere else entirely.
bool reaches(std::span<const Route> routes, std::uint32_t address);

// Reads one datagram of a route dump, appending its IPv4 routes to `routes`. True once the
// dump's end is in it; an error the kernel reported, or a malformed message, fails.
std::expected<bool, std::string> read_route_dump(std::span<const std::byte> datagram,
                                                 std::vector<Route>& routes);

// Asks the kernel for its IPv4 routes.
std::expected<std::vector<Route>, std::string> dump_routes();

// Calls `on_change` with whether the box is reachable: once at the start, then each time
// that changes, until `stop` is requested. Fails when the kernel cannot be watched; a
// routing table that cannot be read at some point is taken as unchanged.
std::expected<void, std::string> watch(std::stop_token stop,
                                       const std::function<void(bool reachable)>& on_change);

}  // namespace veydra::link_watch
