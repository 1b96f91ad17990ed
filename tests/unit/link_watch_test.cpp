/*
 * Checks how routes tell whether the box can be reached, in three steps: the decision on a given
 * list of routes, the reading of netlink dumps from hand-built bytes, and the live watch on a real
 * kernel. The first two touch no network. In the last, a thread runs `watch` and queues each
 * reading under a mutex, while the test changes links with `ip` and takes the readings out one at
 * a time. Each reading has to be taken before the next change, since it is matched to the change
 * just made.
 */
#include "link_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support/netns.hpp"

namespace veydra::link_watch {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Sets both flags that `reaches` asks for. Cases that need one of them unset write the `Route` out
// and leave that field at its default.
constexpr Route usable(std::uint32_t destination, unsigned prefix_length) {
    return {.destination = destination,
            .prefix_length = prefix_length,
            .unicast = true,
            .usable = true};
}

TEST(LinkWatchReaches, OnlyThroughAUsableRouteOfItsOwn) {
    struct Case {
        std::string_view name;
        Route route;
        bool reaches;
    };
    // The two /25 cases below split this network: the lower one covers .0 to .127, the upper one
    // .128 to .255. `box_address` lies in the lower, so a comparison of only the first 24 bits
    // would fail the upper case.
    const auto box_network = usable(address(192, 168, 100, 0), 24);
    const std::array cases{
        Case{"the box's network", box_network, true},
        Case{"a route to the box alone", usable(box_address, 32), true},
        Case{"a wider network holding it", usable(address(192, 168, 0, 0), 16), true},
        Case{"the lower half of its network", usable(address(192, 168, 100, 0), 25), true},
        Case{"the upper half of its network", usable(address(192, 168, 100, 128), 25), false},
        Case{"another network", usable(address(192, 168, 1, 0), 24), false},
        Case{"the default route", usable(0, 0), false},
        Case{"its link without carrier",
             {.destination = address(192, 168, 100, 0), .prefix_length = 24, .unicast = true},
             false},
        Case{"not a unicast route",
             {.destination = address(192, 168, 100, 0), .prefix_length = 24, .usable = true},
             false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is tried beside a usable default route. That route matches any address by its
        // prefix, and must not turn a "not reached" into a "reached".
        const std::array routes{usable(0, 0), c.route};
        EXPECT_EQ(reaches(routes, box_address), c.reaches);
    }
}

// Builds netlink datagrams as the kernel writes them.
class Datagram {
  public:
    // One RTM_NEWROUTE message whose only attribute is the destination. It is four bytes long
    // whatever the family, which is enough for the IPv6 case, as the reader is expected to pass
    // over that route.
    Datagram& route(std::uint8_t family, std::uint32_t destination, std::uint8_t prefix_length,
                    unsigned flags = 0) {
        rtmsg header{};
        header.rtm_family = family;
        header.rtm_dst_len = prefix_length;
        header.rtm_type = RTN_UNICAST;
        header.rtm_flags = flags;
        std::vector<std::byte> payload = bytes_of(header);
        // `rta_len` counts the attribute's own header: 4 bytes and the 4 of the address make 8.
        const rtattr attribute{.rta_len = RTA_LENGTH(4), .rta_type = RTA_DST};
        append(payload, bytes_of(attribute));
        // Netlink carries the address in network byte order, while `Route` and `address` use host
        // order.
        append(payload, bytes_of(htonl(destination)));
        return message(RTM_NEWROUTE, payload);
    }

    Datagram& done() { return message(NLMSG_DONE, bytes_of(0)); }

    // Takes a positive errno value and stores it negated, as netlink does: EPERM goes in as
    // -EPERM.
    Datagram& error(int code) {
        nlmsgerr error{};
        error.error = -code;
        return message(NLMSG_ERROR, bytes_of(error));
    }

    // The last message loses its last `count` bytes.
    Datagram& cut(std::size_t count) {
        // Only the bytes go. `nlmsg_len` keeps the full size, so the header now promises more than
        // the datagram holds.
        bytes_.resize(bytes_.size() - count);
        return *this;
    }

    // A view of this object's own storage, so it ends with the object. A temporary lives until the
    // end of the full expression, long enough for a call that takes the view as its argument.
    std::span<const std::byte> bytes() const { return bytes_; }

  private:
    template <class T>
    static std::vector<std::byte> bytes_of(const T& value) {
        std::vector<std::byte> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    }
    static void append(std::vector<std::byte>& to, const std::vector<std::byte>& more) {
        to.insert(to.end(), more.begin(), more.end());
    }

    // `nlmsg_len` counts the 16-byte header and the payload but not the padding after it: the int
    // of `done` gives 20. The resize fills up to the next multiple of 4, where a following message
    // has to start.
    Datagram& message(std::uint16_t type, const std::vector<std::byte>& payload) {
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(payload.size());
        header.nlmsg_type = type;
        append(bytes_, bytes_of(header));
        append(bytes_, payload);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
        return *this;
    }

    std::vector<std::byte> bytes_;
};

TEST(LinkWatchRouteDump, ReadsIpv4RoutesUntilTheEnd) {
    std::vector<Route> routes;
    const auto first = Datagram()
                           .route(AF_INET, address(192, 168, 100, 0), 24)
                           .route(AF_INET6, 0, 64)
                           .route(AF_INET, address(10, 0, 0, 0), 8, RTNH_F_LINKDOWN);
    // False means that no end marker was seen and more datagrams are to come. The second call
    // appends to the same list. Of the four routes the IPv6 one is left out, and the one with
    // RTNH_F_LINKDOWN is kept but not usable.
    EXPECT_EQ(read_route_dump(first.bytes(), routes), false);
    EXPECT_EQ(read_route_dump(Datagram().route(AF_INET, 0, 0).done().bytes(), routes), true);

    EXPECT_EQ(routes,
              (std::vector<Route>{
                  usable(address(192, 168, 100, 0), 24),
                  {.destination = address(10, 0, 0, 0), .prefix_length = 8, .unicast = true},
                  usable(0, 0),
              }));
}

TEST(LinkWatchRouteDump, RefusesErrorsAndMalformedMessages) {
    struct Case {
        std::string_view name;
        Datagram datagram;
        std::string error;
    };
    // A route message is 36 bytes: 16 of header, 12 of `rtmsg` and 8 of attribute. Cut by 4, it
    // still claims 36 with 32 there. The end message has 20; cut by 8, its 12 bytes do not even
    // hold the header.
    const std::array cases{
        Case{"the kernel's error", Datagram().error(EPERM), "Operation not permitted"},
        Case{"a message longer than the datagram",
             Datagram().route(AF_INET, box_address, 32).cut(4), "a malformed routing message"},
        Case{"a message shorter than its header", Datagram().done().cut(8),
             "a malformed routing message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Route> routes;
        const auto read = read_route_dump(c.datagram.bytes(), routes);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

// The kernel's own announcements, in a network namespace of the test's own (CTest runs
// these through tests/support/private-netns; anywhere else they skip): a veth pair stands
// for the USB link, its far end for the box.
class LinkWatchKernel : public testing::Test {
  protected:
    // The skip keeps the test body from running, but `TearDown` is still called, so it has to ask
    // about the namespace again.
    void SetUp() override {
        if (!test::in_private_network_namespace()) {
            GTEST_SKIP() << "changes network links: runs only in a private network namespace";
        }
    }

    // The watcher has to be stopped and joined before the link goes, or it would report that
    // removal too. `watch` listens to `stop_`, not to the jthread's own token, so a join without
    // this request would not end. Deleting the link may fail, as a test may have removed it
    // already.
    void TearDown() override {
        stop_.request_stop();
        if (watcher_.joinable()) watcher_.join();
        if (test::in_private_network_namespace()) (void)ip({"link", "del", "usb0"});
    }

    static bool ip(std::vector<std::string_view> args) {
        const auto done = process::SystemProcessRunner().run("ip", args);
        return done && done->succeeded();
    }

    static void plug_in() {
        ASSERT_TRUE(ip({"link", "add", "usb0", "type", "veth", "peer", "name", "box0"}));
        ASSERT_TRUE(ip({"address", "add", "192.168.100.2/24", "dev", "usb0"}));
        ASSERT_TRUE(ip({"link", "set", "box0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "usb0", "up"}));
    }

    void start_watching() {
        watcher_ = std::jthread([this] {
            const auto watched = watch(stop_.get_token(), [this](bool reachable) {
                {
                    const std::scoped_lock lock(mutex_);
                    changes_.push_back(reachable);
                }
                changed_.notify_all();
            });
            // Reached when `watch` returns, normally after the stop request in `TearDown`; an
            // error that ends it earlier fails the test.
            EXPECT_TRUE(watched.has_value()) << watched.error();
        });
    }

    // The next reading the watcher reported; nothing when none came in time.
    std::optional<bool> next_change() {
        std::unique_lock lock(mutex_);
        // The condition is looked at before waiting, so a reading that came before this call is
        // not missed. After 10 seconds the empty optional equals neither true nor false, and the
        // caller's check fails.
        if (!changed_.wait_for(lock, 10s, [this] { return !changes_.empty(); })) return {};
        const bool reachable = changes_.front();
        changes_.pop_front();
        return reachable;
    }

  private:
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<bool> changes_;
    // Declared last and so destroyed first: its thread uses the members above.
    std::jthread watcher_;
};

TEST_F(LinkWatchKernel, DumpsTheRouteOfANewLink) {
    plug_in();
    const auto routes = dump_routes();
    ASSERT_TRUE(routes.has_value()) << routes.error();
    EXPECT_TRUE(reaches(*routes, box_address));
    ASSERT_TRUE(ip({"link", "del", "usb0"}));
    EXPECT_FALSE(reaches(*dump_routes(), box_address));
}

TEST_F(LinkWatchKernel, ReportsTheLinkGoingAndComingBack) {
    start_watching();
    // `watch` reports once at the start, without any change. Taking that reading first also shows
    // that the watcher was running before the link appears.
    EXPECT_EQ(next_change(), false) << "the first reading";
    plug_in();
    EXPECT_EQ(next_change(), true) << "plugged in";

    // Only the far end goes down: `usb0` keeps its address, so this is a loss of carrier and not
    // of the link.
    ASSERT_TRUE(ip({"link", "set", "box0", "down"}));
    EXPECT_EQ(next_change(), false) << "the far end went down: no carrier";
    ASSERT_TRUE(ip({"link", "set", "box0", "up"}));
    EXPECT_EQ(next_change(), true) << "carrier back";

    ASSERT_TRUE(ip({"link", "del", "usb0"}));
    EXPECT_EQ(next_change(), false) << "unplugged";
    // A new interface under the old name, so the watch must not hold on to the first one.
    plug_in();
    EXPECT_EQ(next_change(), true) << "plugged in again";
}

}  // namespace
}  // namespace veydra::link_watch
