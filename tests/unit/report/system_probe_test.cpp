// What the report reads of the system: the OS's name, and the way to the box from `ip` and
// the interface's state in sysfs.
#include "report/system_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace veydra::report {
namespace {

namespace fs = std::filesystem;

// PRETTY_NAME wins even when NAME comes first. Without it the name and version are joined by a
// space, a missing version is left out, and an empty file gives "unknown". Quotes of either kind
// are removed and escapes inside them resolved.
TEST(ReportOsName, ReadsThePrettyNameElseTheNameAndVersion) {
    struct Case {
        std::string_view name;
        std::string_view os_release;
        std::string_view said;
    };
    constexpr std::array cases{
        Case{"pretty name, quoted",
             "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
             "Debian GNU/Linux 12 (bookworm)"},
        Case{"single quotes and an escape", "PRETTY_NAME='It\\'s Linux'\n", "It's Linux"},
        Case{"unquoted", "PRETTY_NAME=Arch\n", "Arch"},
        Case{"name and version", "# comment\nNAME=Fedora\nVERSION=\"40 (Workstation)\"\n",
             "Fedora 40 (Workstation)"},
        Case{"name alone", "NAME=Alpine", "Alpine"},
        Case{"nothing", "", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os_name(c.os_release), c.said);
    }
}

TEST(ReportRoute, ReadsTheInterfaceTheGatewayAndTheSourceFromIp) {
    struct Case {
        std::string_view name;
        std::string_view output;
        std::optional<Route> route;
        // Stays empty for cases that have a route, where it is not compared.
        std::string_view error = {};
    };
    // Empty output and text that is not JSON both count as no route. An entry of type unreachable
    // has its own message, because the kernel did answer, with a route that cannot carry traffic.
    const std::array cases{
        Case{
            "the box's own link",
            R"([{"dst":"192.168.100.1","dev":"usb0","prefsrc":"192.168.100.2","flags":[],"uid":0,"cache":[]}])",
            Route{.interface = "usb0", .gateway = std::nullopt, .source = "192.168.100.2"}},
        Case{"through a gateway",
             R"([{"dst":"192.168.100.1","gateway":"10.0.2.2","dev":"eth0","prefsrc":"10.0.2.15"}])",
             Route{.interface = "eth0", .gateway = "10.0.2.2", .source = "10.0.2.15"}},
        Case{"no route: ip prints nothing on its output", "", std::nullopt,
             "none: the kernel has no route to the box's network"},
        Case{"an unusable route", R"([{"type":"unreachable","dst":"192.168.100.1"}])", std::nullopt,
             "none usable: the kernel's route is of type unreachable"},
        Case{"not JSON", "RTNETLINK answers: Network is unreachable", std::nullopt,
             "none: the kernel has no route to the box's network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto route = read_route(c.output);
        // Both sides must agree before either is dereferenced. The message asks for error() only
        // when there is no route, since an expected that holds a value has no error to give.
        ASSERT_EQ(route.has_value(), c.route.has_value()) << (route ? "" : route.error());
        if (route) {
            // Carrier and operstate are not compared: `ip` does not report them here, and
            // route_from_system adds them from the interface's files.
            EXPECT_EQ(route->interface, c.route->interface);
            EXPECT_EQ(route->gateway, c.route->gateway);
            EXPECT_EQ(route->source, c.route->source);
        } else {
            EXPECT_EQ(route.error(), c.error);
        }
    }
}

// `ip` as the probe runs it, scripted: the arguments it was given, and its output.
class ScriptedIp final : public process::ProcessRunner {
  public:
    explicit ScriptedIp(std::string output) : output_(std::move(output)) {}

    // Runs no process. It joins the program and its arguments with spaces into one entry per call,
    // then reports success with the scripted output.
    std::expected<process::ProcessResult, std::string> run(
        std::string_view program, std::span<const std::string_view> args) const override {
        calls_.emplace_back(program);
        for (const auto arg : args) calls_.back() += " " + std::string(arg);
        return process::ProcessResult{.exit_code = 0, .output = output_};
    }

    // Mutable because run() is const in the interface and still has to record the call.
    mutable std::vector<std::string> calls_;

  private:
    std::string output_;
};

TEST(ReportRoute, AddsTheCarrierAndStateOfTheRoutesInterface) {
    struct Case {
        std::string_view name;
        std::string_view device;
        std::optional<std::string_view> carrier;  // none: the file is missing
        std::string_view operstate;
        std::string_view carrier_said;
    };
    constexpr std::array cases{
        Case{"link up", "usb0", "1\n", "up\n", "up"},
        Case{"cable out", "usb0", "0\n", "down\n", "down"},
        Case{"interface down: the carrier cannot be read", "enx0a1b2c", std::nullopt, "down\n",
             "unknown (not readable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the system's directory of interfaces, with one subdirectory per
        // device. Each case has a fresh one, so no file is left over from the case before.
        const test::TempDir net;
        fs::create_directory(net.path() / c.device);
        // A missing carrier file stands for one that cannot be read. Either way the route must
        // still be returned, with the carrier given as unknown.
        if (c.carrier) std::ofstream(net.path() / c.device / "carrier") << *c.carrier;
        std::ofstream(net.path() / c.device / "operstate") << c.operstate;
        // The device name is spliced into the JSON, because the probe takes from this output the
        // name of the directory to read.
        const ScriptedIp ip(R"([{"dst":"192.168.100.1","dev":")" + std::string(c.device) +
                            R"(","prefsrc":"192.168.100.2"}])");

        const auto route = route_from_system(ip, net.path());

        ASSERT_TRUE(route.has_value()) << route.error();
        EXPECT_EQ(route->interface, c.device);
        EXPECT_EQ(route->carrier, c.carrier_said);
        // The file ends in a line feed that the probe must remove: "up\n" is expected as "up".
        EXPECT_EQ(route->operstate, c.operstate.substr(0, c.operstate.size() - 1));
        // Comparing the whole list also proves that `ip` was run exactly once.
        EXPECT_EQ(ip.calls_, std::vector<std::string>{"ip -j route get 192.168.100.1"});
    }
}

TEST(ReportRoute, ReadsNothingOutsideTheInterfacesDirectory) {
    const test::TempDir net;
    // Joined to the directory as a path, this name would climb two levels out of it. The probe
    // must refuse the name for reading files but still return the route.
    const ScriptedIp ip(R"([{"dst":"192.168.100.1","dev":"../../etc"}])");
    const auto route = route_from_system(ip, net.path());
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->carrier, "unknown (unexpected interface name)");
}

}  // namespace
}  // namespace veydra::report
