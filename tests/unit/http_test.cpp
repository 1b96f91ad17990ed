/*
 * Checks the HTTP client end to end by running real transfers against servers on the loopback
 * interface, so that status, headers, timing and connection behaviour are all seen from outside. A
 * test registers handlers on a LoopbackServer, starts it, sends through a client from make_client,
 * and compares the result or the error's stage and message with what the handler did. Handlers run
 * on the server's side while the test waits in send or stream, so values shared between the two go
 * through atomics, a promise or a mutex where both sides may touch them at once. The HTTPS tests
 * first write a throwaway certificate to disk, which serves both as the server's identity and as
 * the client's CA bundle.
 */
#include "http.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace veydra::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// Creates the client by moving the options in, and returns it by value so that a test can use it
// as a temporary or keep it. The streamed client.error() is evaluated only when the check fails,
// which is the one case where an error exists to read.
Client make_client(Client::Options options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error();
    return *client;
}

TEST(HttpStatus, GivesTheStandardReasonPhrase) {
    struct Case {
        int status;
        std::string_view text;
    };
    // 599 has no standard phrase, so its text is the bare number, with no trailing space. The
    // other entries are number, space and phrase.
    constexpr std::array cases{
        Case{200, "200 OK"},
        Case{204, "204 No Content"},
        Case{404, "404 Not Found"},
        Case{418, "418 I'm a teapot"},
        Case{500, "500 Internal Server Error"},
        Case{503, "503 Service Unavailable"},
        Case{599, "599"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.status), c.text);
    }
    // The phrase alone leaves the number out. For a code without one, such as 299, it is empty,
    // where status_text would still give the number.
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpSend, ReadsStatusContentTypeAndBodyAndSendsOnlyWhatTheRequestHolds) {
    LoopbackServer server;
    httplib::Request received;
    server.http().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        // The request is copied whole because the reference belongs to the handler's call. The
        // reply goes out only after the handler returns, so the copy is complete by the time send
        // has an answer.
        received = req;
        res.status = 201;
        res.set_content("{\"made\":true}", "application/json; charset=utf-8");
    });
    server.start();

    const auto response = make_client().send({
        .method = Method::post,
        .url = server.base_url() + "/echo",
        .headers = {{"X-Probe", "42"}},
        .body = Body{.content_type = "application/json", .bytes = "{\"a\":1}"},
    });

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    // The content type comes back with its charset parameter still attached, not cut down to the
    // media type.
    EXPECT_EQ(response->content_type, "application/json; charset=utf-8");
    EXPECT_EQ(response->body, "{\"made\":true}");
    EXPECT_EQ(received.body, "{\"a\":1}");
    EXPECT_EQ(received.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(received.get_header_value("X-Probe"), "42");
    // The request above never sets Expect, so finding it here would mean that the client had added
    // a header of its own.
    EXPECT_FALSE(received.has_header("Expect"));
}

// Where each kind of failure lands: before the response head, or while reading the body.
TEST(HttpSend, TellsAFailureBeforeTheResponseFromOneWhileReadingTheBody) {
    LoopbackServer server;
    // Nothing, not even the status line, leaves the server before the handler returns, so the
    // client's 300 ms run out while it still waits for the head.
    server.http().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        server.stall(5s);
        res.set_content("late", "text/plain");
    });
    server.http().Get("/stalls-mid-body", [&](const httplib::Request&, httplib::Response& res) {
        // The head announces 10 bytes but only 3 follow before the stall. The client therefore has
        // a head and part of a body when its time runs out, which moves the failure to the reading
        // stage.
        res.set_content_provider(10, "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
            sink.write("abc", 3);
            server.stall(5s);
            return false;
        });
    });
    server.http().Get("/cut-short", [](const httplib::Request&, httplib::Response& res) {
        // With 100 bytes announced and 3 sent, the close cannot be taken for a normal end of the
        // body.
        res.set_content_provider(100, "application/json",
                                 [](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write("[\"a", 3);
                                     return false;  // closes the connection
                                 });
    });
    server.start();
    const test::RefusingPort refusing;
    const std::string refused = refusing.base_url();

    struct Case {
        std::string name;
        std::string url;
        Stage stage;
    };
    const std::array cases{
        Case{"refused", refused + "/", Stage::before_response},
        Case{"time limit before the head", server.base_url() + "/silent", Stage::before_response},
        Case{"time limit while reading", server.base_url() + "/stalls-mid-body",
             Stage::reading_body},
        Case{"connection closed mid-body", server.base_url() + "/cut-short", Stage::reading_body},
    };
    const Client client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is far below the 5 s stalls, so in the two stalling cases it is the client
        // that gives up. The refused and the cut-short connection fail without needing it.
        const auto response = client.send({.url = c.url, .time_limit = 300ms});
        // An assertion rather than an expectation, because the lines below read error(), which
        // exists only if the request failed.
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().stage, c.stage);
        EXPECT_FALSE(response.error().message.empty());
    }
}

TEST(HttpSend, RefusesABodyLargerThanItsBound) {
    LoopbackServer server;
    // Sixteen pieces of 65536 bytes make exactly 1048576, the bound named in the expected message,
    // so an endless reply crosses it with the seventeenth.
    const std::string piece(64 * 1024, 'x');
    // Writes until the client goes away (or the server does).
    server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked reply carries no length, so the client can only notice the excess by counting
        // what it has read.
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            return sink.write(piece.data(), piece.size());
        });
    });
    server.http().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        // One byte over the bound, and stated in the head. The expected stage is still
        // reading_body, the same as for the reply that announces nothing.
        res.set_content_provider(max_body_bytes + 1, "application/json",
                                 [&](size_t, size_t length, httplib::DataSink& sink) {
                                     // The length passed in is what remains of the announced size.
                                     // Taking the smaller value keeps the last write, a single
                                     // byte after sixteen full pieces, from running past the end.
                                     return sink.write(piece.data(),
                                                       std::min(length, piece.size()));
                                 });
    });
    server.http().Get("/just-fits", [&](const httplib::Request&, httplib::Response& res) {
        // Exactly max_body_bytes long, to show that the bound itself is still allowed.
        res.set_content(std::string(max_body_bytes, 'y'), "application/json");
    });
    server.start();

    const Client client = make_client();
    for (const std::string path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        const auto response = client.send({.url = server.base_url() + path, .time_limit = 5s});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().stage, Stage::reading_body);
        EXPECT_EQ(response.error().message, "the reply is larger than 1048576 bytes");
    }
    const auto fits = client.send({.url = server.base_url() + "/just-fits", .time_limit = 5s});
    ASSERT_TRUE(fits.has_value()) << fits.error().message;
    EXPECT_EQ(fits->body.size(), max_body_bytes);
}

TEST(HttpStream, HandsOverEachChunkAsItArrives) {
    LoopbackServer server;
    // Set by the client's chunk callback and awaited by the server's handler, this ties the second
    // write to the arrival of the first.
    std::promise<void> first_chunk_seen;
    std::atomic<bool> client_saw_first_chunk_before_the_second{false};
    server.http().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            sink.write("one", 3);
            // Holds back "two" until the client has reported "one". A client that collected the
            // whole reply before handing it over would never report in time, and after 5 s the
            // flag would be stored as false.
            client_saw_first_chunk_before_the_second =
                first_chunk_seen.get_future().wait_for(5s) == std::future_status::ready;
            sink.write("two", 3);
            // Marks the body as complete, so the provider is not called again. A second call would
            // fail, as get_future may be called only once on a promise.
            sink.done();
            return true;
        });
    });
    server.start();

    Head head;
    std::vector<std::string> chunks;
    const auto ended = make_client().stream(
        {.url = server.base_url() + "/events", .headers = {{"Accept", "text/event-stream"}}},
        {.on_head =
             [&](const Head& h) {
                 head = h;
                 return Flow::proceed;
             },
         .on_chunk =
             [&](std::string_view chunk) {
                 // The test for an empty list has to come before the chunk is added, and it limits
                 // set_value to the first chunk, because setting a promise twice throws.
                 if (chunks.empty()) first_chunk_seen.set_value();
                 // Stored as a string of its own, since the chunk is only a view of bytes that
                 // belong to someone else.
                 chunks.emplace_back(chunk);
                 return Flow::proceed;
             }});

    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    EXPECT_EQ(*ended, StreamEnd::end_of_stream);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, "text/event-stream");
    // Comparing the list rather than the joined text also checks the boundaries: a single chunk
    // "onetwo" would fail.
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(client_saw_first_chunk_before_the_second);
}

TEST(HttpStream, ACallbackThatThrowsEndsTheTransferWithItsMessage) {
    LoopbackServer server;
    server.http().Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("some body", "text/plain");
    });
    server.start();
    const Client client = make_client();
    const auto proceed_head = [](const Head&) { return Flow::proceed; };
    const auto proceed_chunk = [](std::string_view) { return Flow::proceed; };

    const auto from_head = client.stream(
        {.url = server.base_url() + "/body"},
        {.on_head = [](const Head&) -> Flow { throw std::runtime_error("head refused"); },
         .on_chunk = proceed_chunk});
    ASSERT_FALSE(from_head.has_value());
    EXPECT_EQ(from_head.error().message, "head refused");

    const auto from_chunk =
        client.stream({.url = server.base_url() + "/body"},
                      {.on_head = proceed_head,
                       .on_chunk = [](std::string_view) -> Flow { throw std::bad_alloc(); }});
    ASSERT_FALSE(from_chunk.has_value());
    EXPECT_EQ(from_chunk.error().stage, Stage::reading_body);
    // The text of bad_alloc differs between standard libraries, so the expected message is taken
    // from the exception itself.
    EXPECT_EQ(from_chunk.error().message, std::bad_alloc().what());
}

// The limit counts from the last byte, not from the start: a stream that trickles for longer
// than the limit lives on, and only a silence as long as the limit ends it.
TEST(HttpStream, FailsWhenTheServerStaysSilentPastTheIdleLimit) {
    LoopbackServer server;
    server.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            // Six bytes 100 ms apart take about 600 ms, twice the idle limit of 300 ms, yet no
            // single gap reaches it. The 10 s stall that follows is the silence that should end
            // the stream.
            for (int i = 0; i < 6; ++i) {
                sink.write(":", 1);
                server.stall(100ms);
            }
            server.stall(10s);
            return false;
        });
    });
    server.http().Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
        server.stall(10s);
        res.set_content("late", "text/plain");
    });
    server.start();
    const Client client = make_client();

    std::string received;
    const auto silent_body =
        client.stream({.url = server.base_url() + "/trickle", .idle_limit = 300ms},
                      {.on_head = [](const Head&) { return Flow::proceed; },
                       .on_chunk =
                           [&](std::string_view chunk) {
                               received += chunk;
                               return Flow::proceed;
                           }});
    ASSERT_FALSE(silent_body.has_value());
    EXPECT_EQ(silent_body.error().stage, Stage::reading_body);
    EXPECT_EQ(silent_body.error().message, "the server sent nothing for 300 ms");
    // All six bytes have arrived. A limit counted from the start of the transfer would have cut
    // the stream after about three.
    EXPECT_EQ(received, "::::::");

    // The same limit applies through send and while no head has come. The message stays the same
    // and only the stage tells the two apart.
    const auto silent_head =
        client.send({.url = server.base_url() + "/no-head", .idle_limit = 300ms});
    ASSERT_FALSE(silent_head.has_value());
    EXPECT_EQ(silent_head.error().stage, Stage::before_response);
    EXPECT_EQ(silent_head.error().message, "the server sent nothing for 300 ms");
}

TEST(HttpStream, StopsFromEitherCallback) {
    LoopbackServer server;
    server.http().Get("/unavailable", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("try later", "text/plain");
    });
    server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            // Either call returning false ends the provider, so the loop stops once the stall is
            // cut off or the client no longer takes data.
            return server.stall(10ms) && sink.write("tick\n", 5);
        });
    });
    server.start();
    const Client client = make_client();

    // Both counters run on across the two streams below, which is why the second stream expects
    // two heads in total but only one chunk.
    int heads = 0;
    int chunks = 0;
    const StreamHandler stop_unless_success{
        .on_head =
            [&](const Head& head) {
                ++heads;
                // Integer division keeps the first digit: 503 / 100 is 5 and stops the transfer,
                // 200 / 100 is 2 and lets the body come.
                return head.status / 100 == 2 ? Flow::proceed : Flow::stop;
            },
        .on_chunk =
            [&](std::string_view) {
                ++chunks;
                return Flow::stop;
            },
    };

    const auto refused =
        client.stream({.url = server.base_url() + "/unavailable"}, stop_unless_success);
    // Stopping on purpose is not an error. The result holds a value, and StreamEnd::stopped sets
    // it apart from a body that ran to its end.
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(*refused, StreamEnd::stopped);
    EXPECT_EQ(heads, 1);
    // The body "try later" is never handed over once the head callback has said stop.
    EXPECT_EQ(chunks, 0);

    const auto endless =
        client.stream({.url = server.base_url() + "/endless"}, stop_unless_success);
    ASSERT_TRUE(endless.has_value()) << endless.error().message;
    EXPECT_EQ(*endless, StreamEnd::stopped);
    EXPECT_EQ(heads, 2);
    // One chunk only, though the server would go on ticking: the stop takes effect at the first
    // chunk.
    EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, CopiesShareOneConnectionPoolAcrossThreads) {
    LoopbackServer server;
    std::mutex mutex;
    // Connections open at the same time come from different client ports, so the number of
    // distinct ports stands for the number of connections made.
    std::set<int> client_ports;
    server.http().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
        // The server may run handlers on several threads at once, and a set must not be changed by
        // two of them together.
        const std::scoped_lock lock(mutex);
        client_ports.insert(req.remote_port);
        res.set_content("pong", "text/plain");
    });
    server.start();
    const Client client = make_client();
    const Request ping{.url = server.base_url() + "/ping"};

    // One after the other, through two copies: the second reuses the first's connection.
    ASSERT_TRUE(client.send(ping).has_value());
    const Client copy = client;
    ASSERT_TRUE(copy.send(ping).has_value());
    EXPECT_EQ(client_ports.size(), 1u);

    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the client, while the request and the counter are shared by
        // reference. That works because the threads are joined before either goes out of scope.
        threads.emplace_back([copy = client, &ping, &answered] {
            for (int i = 0; i < 10; ++i) {
                const auto response = copy.send(ping);
                if (response && response->body == "pong") ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times ten requests. The number of ports is not compared here, since requests in
    // flight together may need connections of their own.
    EXPECT_EQ(answered, 40);
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a fresh directory.
struct Certificate {
    // Has no owner that deletes it: the struct is plain data, and the test that asked for the
    // certificate removes the directory.
    std::filesystem::path directory;
    std::string certificate_file;
    std::string key_file;
};

// Builds the certificate in memory, signs it with its own key and writes both files. Throws if the
// directory cannot be created.
Certificate make_self_signed_certificate() {
    std::string directory = (std::filesystem::temp_directory_path() / "veydra-tls-XXXXXX");
    // mkdtemp replaces the six X's in place, so it needs a writable string and must run before the
    // two file paths are derived from it.
    if (mkdtemp(directory.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    Certificate files{directory, directory + "/cert.pem", directory + "/key.pem"};

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The offsets are seconds from now: valid since a minute ago and for one hour more, so the
    // start already lies in the past when the handshake takes place.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The name still belongs to the certificate. Adding to it changes the certificate directly,
    // and it must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // An issuer equal to the subject is what makes the certificate self-signed. The name is copied
    // here, so the CN has to be in place first.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The URLs below address the server by IP, and a client checks that against an IP entry among
    // the alternative names.
    X509_EXTENSION* alt_name =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, alt_name, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(alt_name);
    // The signature covers the fields set above, so signing comes last; a later change would make
    // it invalid.
    X509_sign(cert, key, EVP_sha256());

    BIO* cert_out = BIO_new_file(files.certificate_file.c_str(), "w");
    PEM_write_bio_X509(cert_out, cert);
    // Freeing the BIO flushes and closes the file, so the PEM text is complete before a server
    // opens it.
    BIO_free(cert_out);
    BIO* key_out = BIO_new_file(files.key_file.c_str(), "w");
    // No cipher and no passphrase are given, so the key is written unencrypted and the server can
    // load it without asking.
    PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(key_out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

TEST(HttpClient, VerifiesTlsAgainstTheSystemStoreOrTheGivenBundle) {
    const Certificate certificate = make_self_signed_certificate();
    LoopbackServer server(std::make_unique<httplib::SSLServer>(certificate.certificate_file.c_str(),
                                                               certificate.key_file.c_str()));
    server.http().Get("/update.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    server.start();
    const Request request{.url = "https://127.0.0.1:" + std::to_string(server.port()) +
                                 "/update.json"};

    // The default client looks to the system store, which does not know a certificate made a
    // moment ago. The handshake fails, and so the error falls before the response.
    const auto untrusted = make_client().send(request);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().stage, Stage::before_response);

    // Being self-signed, the certificate is its own issuer, so the same file serves as the bundle
    // that vouches for it.
    const auto trusted = make_client({.ca_bundle = certificate.certificate_file}).send(request);
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
    EXPECT_EQ(trusted->body, "{}");
    std::filesystem::remove_all(certificate.directory);
}

// Redirects over HTTPS: "/hops/N" redirects N times before the answer, "/to/X" once to X;
// each redirect carries a body of its own that must not reach the caller. A plain HTTP
// server beside it counts what reaches it.
TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttps) {
    const Certificate certificate = make_self_signed_certificate();
    LoopbackServer server(std::make_unique<httplib::SSLServer>(certificate.certificate_file.c_str(),
                                                               certificate.key_file.c_str()));
    const auto redirect = [](httplib::Response& res, const std::string& location) {
        res.status = 302;
        res.set_header("Location", location);
        res.set_content("moved", "text/plain");
    };
    // Counts down in the path: "/hops/2" leads to "/hops/1", then to "/hops/0", which answers. The
    // Location has no scheme or host, so the client must resolve it against the address it just
    // asked.
    server.http().Get(R"(/hops/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("arrived", "application/octet-stream");
        } else {
            redirect(res, "/hops/" + std::to_string(left - 1));
        }
    });
    server.http().Get("/to/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        redirect(res, req.matches[1]);
    });
    server.start();
    LoopbackServer plain;
    std::atomic<int> plain_requests{0};
    plain.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_requests;
        res.set_content("arrived", "text/plain");
    });
    plain.start();
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string plain_target = plain.base_url() + "/arrived";

    // An empty error means that an answer is expected, and status and body are compared. Otherwise
    // only the error is, and the other two keep their defaults.
    struct Case {
        std::string_view name;
        std::string path;
        Redirects redirects;
        int status = 200;     // when answered
        std::string body{};   // when answered
        std::string error{};  // when refused
    };
    // The limit is tested on both sides: "/hops/5" needs exactly five redirects and arrives, while
    // "/hops/6" would need a sixth and is refused.
    const std::array cases{
        Case{"not followed: the redirect is the answer", "/hops/1", Redirects::not_followed, 302,
             "moved"},
        Case{"one redirect", "/hops/1", Redirects::https_only, 200, "arrived"},
        Case{"as many as allowed", "/hops/5", Redirects::https_only, 200, "arrived"},
        Case{"an absolute HTTPS address", "/to/" + base + "/hops/0", Redirects::https_only, 200,
             "arrived"},
        Case{.name = "one too many",
             .path = "/hops/6",
             .redirects = Redirects::https_only,
             .error = "the server redirected more than 5 times"},
        Case{.name = "to plain HTTP",
             .path = "/to/" + plain_target,
             .redirects = Redirects::https_only,
             .error = "the server redirected to a non-HTTPS address: " + plain_target},
        Case{.name = "to another scheme",
             .path = "/to/ftp://127.0.0.1/arrived",
             .redirects = Redirects::https_only,
             .error = "the server redirected to a non-HTTPS address: ftp://127.0.0.1/arrived"},
    };
    const Client client = make_client({.ca_bundle = certificate.certificate_file});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = client.send({.url = base + c.path, .redirects = c.redirects});
        if (!c.error.empty()) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().message, c.error);
            EXPECT_EQ(response.error().stage, Stage::before_response);
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
    // Checked once after all the cases: the redirect to plain HTTP must be refused before any
    // request goes out, not after the answer has come back.
    EXPECT_EQ(plain_requests, 0);
    std::filesystem::remove_all(certificate.directory);
}

}  // namespace
}  // namespace veydra::http
