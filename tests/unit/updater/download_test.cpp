/*
 * Runs the updater's check and package download over loopback connections and looks at how both
 * treat redirects. A test first scripts the HTTPS server's answers, then has an Updater call
 * check() and hands the release it yields to fetch_verified(). The signature is made over the very
 * bytes served, so a failure comes from the redirects and not from the package. One test reads the
 * server's request log and the progress messages; the other compares failure texts and the plain
 * server's counter.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"
#include "update_server.hpp"
#include "updater/updater.hpp"

namespace veydra::updater {
namespace {

using test::description;

// The updater against the HTTPS update server on loopback, with a plain HTTP server beside it
// that counts what reaches it: a refused redirect must not reach it.
class UpdaterDownload : public testing::Test {
  protected:
    // The catch-all route is set before the server starts, so no GET can arrive uncounted.
    UpdaterDownload() {
        plain_.http().Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            ++plain_requests_;
            response.set_content("{}", "application/json");
        });
        plain_.start();
    }

    Updater make_updater(std::string_view endpoint_path = "/api/update.json") const {
        auto updater = Updater::create({.endpoint = server_.url(endpoint_path),
                                        .public_key = signer_.public_key_setting("trusted"),
                                        .current_version = "1.0.0",
                                        .target = target_for("Linux", "x86_64")},
                                       server_.client());
        EXPECT_TRUE(updater.has_value()) << updater.error();
        return *updater;
    }

    // Why a check and the download of what it offers failed; empty when both succeeded.
    static std::string check_and_download_failure(const Updater& updater) {
        // A check has three outcomes: an error, a success holding no release, and a success
        // holding one. The middle one gets a text of its own, so that an update not offered cannot
        // pass for a completed download.
        const auto release = updater.check();
        if (!release) return release.error();
        if (!*release) return "nothing offered";
        const auto fetched = updater.fetch_verified(**release, [](const bridge::Value&) {});
        return fetched ? "" : fetched.error();
    }

    // Offers `package`, signed with the trusted key, served at /veydra.AppImage; the release
    // description names `package_path` for it.
    void offer(std::string_view package, std::string_view package_path = "/veydra.AppImage") {
        // The signature covers the package's bytes and not its address, so `package_path` may name
        // a path that redirects while the bytes stay at /veydra.AppImage.
        server_.answer("/api/update.json",
                       {.body = description("1.1.0", server_.url(package_path),
                                            signer_.signature_of("trusted", package))});
        server_.answer("/veydra.AppImage",
                       {.body = std::string(package), .content_type = "application/octet-stream"});
    }

    test::ReleaseSigner signer_;
    test::UpdateServer server_;
    test::LoopbackServer plain_;
    // Atomic because the server's handler counts on another thread than the one the test reads it
    // from.
    std::atomic<int> plain_requests_{0};
};

TEST_F(UpdaterDownload, FollowsRedirectsOfTheDescriptionAndThePackage) {
    const std::string package(100'000, 'p');
    offer(package, "/download");
    server_.redirect("/latest.json", 2, server_.url("/api/update.json"));
    // Five redirects are the most that is followed; six fail in the test below. The description's
    // two do not count towards the package's five, or this download would fail at seven.
    server_.redirect("/download", 5, server_.url("/veydra.AppImage"));
    const Updater updater = make_updater("/latest.json");

    const auto release = updater.check();
    ASSERT_TRUE(release.has_value()) << release.error();
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->version, "1.1.0");
    std::vector<bridge::Value> progress;
    const auto fetched = updater.fetch_verified(
        **release, [&](const bridge::Value& message) { progress.push_back(message); });

    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(*fetched, package);
    // The final response's head and body only, not the redirects' own bodies.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["data"]["contentLength"], package.size());
    // Adding up the chunks keeps the test independent of how the body is split on its way.
    std::uint64_t received = 0;
    for (const auto& message : progress) {
        if (message["event"] == "Progress") received += message["data"]["chunkLength"].get<int>();
    }
    EXPECT_EQ(received, package.size());
    const auto requests = server_.requests();
    // Two redirects, the description, five redirects and the package make 9 requests. Index 2 is
    // therefore the description itself, and the last request the package itself; both must still
    // carry the Accept header of their kind after the redirects.
    ASSERT_EQ(requests.size(), 2u + 1 + 5 + 1);
    EXPECT_EQ(requests[2].path, "/api/update.json");
    EXPECT_EQ(requests[2].get_header_value("Accept"), "application/json");
    EXPECT_EQ(requests.back().path, "/veydra.AppImage");
    EXPECT_EQ(requests.back().get_header_value("Accept"), "application/octet-stream");
}

TEST_F(UpdaterDownload, RefusesARedirectToAnotherSchemeOrOneTooMany) {
    const std::string package = "new program";
    const std::string plain_url = plain_.base_url() + "/update";
    struct Case {
        std::string_view name;
        std::string_view redirected;  // the path that redirects
        int count;
        std::string target;
        std::string error;
    };
    // The description's failures come as they are, the package's behind a prefix. The package goes
    // to plain HTTP on its second redirect, so the scheme has to be checked at each step and not
    // just at the first.
    const std::array cases{
        Case{"description to plain HTTP", "/api/update.json", 1, plain_url,
             "the server redirected to a non-HTTPS address: " + plain_url},
        Case{"description redirected too often", "/api/update.json", 6,
             server_.url("/elsewhere.json"), "the server redirected more than 5 times"},
        Case{"package to plain HTTP", "/veydra.AppImage", 2, plain_url,
             "cannot download the update package: the server redirected to a non-HTTPS "
             "address: " +
                 plain_url},
        Case{"package redirected too often", "/veydra.AppImage", 6, server_.url("/elsewhere"),
             "cannot download the update package: the server redirected more than 5 times"},
    };
    const Updater updater = make_updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offered anew for each case, because the case before may have left a redirect on either
        // path: the package cases need the description served directly again.
        offer(package);
        server_.redirect(std::string(c.redirected), c.count, c.target);
        EXPECT_EQ(check_and_download_failure(updater), c.error);
    }
    // The failure text alone would not show this: a client could send the request first and refuse
    // afterwards.
    EXPECT_EQ(plain_requests_, 0);
}

}  // namespace
}  // namespace veydra::updater
