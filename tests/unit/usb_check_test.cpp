/*
 * Tests the search for the box's network in routing table text, first on fixed strings and then
 * through check_linux(), which starts `ip` as a child process. The fixed rows and the exit status
 * test compare against the same two expected results, so both ways in must agree on every member.
 * The fixture tests steer the child through environment variables, which have to be in place
 * before check_linux() runs. The last test uses the real `ip` and is skipped unless its
 * environment variable is set.
 */
#include "usb_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::usb_check {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const UsbCheckResult found{.platform = "linux",
                           .interface_found = true,
                           .interface_name = "usb0",
                           .ip_address = "192.168.100.x",
                           .error = std::nullopt};
const UsbCheckResult not_found{.platform = "linux",
                               .interface_found = false,
                               .interface_name = std::nullopt,
                               .ip_address = std::nullopt,
                               .error = "No route to 192.168.100.0/24 found."};

constexpr std::string_view usb0_table =
    "default via 10.0.2.2 dev eth0 proto dhcp src 10.0.2.15 metric 100\n"
    "10.0.2.0/24 dev eth0 proto kernel scope link src 10.0.2.15 metric 100\n"
    "192.168.100.0/24 dev usb0 proto kernel scope link src 192.168.100.2\n";

struct TableCase {
    std::string_view name;
    std::string_view routes;
    // Selects the whole expected result, `found` or `not_found`, not just its interface_found
    // member.
    bool found;
};

constexpr std::array<TableCase, 12> table_cases{{
    {.name = "link route on usb0", .routes = usb0_table, .found = true},
    {.name = "link route on another interface name",
     .routes = "default via 192.168.1.1 dev wlan0\n"
               "192.168.100.0/24 dev enx0a1b2c3d4e5f proto kernel scope link src 192.168.100.2\n",
     .found = true},
    {.name = "host route to the box only",
     .routes = "default via 192.168.1.1 dev wlan0\n192.168.100.1 dev usb0 scope link\n",
     .found = true},
    {.name = "192.168.100.10 contains the box's address",
     .routes = "192.168.100.10 via 192.168.1.1 dev wlan0\n",
     .found = true},
    {.name = "192.168.100.123 contains the box's address",
     .routes = "192.168.100.123 dev wlan0 scope link\n",
     .found = true},
    {.name = "other addresses of the network do not count",
     .routes = "192.168.100.2 dev eth1 scope link\n192.168.100.0/25 dev eth1 scope link\n",
     .found = false},
    {.name = "no 192.168.100 entry",
     .routes = "default via 192.168.1.1 dev wlan0\n192.168.1.0/24 dev wlan0 scope link\n",
     .found = false},
    {.name = "empty output", .routes = "", .found = false},
    {.name = "CRLF line ends",
     .routes = "default via 192.168.1.1 dev wlan0\r\n192.168.100.0/24 dev usb0\r\n",
     .found = true},
    {.name = "no line end after the last line",
     .routes = "default via 192.168.1.1 dev wlan0\n192.168.100.1 dev usb0",
     .found = true},
    {.name = "invalid UTF-8 around the route",
     .routes = "\xff\xfe dev \xc3\n\xf0\x9f"
               "192.168.100.0/24 dev usb0\xe2\x82\n",
     .found = true},
    {.name = "invalid UTF-8 inside the address",
     .routes = "192.168.100.\xe2"
               "1 dev usb0\n",
     .found = false},
}};

TEST(UsbCheck, FindsTheBoxNetworkInTheRoutingTable) {
    for (const TableCase& c : table_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_routing_table(c.routes), c.found ? found : not_found);
    }
}

TEST(UsbCheck, JsonHasTheMembersInOrderWithNullForAbsentTexts) {
    // Comparing the dumped text makes the member order part of the test, which a comparison of
    // parsed objects might not notice.
    EXPECT_EQ(to_json(found).dump(),
              R"({"platform":"linux","interface_found":true,"interface_name":"usb0",)"
              R"("ip_address":"192.168.100.x","error":null})");
    EXPECT_EQ(to_json(not_found).dump(),
              R"({"platform":"linux","interface_found":false,"interface_name":null,)"
              R"("ip_address":null,"error":"No route to 192.168.100.0/24 found."})");
}

// `ip` on the search path is tests/support/fake-ip, reading its routes from a file here.
class UsbCheckLinux : public testing::Test {
  protected:
    // The link sits in bin and not in dir() itself, so a test can put dir() on PATH to get a
    // search path without any `ip`.
    UsbCheckLinux() {
        fs::create_directory(dir() / "bin");
        fs::create_symlink(VEYDRA_FAKE_IP, dir() / "bin" / "ip");
    }

    const fs::path& dir() const { return dir_.path(); }
    fs::path routes_file() const { return dir() / "routes"; }
    // The fake comes first so that it wins over an installed `ip`; the old entries stay behind it
    // for whatever else the child looks up. PATH must be set, and it is read here before ScopedEnv
    // replaces it.
    std::string path_with_fake_ip() const {
        return (dir() / "bin").native() + ":" + std::getenv("PATH");
    }

  private:
    TempDir dir_;
};

TEST_F(UsbCheckLinux, SearchesTheOutputOfIpRouteShowWhateverItsExitStatus) {
    struct Case {
        std::string_view name;
        std::string_view routes;
        std::optional<std::string_view> status;
        bool found;
    };
    constexpr std::array<Case, 3> cases{{
        {.name = "route present", .routes = usb0_table, .status = std::nullopt, .found = true},
        {.name = "route present, tool fails", .routes = usb0_table, .status = "1", .found = true},
        {.name = "no output, tool fails", .routes = "", .status = "1", .found = false},
    }};
    const ScopedEnv path("PATH", path_with_fake_ip());
    const ScopedEnv routes("FAKE_IP_ROUTES", routes_file().native());
    const process::SystemProcessRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the child reads it. Opening it truncates, so a row never sees the routes of the
        // row before.
        std::ofstream(routes_file()) << c.routes;
        const ScopedEnv status("FAKE_IP_STATUS",
                               c.status ? std::optional<std::string>(*c.status) : std::nullopt);
        const auto result = check_linux(runner);
        // Ends the test on an error, because the next line dereferences the result.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.found ? found : not_found);
    }
}

TEST_F(UsbCheckLinux, FailsWhenIpCannotBeStarted) {
    // dir() holds only the bin directory, so the lookup of `ip` fails with ENOENT, whose text ends
    // the expected message.
    const ScopedEnv path("PATH", dir().native());
    const auto result = check_linux(process::SystemProcessRunner());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to run ip route: No such file or directory");
}

}  // namespace
}  // namespace veydra::usb_check

namespace veydra::usb_check {
namespace {

// With the real `ip`, on the host side of the namespace pair that scripts/with-box makes: the
// box's network is routed there, and in a namespace without that pair it is not.
TEST(UsbCheckWithRealIp, FindsTheLinkToTheSimulatedBox) {
    if (std::getenv("VEYDRA_BOX_NS") == nullptr) {
        GTEST_SKIP() << "runs on the host side of scripts/with-box";
    }
    const auto result = check_linux(process::SystemProcessRunner());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->interface_found);
    // An absent name compares unequal to the text, so it fails here as well.
    EXPECT_EQ(result->interface_name, "usb0");
}

}  // namespace
}  // namespace veydra::usb_check
