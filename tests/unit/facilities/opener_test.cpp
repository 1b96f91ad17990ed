// Opening links from the page: which are opened, and how refusals and failures answer.
#include "shell/opener.hpp"

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_call.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"

namespace veydra {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;
using test::call;
using test::iterate_until;
using test::make_registry;

// Replaces the launcher with one that records the URL and answers at once, so no test built on
// this fixture starts a real application.
class Opener : public testing::Test {
  protected:
    Opener() {
        opener::add_opener_operations(registry,
                                      [this](const std::string& url, opener::LaunchDone done) {
                                          // Recorded before the answer is chosen, so a launch that
                                          // fails still shows that the URL got this far.
                                          opened.push_back(url);
                                          if (launch_error) {
                                              done(std::unexpected(*launch_error));
                                          } else {
                                              // An empty expected means success, which the page
                                              // receives as null.
                                              done({});
                                          }
                                      });
    }

    std::vector<std::string> opened;
    // Unset means that launches succeed; a test sets it before the call to make them fail with
    // this text.
    std::optional<std::string> launch_error;
    bridge::Registry registry = make_registry();
};

struct UrlCase {
    std::string_view url;
    // The expected answer of the check, and also whether the operation may reach the launcher.
    bool openable;
};

// The page opens its two sites, whose hosts the contract names.
constexpr std::array url_cases{
    UrlCase{.url = "https://bridges.torproject.org/bridges/en?transport=obfs4", .openable = true},
    UrlCase{.url = "https://check.torproject.org/", .openable = true},
    UrlCase{.url = "https://check.torproject.org", .openable = true},
    UrlCase{.url = "HTTPS://CHECK.TORPROJECT.ORG/#top", .openable = true},
    UrlCase{.url = "http://check.torproject.org/", .openable = false},
    UrlCase{.url = "https://check.torproject.org:8443/", .openable = false},
    UrlCase{.url = "https://check.torproject.org:443/", .openable = false},
    UrlCase{.url = "https://someone@check.torproject.org/", .openable = false},
    UrlCase{.url = "https://check.torproject.org.example.org/", .openable = false},
    UrlCase{.url = "https://example.org/?next=https://check.torproject.org/", .openable = false},
    UrlCase{.url = "https://torproject.org/", .openable = false},
    UrlCase{.url = "https://bridges.example.org/options", .openable = false},
    UrlCase{.url = "mailto:support@example.org?subject=Veydra", .openable = false},
    UrlCase{.url = "tel:+33123456789", .openable = false},
    UrlCase{.url = "file:///etc/passwd", .openable = false},
    UrlCase{.url = "javascript:alert(1)", .openable = false},
    UrlCase{.url = "data:text/html,<b>hi</b>", .openable = false},
    UrlCase{.url = "//check.torproject.org/", .openable = false},
    UrlCase{.url = "relative/page.html", .openable = false},
    UrlCase{.url = "", .openable = false},
    // Whatever follows a NUL byte must not hide behind a harmless start.
    UrlCase{.url = "https://check.torproject.org/\0javascript:alert(1)"sv, .openable = false},
};

TEST_F(Opener, OpensOnlyThePagesOwnSitesAndLogsEveryRefusal) {
    for (const auto& [url, openable] : url_cases) {
        // The fixture lives through the whole loop, so the URLs of earlier cases have to go before
        // each check.
        opened.clear();
        // A new capture for each case, so that the count below covers this refusal alone.
        const test::LogCapture capture("info");
        // The check is tested by itself and then through the operation, so the two cannot drift
        // apart.
        EXPECT_EQ(opener::is_openable_url(url), openable) << url;
        if (openable) {
            EXPECT_EQ(call(registry, "opener.open_url", {{"url", url}}), "null") << url;
            // The URL must arrive unchanged: the upper-case address is accepted, yet it reaches
            // the launcher still in capitals.
            EXPECT_EQ(opened, std::vector<std::string>{std::string(url)});
        } else {
            // The refusal repeats the whole URL. For the case with a NUL byte, the view's length
            // carries the bytes after it into both the request and the expected text.
            EXPECT_EQ(call(registry, "opener.open_url", {{"url", url}}),
                      "error: Not allowed to open " + std::string(url) +
                          ": only the page's own https sites");
            EXPECT_TRUE(opened.empty()) << url;
            // Exactly one message: a silent refusal fails here, and so does one logged twice.
            EXPECT_EQ(capture.messages(log::app_target).size(), 1u) << url;
        }
    }
}

TEST_F(Opener, RefusesAMissingOrNonStringUrl) {
    // Covers an absent key, values of the wrong type, a URL under another key and arguments that
    // are not an object at all. All get the same text, so the shape must be checked before the
    // value is used.
    for (const json& args : {json::object(), json{{"url", nullptr}}, json{{"url", 5}},
                             json{{"url", json::array({"https://example.org"})}},
                             json{{"href", "https://example.org"}}, json::array()}) {
        EXPECT_EQ(call(registry, "opener.open_url", args),
                  "error: opener.open_url needs the url as a string")
            << args;
    }
    // One check after the loop is enough, because the list is never cleared in between.
    EXPECT_TRUE(opened.empty());
}

TEST_F(Opener, AnswersWithTheLaunchersError) {
    launch_error = "No application is registered as handling this file";
    EXPECT_EQ(call(registry, "opener.open_url", {{"url", "https://check.torproject.org/"}}),
              "error: No application is registered as handling this file");
    // The URL did reach the launcher, which sets this failure apart from a refusal.
    EXPECT_EQ(opened, std::vector<std::string>{"https://check.torproject.org/"});
}

// A scheme no application handles: the desktop's answer comes back as the error text, and
// nothing is opened.
TEST(OpenerDefaultLauncher, AnswersWithTheDesktopsErrorText) {
    // Empty until the callback runs, which tells "no answer yet" from an answer that is a failure.
    std::optional<std::expected<void, std::string>> result;
    opener::default_launcher()(
        "x-veydra-unhandled:nothing",
        [&](std::expected<void, std::string> launched) { result = std::move(launched); });
    ASSERT_TRUE(iterate_until([&] { return result.has_value(); }));
    // The dereferenced value is the launch result, false on failure. The assertion stops the test
    // on success, when there would be no error to read.
    ASSERT_FALSE(*result);
    // The wording belongs to the desktop and can vary, so only its presence is checked.
    EXPECT_FALSE(result->error().empty());
}

}  // namespace
}  // namespace veydra
