/*
 * Tells a callback whether the box can be reached, using rtnetlink sockets. The socket that watch
 * keeps open is only an alarm: its messages are thrown away, and each alarm leads to a full dump
 * of the routes over a fresh socket, so notifications never mix with the dump's replies.
 * dump_routes feeds each datagram to read_route_dump, and reaches judges the collected list. The
 * callback runs on the thread that called watch.
 */
#include "link_watch.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "descriptor.hpp"

namespace veydra::link_watch {
namespace {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// Reads a T at `offset`, or nothing when it would run past the end. Netlink messages are
// only 4-byte aligned, so the bytes are copied rather than cast.
template <class T>
std::optional<T> read_at(std::span<const std::byte> bytes, std::size_t offset) {
    // The offset is tested first so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // a 4-byte T, 2 bytes are left and nothing is returned.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::size_t aligned(std::size_t length) {
    // Rounds up to a multiple of 4: 13 becomes 16, and 12 stays 12. Attributes use the same
    // alignment as messages.
    return (length + NLMSG_ALIGNTO - 1) & ~static_cast<std::size_t>(NLMSG_ALIGNTO - 1);
}

// The route a RTM_NEWROUTE message's payload describes; nothing for another family.
std::optional<Route> read_route(std::span<const std::byte> payload) {
    const auto header = read_at<rtmsg>(payload, 0);
    if (!header || header->rtm_family != AF_INET) return std::nullopt;
    // The destination stays 0 unless an attribute gives one; a default route carries none.
    Route route{
        .prefix_length = header->rtm_dst_len,
        .unicast = header->rtm_type == RTN_UNICAST,
        .usable = (header->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0,
    };
    for (std::size_t offset = aligned(sizeof(rtmsg)); offset < payload.size();) {
        const auto attribute = read_at<rtattr>(payload, offset);
        // rta_len counts the attribute's own header, so a smaller value is malformed, and a 0
        // would keep the loop at the same offset for ever.
        if (!attribute || attribute->rta_len < sizeof(rtattr) ||
            attribute->rta_len > payload.size() - offset) {
            break;
        }
        if (attribute->rta_type == RTA_DST) {
            if (const auto destination = read_at<std::uint32_t>(payload, offset + sizeof(rtattr))) {
                // The kernel sends the address in network byte order; box_address and the masks in
                // reaches() are in host order.
                route.destination = ntohl(*destination);
            }
        }
        offset += aligned(attribute->rta_len);
    }
    return route;
}

constexpr unsigned watched_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;

std::expected<Descriptor, std::string> open_route_socket(unsigned groups) {
    // Non-blocking matters to drain(), which reads until nothing is left and would otherwise hang
    // on its last recv.
    Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket.valid()) return std::unexpected(os_error_text(errno));
    // A zero nl_pid lets the kernel pick the socket's address, so the watching socket and a dump's
    // socket can exist side by side in one process.
    sockaddr_nl address{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = groups};
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    return socket;
}

// Waits until `fd` is readable or `wake` is signalled; false on the latter.
bool wait_readable(int fd, int wake) {
    std::array<pollfd, 2> watched{
        {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}}};
    while (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR) return false;
    }
    // When both are ready, the wake-up wins. An event on fd, an overrun's error included,
    // otherwise counts as readable, and drain() clears it.
    return watched[1].revents == 0;
}

// Drops every pending notification: what they say is read again from the table as a whole.
// An overrun (ENOBUFS) only means some were lost, which the fresh reading covers.
void drain(int fd) {
    // The content is never looked at, so a notification cut off at this size does no harm.
    std::array<std::byte, 8192> buffer;
    while (::recv(fd, buffer.data(), buffer.size(), 0) >= 0 || errno == ENOBUFS || errno == EINTR) {
    }
}

std::expected<void, std::string> request_dump(int fd) {
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    // The length covers both parts: a 16-byte header and a 12-byte rtmsg make 28.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The replies are not matched against this number, since each dump has a socket to itself.
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_INET;
    if (::send(fd, &request, sizeof request, 0) < 0) return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace

bool reaches(std::span<const Route> routes, std::uint32_t address) {
    return std::ranges::any_of(routes, [address](const Route& route) {
        if (!route.unicast || !route.usable || route.prefix_length == 0) return false;
        const std::uint32_t mask = route.prefix_length >= 32 ? ~0u : ~(~0u >> route.prefix_length);
        return (address & mask) == (route.destination & mask);
    });
}

std::expected<bool, std::string> read_route_dump(std::span<const std::byte> datagram,
                                                 std::vector<Route>& routes) {
    for (std::size_t offset = 0; offset < datagram.size();) {
        const auto header = read_at<nlmsghdr>(datagram, offset);
        // nlmsg_len includes the header, so a smaller value would make the payload length below
        // wrap around.
        if (!header || header->nlmsg_len < sizeof(nlmsghdr) ||
            header->nlmsg_len > datagram.size() - offset) {
            return std::unexpected("a malformed routing message");
        }
        const auto payload =
            datagram.subspan(offset + sizeof(nlmsghdr), header->nlmsg_len - sizeof(nlmsghdr));
        switch (header->nlmsg_type) {
            case NLMSG_DONE:
                return true;
            case NLMSG_ERROR: {
                const auto error = read_at<nlmsgerr>(payload, 0);
                // The kernel sends a negative errno, so the sign is turned before the text is
                // looked up.
                return std::unexpected(error ? os_error_text(-error->error)
                                             : "a malformed routing message");
            }
            case RTM_NEWROUTE:
                if (const auto route = read_route(payload)) routes.push_back(*route);
                break;
            default:
                break;
        }
        // Padding may carry the offset past the end after the last message; the loop's test ends
        // the walk then.
        offset += aligned(header->nlmsg_len);
    }
    // No end marker yet: dump_routes must receive another datagram into the same list.
    return false;
}

std::expected<std::vector<Route>, std::string> dump_routes() {
    auto socket = open_route_socket(0);
    if (!socket) return std::unexpected(socket.error());
    if (auto sent = request_dump(socket->get()); !sent) return std::unexpected(sent.error());
    std::vector<Route> routes;
    // The kernel sends a dump in datagrams of at most a page or 32 KiB, whichever is larger.
    std::vector<std::byte> buffer(64 * 1024);
    for (;;) {
        pollfd readable{.fd = socket->get(), .events = POLLIN, .revents = 0};
        // The second is counted afresh for each datagram, so a silent kernel cannot hold up the
        // caller without end.
        if (::poll(&readable, 1, 1000) <= 0) return std::unexpected("the kernel did not answer");
        const ssize_t length = ::recv(socket->get(), buffer.data(), buffer.size(), 0);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error_text(errno));
        }
        const auto done = read_route_dump(std::span(buffer).first(length), routes);
        if (!done) return std::unexpected(done.error());
        if (*done) return routes;
    }
}

std::expected<void, std::string> watch(std::stop_token stop,
                                       const std::function<void(bool reachable)>& on_change) {
    // Opened before the first reading, so a change that comes between that reading and the first
    // wait is queued here and not missed.
    auto notifications = open_route_socket(watched_groups);
    if (!notifications) return std::unexpected(notifications.error());
    // poll() cannot wait on a stop token, so the stop request is turned into a readable
    // descriptor. It is never read back, and so stays signalled.
    const Descriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return std::unexpected(os_error_text(errno));
    // Declared after wake and so destroyed before it, which keeps the descriptor open for as long
    // as the callback can run. If stop was already requested, the callback runs right here;
    // on_change is still called once, then the loop ends.
    const std::stop_callback woken(stop, [&wake] { (void)::eventfd_write(wake.get(), 1); });

    const auto reachable_now = [](bool before) {
        const auto routes = dump_routes();
        return routes ? reaches(*routes, box_address) : before;
    };
    bool reachable = reachable_now(false);
    on_change(reachable);
    while (wait_readable(notifications->get(), wake.get())) {
        // Drained before the table is read: in the other order, a change arriving between the two
        // would be dropped unseen.
        drain(notifications->get());
        const bool now = reachable_now(reachable);
        if (now != reachable) on_change(now);
        reachable = now;
    }
    return {};
}

}  // namespace veydra::link_watch
