// The HTTP client: one per process, shared by every request to the box and the update
// server. Copies share one connection pool. Every request connects within 3 seconds or
// fails, goes directly to its host whatever proxy the environment names, verifies TLS, and
// keeps TCP keep-alive on, so that a connection to a peer that is gone fails in seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::http {

enum class Method { get, post };

struct Header {
    std::string name;
    std::string value;
};

struct Body {
    std::string content_type;
    std::string bytes;
};

// What a request does with a redirect (a 3xx response naming a Location).
enum class Redirects {
    // The redirect is the answer, handed over like any other: what the box says counts.
    not_followed,
    // Followed, up to `max_redirects` of them, each to an HTTPS address only; a redirect to
    // any other scheme, or one too many, fails the request. The head and body handed over
    // are the final response's.
    https_only,
};

inline constexpr int max_redirects = 5;

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers{};
    std::optional<Body> body{};  // sent with post
    // The whole exchange, from connecting to the end of the body; none: no limit.
    std::optional<std::chrono::milliseconds> time_limit{};
    // How long the server may send nothing, head and body alike, before the request fails;
    // none: no limit. A long-lived stream uses it to notice a peer that hangs while its
    // kernel still answers TCP keep-alive.
    std::optional<std::chrono::milliseconds> idle_limit{};
    Redirects redirects = Redirects::not_followed;
};

// The response head, complete (interim 1xx responses are skipped).
struct Head {
    int status = 0;
    std::string content_type;                       // empty when the response has none
    std::optional<std::uint64_t> content_length{};  // when the response announces it
};

struct Response {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Where a request failed: before any response head arrived (refused, unreachable, connect
// limit, time limit), or after the head, while reading the body.
enum class Stage { before_response, reading_body };

struct Error {
    Stage stage;
    std::string message;  // the client's own description
    // The request's time limit or idle limit struck once connected. A connection that could
    // not be made in time is a peer out of reach, not this.
    bool timed_out = false;
};

// What a streaming callback wants next.
enum class Flow { proceed, stop };

// Both callbacks are required. Whatever they throw ends the transfer with an error; it
// never unwinds through the transfer library.
struct StreamHandler {
    std::function<Flow(const Head&)> on_head;
    std::function<Flow(std::string_view chunk)> on_chunk;  // the body, piece by piece
    // Ends the transfer at once when requested, even while nothing arrives.
    std::stop_token stop{};
};

// How a stream that did not fail ended.
enum class StreamEnd { end_of_stream, stopped };

// The largest reply body `Client::send` reads: far above anything the box answers, far
// below what would hurt the program.
inline constexpr std::size_t max_body_bytes = 1 << 20;

class Client {
  public:
    struct Options {
        // Certificate authorities to trust instead of the system's; empty: the system's.
        std::string ca_bundle;
    };

    // Fails only when the transfer library cannot be set up.
    static std::expected<Client, std::string> create(Options options = {});

    // Sends the request and reads the whole body, at most `max_body_bytes` of it: a larger
    // body (announced or as it arrives) ends the request with an error and what was read is
    // freed.
    std::expected<Response, Error> send(const Request& request) const;

    // Sends the request and hands the response over as it arrives: the head once, then each
    // body chunk. Either callback may return Flow::stop to end the transfer at once. Runs on
    // the calling thread until the stream ends, fails or is stopped.
    std::expected<StreamEnd, Error> stream(const Request& request,
                                           const StreamHandler& handler) const;

  private:
    struct Pool;
    explicit Client(std::shared_ptr<Pool> pool);
    std::shared_ptr<Pool> pool_;
};

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty for a
// code that has none.
std::string_view reason_phrase(int status);

// The status code with its reason phrase: "503 Service Unavailable", or "599" alone.
std::string status_text(int status);

}  // namespace veydra::http
