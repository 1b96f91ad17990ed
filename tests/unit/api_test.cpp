/*
 * Checks the API client against a real HTTP server on loopback, so that requests, timeouts,
 * decoding and log lines are the real ones. A test registers handlers on the server, starts it,
 * builds a client on the server's base URL, and compares the reply or the failure's code and text.
 * A log capture, made before the requests it watches, collects what the client logs, and
 * leveled_lines turns that into plain texts. Two tests need no server, because they call the
 * timeout table and the JSON reader directly.
 */
#include "api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"
#include "reply_json.hpp"
#include "support/failure_printer.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/netns.hpp"
#include "support/scoped_env.hpp"

namespace veydra::api {
namespace {

using namespace std::chrono_literals;
using http::Method;
using nlohmann::json;
using test::in_private_network_namespace;
using test::LoopbackServer;
using test::ScopedEnv;

// Each test makes its client after its server, so that the client, and the connections its
// pool keeps open, go first.
http::Client new_client() {
    return *http::Client::create();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // expanded again. Replacing "a" with "aa" in "ab" gives "aab", resumes at index 2, finds
    // nothing and stops. `from` must not be empty, since an empty text is found at each position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Sends Content-Length 100, writes a few bytes and closes the connection.
void cut_short(const httplib::Request&, httplib::Response& res) {
    // The provider hands over 4 of the 100 announced bytes. Returning false then makes the library
    // give up the response and close, so the client sees a body shorter than its Content-Length.
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"ok", 4);
        return false;
    });
}

// The box's answers for the failure table, one behaviour per path.
void serve_box(LoopbackServer& box) {
    auto& http = box.http();
    // Pause and resume both answer 500, but only pause sends JSON. The failure table uses the pair
    // to tell a refusal (box_refused) from a reply that cannot be read (box_reply_invalid).
    http.Post("/api/pause", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"error\":\"busy\"}", "application/json");
    });
    http.Post("/api/resume", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("<html><body>Internal error</body></html>", "text/html");
    });
    http.Post("/api/reboot",
              [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    http.Post("/api/tor/new-identity", cut_short);
    // Byte E9 is é in windows-1252 and is not valid UTF-8 on its own. The table's "café" comes out
    // only if the client decodes by the charset in the header before it parses.
    http.Post("/api/setup", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ssid\":\"caf\xE9\"}", "application/json; charset=windows-1252");
    });
    // The 404 is deliberate. Reads are expected to look at the body alone, and the string list
    // test relies on this route too.
    http.Get("/api/logs", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("[\"only line\"]", "application/json");
    });
    http.Get("/api/update/check", cut_short);
    http.Get("/api/update/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>not JSON</html>", "text/html");
    });
    http.Get("/api/wifi/scan", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"networks\":[]}", "application/json");
    });
}

TEST(ApiRequestTimeout, DependsOnTheOperationAndTheWholePath) {
    struct Case {
        Method method;
        std::string_view path;
        std::chrono::seconds limit;
    };
    // Only the exact path earns the long limit: "/api/wifi/scan" gets 30 s for a get, while the
    // same path with a final slash falls back to the 5 s of other reads. The operation counts as
    // well, since a post to the scan path gets the 15 s of other posts.
    constexpr std::array cases{
        Case{Method::get, "/api/wifi/scan", 30s},  Case{Method::get, "/api/wifi/scan/", 5s},
        Case{Method::get, "/api/wifi", 5s},        Case{Method::get, "/api/logs", 5s},
        Case{Method::post, "/api/wifi", 30s},      Case{Method::post, "/api/wifi/", 15s},
        Case{Method::post, "/api/wifi/scan", 15s}, Case{Method::post, "/api/reboot", 15s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_timeout(c.method, c.path), c.limit) << c.path;
    }
}

// The client's lines, each after its level: "info POST /api/wifi -> 200".
std::vector<std::string> leveled_lines(const test::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
        // Lines with another target are dropped, so the exact comparisons in the tests see the
        // client's own lines and nothing else.
        if (line.target != log::api_target) continue;
        // The view type spdlog returns depends on how it was built, so a std::string_view is made
        // from its data and size for the formatting below.
        const auto level = spdlog::level::to_string_view(line.level);
        lines.push_back(
            fmt::format("{} {}", std::string_view(level.data(), level.size()), line.message));
    }
    return lines;
}

// Every outcome of get and post, against a real server. In the texts, {live} and {dead}
// stand for the base URLs of the server and of a port nothing listens on.
TEST(ApiClient, ReportsEachOutcomeWithItsOwnCodeAndText) {
    struct Case {
        std::string_view name;
        Method method;
        bool dead_box;
        std::string_view path;
        std::string_view code;    // the failure's code; empty for a success
        std::string_view text;    // the reply as compact JSON, or the start of the failure's text
        std::string_view ending;  // the end of the failure's text
        std::string_view logged;  // the info line, empty when none
        std::string_view reply_logged = {};  // the debug line with the reply's text
    };
    // In these rows a post logs only after the whole body was read: a refused connection and a cut
    // body leave no line, while a 500 or a 204 leaves both the info and the debug line. The get
    // rows log nothing, whatever the outcome.
    constexpr std::array cases{
        Case{"post refused", Method::post, true, "/api/pause", "box_unreachable",
             "POST /api/pause connection error: error sending request for url "
             "({dead}/api/pause): ",
             "", ""},
        Case{"post body cut short", Method::post, false, "/api/tor/new-identity",
             "box_reply_invalid", "POST /api/tor/new-identity read body error: ", "", ""},
        Case{"post failure status with JSON", Method::post, false, "/api/pause", "box_refused",
             "POST /api/pause HTTP 500: {\"error\":\"busy\"}", "", "POST /api/pause -> 500",
             "POST /api/pause reply: {\"error\":\"busy\"}"},
        Case{"post failure status with HTML", Method::post, false, "/api/resume",
             "box_reply_invalid", "POST /api/resume parse error: ",
             " | body: <html><body>Internal error</body></html>", "POST /api/resume -> 500",
             "POST /api/resume reply: <html><body>Internal error</body></html>"},
        Case{"post 204 without body", Method::post, false, "/api/reboot", "box_reply_invalid",
             "POST /api/reboot parse error: ", " | body: ", "POST /api/reboot -> 204",
             "POST /api/reboot reply: "},
        Case{"post decoded by charset", Method::post, false, "/api/setup", "",
             "{\"ssid\":\"café\"}", "", "POST /api/setup -> 200",
             "POST /api/setup reply: {\"ssid\":\"café\"}"},
        Case{"get refused", Method::get, true, "/api/logs", "box_unreachable",
             "error sending request for url ({dead}/api/logs): ", "", ""},
        Case{"get body cut short", Method::get, false, "/api/update/check", "box_reply_invalid",
             "error sending request for url ({live}/api/update/check): ", "", ""},
        Case{"get body not JSON", Method::get, false, "/api/update/status", "box_reply_invalid",
             "error decoding response body", "", ""},
        Case{"get ignores the status", Method::get, false, "/api/logs", "", "[\"only line\"]", "",
             ""},
        Case{"get success", Method::get, false, "/api/wifi/scan", "", "{\"networks\":[]}", "", ""},
    };
    LoopbackServer box;
    serve_box(box);
    box.start();
    const test::RefusingPort refusing;
    const std::string dead = refusing.base_url();
    // Fills in the base URLs, which are known only at run time because the ports are.
    // "({dead}/api/pause): " becomes the refusing port's base URL followed by "/api/pause", inside
    // the same brackets.
    const auto expand = [&](std::string_view text) {
        return replace_all(replace_all(std::string(text), "{live}", box.base_url()), "{dead}",
                           dead);
    };

    // One client serves all rows, so a row that ends in a refused or broken connection must leave
    // it fit for the next row.
    const http::Client client = new_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps earlier rows' lines out of the comparison. It needs the
        // debug level, or the reply line would be missing.
        const test::LogCapture capture("debug");
        const ApiClient api{c.dead_box ? dead : box.base_url(), client};
        const auto reply = c.method == Method::get ? api.get(c.path) : api.post(c.path, {});
        if (c.code.empty()) {
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->dump(), c.text);
        } else {
            ASSERT_FALSE(reply.has_value()) << reply->dump();
            EXPECT_EQ(reply.error().code.name(), c.code);
            // Only the start and the end are compared, because the middle may hold the transport's
            // or the parser's own wording. Rows with an empty ending pass the second check with
            // whatever text they have.
            EXPECT_TRUE(reply.error().text.starts_with(expand(c.text))) << reply.error();
            EXPECT_TRUE(reply.error().text.ends_with(c.ending)) << reply.error();
        }
        const auto lines = leveled_lines(capture);
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The whole list is compared, so this fixes the order, info before debug, and also
            // that nothing else is logged.
            EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("info {}", c.logged),
                                                       fmt::format("debug {}", c.reply_logged)}));
        }
    }
}

// What the page words a refusal with: the status, and the box's own code and message when
// its reply names them as texts; nothing it cannot show as text.
TEST(ApiClient, ARefusalCarriesTheStatusAndWhatTheBoxSaidOfIt) {
    struct Case {
        std::string_view reply;
        std::string_view details;
    };
    // Members that are not texts, such as 42 and null, are left out instead of being converted. An
    // array or a bare string has no members to look up, yet it is still a refusal that carries the
    // status.
    constexpr std::array cases{
        Case{
            R"({"error":"wifi_timeout","message":"no answer from \"Café\""})",
            R"({"status":400,"box_error":"wifi_timeout","box_message":"no answer from \"Café\""})"},
        Case{R"({"message":"try later"})", R"({"status":400,"box_message":"try later"})"},
        Case{R"({"error":42,"message":null})", R"({"status":400})"},
        Case{R"(["wifi_timeout"])", R"({"status":400})"},
        Case{R"("wifi_timeout")", R"({"status":400})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Each row gets a server of its own, because the handler refers to the row's data. Both
        // end with the loop's pass.
        LoopbackServer box;
        box.http().Post("/api/wifi", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content(std::string(c.reply), "application/json");
        });
        box.start();
        const ApiClient api{box.base_url(), new_client()};
        const auto reply = api.post("/api/wifi", {{"password", "p"}, {"ssid", "s"}});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().code.name(), "box_refused");
        // The dumps are compared as text, so the order of the members counts as well: the status
        // comes ahead of what the box said.
        EXPECT_EQ(reply.error().details.dump(), c.details);
        EXPECT_EQ(reply.error().text, fmt::format("POST /api/wifi HTTP 400: {}", c.reply));
    }
}

TEST(ApiClient, ReadsAListOfTextsOrFailsToDecodeIt) {
    LoopbackServer box;
    serve_box(box);
    box.http().Get("/api/numbers", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[\"one\", 2]", "application/json");
    });
    box.start();
    const ApiClient api{box.base_url(), new_client()};

    // The route answers 404, so this also shows that the list reader ignores the status, as the
    // plain get does.
    EXPECT_EQ(api.get_string_list("/api/logs"), std::vector<std::string>{"only line"});
    // The first path gives an array whose second element is a number, the second an object instead
    // of an array. Both must fail as a whole, with no partial list returned.
    for (const auto path : {"/api/numbers", "/api/wifi/scan"}) {
        const auto reply = api.get_string_list(path);
        ASSERT_FALSE(reply.has_value()) << path;
        EXPECT_EQ(reply.error().code.name(), "box_reply_invalid");
        EXPECT_TRUE(reply.error().text.starts_with("error decoding response body: "))
            << reply.error();
    }
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
    // With 2 levels this gives "[[]]", which is also its own compact JSON, so a reply can be
    // compared with it directly.
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ApiClient, RefusesRepliesTooDeepOrTooLargeAndGoesOn) {
    LoopbackServer box;
    // The depth comes from the query, so one route serves the deepest accepted reply, the refused
    // ones and the final check.
    box.http().Get("/api/update/status", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nested(std::stoul(req.get_param_value("levels"))), "application/json");
    });
    box.http().Post("/api/pause", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(nested(50000), "application/json");
    });
    box.http().Get("/api/logs", [](const httplib::Request&, httplib::Response& res) {
        // One byte more than the limit. The body is only blanks, so the expected text about the
        // size shows that the size is judged before the content.
        res.set_content(std::string(http::max_body_bytes + 1, ' '), "application/json");
    });
    box.start();
    const ApiClient api{box.base_url(), new_client()};
    const test::LogCapture capture("info");

    const auto deepest_read = api.get("/api/update/status?levels=64");
    ASSERT_TRUE(deepest_read.has_value()) << deepest_read.error();
    EXPECT_EQ(deepest_read->dump(), nested(64));
    // 65 is the first depth refused. 50000 levels take just 100000 bytes, well below the size
    // limit of 1048576, so it is the depth check that must stop them.
    for (const auto levels : {65, 50000}) {
        SCOPED_TRACE(levels);
        const auto refused = api.get("/api/update/status?levels=" + std::to_string(levels));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text,
                  "error decoding response body: nested deeper than 64 levels");
    }
    const auto relayed = api.post("/api/pause", {});
    ASSERT_FALSE(relayed.has_value());
    EXPECT_TRUE(relayed.error().text.starts_with(
        "POST /api/pause parse error: nested deeper than 64 levels | body: [[["));
    const auto large = api.get("/api/logs");
    ASSERT_FALSE(large.has_value());
    EXPECT_TRUE(large.error().text.ends_with("): the reply is larger than 1048576 bytes"))
        << large.error();
    // The client still works for the next request.
    EXPECT_TRUE(api.get("/api/update/status?levels=1").has_value());
}

TEST(ReplyJson, RefusesTextAfterANulByteThatTheLibraryTookForTheEnd) {
    using namespace std::string_view_literals;
    EXPECT_EQ(read_reply_json(R"({"ok":true})"), json({{"ok", true}}));
    // The literal needs the sv suffix, because a plain C string would end at the NUL. The text has
    // 3 bytes and the error counts from 1, so the NUL is byte 3.
    EXPECT_EQ(read_reply_json("[]\0"sv),
              std::unexpected("parse error at byte 3: syntax error: a NUL byte is not JSON"));
    // The NUL stands between two values, alone, and inside an array. The blank after the last \0
    // keeps the 2 out of the octal escape.
    for (const auto text : {"{\"ok\":true}\0{\"ok\":false}"sv, "\0"sv, "[1,\0 2]"sv}) {
        const auto read = read_reply_json(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_TRUE(read.error().ends_with("a NUL byte is not JSON")) << read.error();
    }
}

TEST(ApiClient, PostsCompactJsonSortedByNameAndLogsTheStartOfTheReplyAtDebug) {
    LoopbackServer box;
    std::vector<httplib::Request> received;
    // 20000 letters with 10 bytes of JSON around them make 20010 bytes, the size the shortened log
    // line must report although it shows only 300 of them.
    const std::string long_reply = json{{"log", std::string(20000, 'x')}}.dump();
    box.http().Post("/api/wifi", [&](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on the server's side. The test reads the list only after both posts
        // have returned, when nothing adds to it any more.
        received.push_back(req);
        res.set_content(long_reply, "application/json");
    });
    box.start();
    const ApiClient api{box.base_url(), new_client()};
    const test::LogCapture capture("debug");

    ASSERT_TRUE(api.post("/api/wifi", {{"ssid", "Box net"}, {"password", "s3cret"}}));
    ASSERT_TRUE(api.post("/api/wifi", {{"ssid", "bad \xFF byte"}}));

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].body, "{\"password\":\"s3cret\",\"ssid\":\"Box net\"}");
    EXPECT_EQ(received[0].get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(received[0].has_header("Expect"));
    // Byte FF cannot occur in UTF-8. It must go out as the replacement character EF BF BD, rather
    // than make the post fail while the body is written.
    EXPECT_EQ(received[1].body, "{\"ssid\":\"bad \xEF\xBF\xBD byte\"}");
    const auto lines = leveled_lines(capture);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "info POST /api/wifi -> 200");
    EXPECT_EQ(lines[1], fmt::format("debug POST /api/wifi reply: {}… ({} bytes)",
                                    long_reply.substr(0, 300), long_reply.size()));
}

TEST(ApiClient, CutsALoggedReplyBetweenCharacters) {
    LoopbackServer box;
    // 299 bytes, then a two-byte character across the 300-byte mark.
    const std::string reply =
        "[\"" + std::string(297, 'a') + "\u00e9" + std::string(10, 'b') + "\"]";
    box.http().Post("/api/wifi", [&](const httplib::Request&, httplib::Response& res) {
        // Parsing and dumping gives the same text back, and would throw if the text built above
        // were not valid JSON.
        res.set_content(json::parse(reply).dump(), "application/json");
    });
    box.start();
    const ApiClient api{box.base_url(), new_client()};
    const test::LogCapture capture("debug");
    ASSERT_TRUE(api.post("/api/wifi", {}));
    const auto lines = capture.messages(log::api_target);
    ASSERT_EQ(lines.size(), 2u);
    // The é takes bytes 300 and 301, so a cut at 300 would split it. The line stops after 299
    // bytes instead, and reports the full size: 2 + 297 + 2 + 10 + 2 = 313.
    EXPECT_EQ(lines[1], "POST /api/wifi reply: [\"" + std::string(297, 'a') + "… (313 bytes)");
}

TEST(ApiClient, GivesUpWhenTheRequestLimitStrikes) {
    LoopbackServer box;
    box.http().Get("/api/logs", [&](const httplib::Request&, httplib::Response& res) {
        // Longer than the 5 s limit of this read, so the client has to give up before the answer
        // comes.
        box.stall(6s);
        res.set_content("[]", "application/json");
    });
    box.start();
    const ApiClient api{box.base_url(), new_client()};

    const auto started = std::chrono::steady_clock::now();
    const auto reply = api.get("/api/logs");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code.name(), "box_timeout");
    EXPECT_TRUE(reply.error().text.starts_with("error sending request for url (" + box.base_url() +
                                               "/api/logs): "))
        << reply.error();
    // The limit is 5 s. The lower bound leaves half a second for timer slack and shows that the
    // client did wait; the upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 8s);
}

TEST(ApiClient, GoesStraightToTheBoxWhateverProxyTheEnvironmentNames) {
    LoopbackServer box;
    serve_box(box);
    box.start();
    const test::RefusingPort refusing;
    const std::string dead_proxy = refusing.base_url();
    // The variables are set before the client exists and stay set through both requests, so
    // reading them at either moment would send a request to the refusing port and fail it. The
    // no_proxy names are unset so that no exception for loopback can hide that.
    const ScopedEnv proxies({{"http_proxy", dead_proxy},
                             {"HTTP_PROXY", dead_proxy},
                             {"https_proxy", dead_proxy},
                             {"HTTPS_PROXY", dead_proxy},
                             {"all_proxy", dead_proxy},
                             {"ALL_PROXY", dead_proxy},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}});
    const ApiClient api{box.base_url(), new_client()};

    EXPECT_TRUE(api.get("/api/wifi/scan").has_value());
    const auto posted = api.post("/api/setup", {});
    EXPECT_TRUE(posted.has_value()) << posted.error();
}

// A connection that never completes: run by CTest under tests/support/private-netns, where
// a firewall rule drops every packet to port 9 on loopback. Skipped anywhere else.
TEST(ApiClient, ConnectLimitStrikesAfterThreeSecondsWhateverTheRequestLimit) {
    if (!in_private_network_namespace()) {
        GTEST_SKIP() << "needs the private network namespace of tests/support/private-netns";
    }
    // This changes the firewall of the current network namespace, so it must stay behind the skip
    // above. Dropped packets leave the connection attempt waiting, where a closed port would
    // refuse it at once.
    ASSERT_EQ(std::system("iptables -w -A INPUT -i lo -p tcp --dport 9 -j DROP"), 0);
    const ApiClient api{"http://127.0.0.1:9", new_client()};

    const auto started = std::chrono::steady_clock::now();
    const auto reply = api.post("/api/wifi", {{"password", "p"}, {"ssid", "s"}});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(reply.has_value());
    // A connection that times out counts as unreachable, not as box_timeout, because no request
    // was ever sent.
    EXPECT_EQ(reply.error().code.name(), "box_unreachable");
    EXPECT_TRUE(reply.error().text.starts_with(
        "POST /api/wifi connection error: error sending request for url "
        "(http://127.0.0.1:9/api/wifi): "))
        << reply.error();
    EXPECT_GE(elapsed, 2500ms);
    // This post may take 30 s in all, so an end within 10 s can only come from the shorter limit
    // on connecting.
    EXPECT_LE(elapsed, 10s);
}

}  // namespace
}  // namespace veydra::api
