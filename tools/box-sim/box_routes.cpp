/*
 * Answers the box's own HTTP endpoints. A request enters through dispatch, which first checks
 * whether the box is down, then takes a fault set for the path, and only then looks the path up in
 * the route table. Handlers check the body, turn bad input into a BoxError refusal and leave the
 * state to Box, which does its own locking. A status stream outlives its handler: run_stream works
 * later as the content provider, asking Box for one step after another until the stream ends.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <string_view>
#include <thread>

#include "connection.hpp"
#include "log.hpp"
#include "replies.hpp"
#include "routes.hpp"

namespace veydra::boxsim {
namespace {

using httplib::Request;
using httplib::Response;

// How many bytes a "short-body" answer announces beyond those it sends.
constexpr std::size_t kMissingBytes = 64;

// The port is included so that two connections from the same host stay apart in the log.
std::string peer(const Request& request) {
    return request.remote_addr + ":" + std::to_string(request.remote_port);
}

void log_request(const Request& request, const std::string& outcome) {
    log_line(peer(request) + " " + request.method + " " + request.path + " -> " + outcome);
}

void refuse(Response& response, const BoxError& error) {
    send_error(response, error.status, error.code, error.message);
}

BoxError invalid(std::string message) {
    return {400, "invalid_request", std::move(message)};
}

// The request body as a JSON object, or the refusal a box gives to anything else.
std::expected<Json, BoxError> request_object(const Request& request) {
    // Parameters, spaces and case do not count: "Application/JSON ; charset=utf-8" ends up as
    // "application/json". Without a semicolon find gives npos and substr keeps the whole text. A
    // missing header leaves an empty string and so leads to the 415.
    std::string media_type = request.get_header_value("Content-Type");
    media_type = media_type.substr(0, media_type.find(';'));
    std::erase_if(media_type, [](unsigned char c) { return std::isspace(c); });
    std::ranges::transform(media_type, media_type.begin(),
                           [](unsigned char c) { return std::tolower(c); });
    if (media_type != "application/json") {
        return std::unexpected(
            BoxError{415, "unsupported_media_type", "the body must be sent as application/json"});
    }
    // The last argument turns exceptions off, so malformed text, an empty body included, comes
    // back as a discarded value to test for.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
        return std::unexpected(BoxError{400, "invalid_json", "the body is not valid JSON"});
    }
    if (!body.is_object()) return std::unexpected(invalid("the body must be a JSON object"));
    return body;
}

// Unwraps the two layers of a member read: the outer error means the member could not be read as
// its type, an empty optional that no value was given. Both become a 400, so handlers deal with a
// single expected.
template <class T>
std::expected<T, BoxError> required(std::expected<std::optional<T>, std::string> member,
                                    std::string_view name) {
    if (!member) return std::unexpected(invalid(member.error()));
    if (!*member) return std::unexpected(invalid("\"" + std::string(name) + "\" is required"));
    return std::move(**member);
}

// Bridge lines the box understands: a transport, an address with a port, then the rest.
bool is_bridge_line(const std::string& line) {
    // Compiled once, on the first call. "obfs4 host:443 key" matches; "obfs4 host:443" does not,
    // because white space and at least one more character must follow the port.
    static const std::regex pattern(R"(^\s*(obfs4|webtunnel)\s+\S+:\d+\s+\S)");
    return std::regex_search(line, pattern);
}

// Counts the non-blank lines of the text and stops at the first one that is not a bridge line,
// quoting it in the refusal.
std::expected<std::uint8_t, BoxError> count_bridges(const std::string& text) {
    std::size_t count = 0;
    std::size_t start = 0;
    // The last line needs no newline. For "x\n" the first round sets start to 2, which equals the
    // size, so one more round sees an empty line, skips it and sets start to 3. An empty text also
    // gets one round and ends with a count of 0.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The \r makes the blank lines of a text with CRLF line ends count as blank too.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!is_bridge_line(line)) {
            return std::unexpected(
                BoxError{400, "bridges_invalid", "not a bridge line: \"" + line + "\""});
        }
        ++count;
    }
    // The upper bound protects the cast below: 256 would become 0 in eight bits.
    if (count == 0 || count > 255) {
        return std::unexpected(BoxError{400, "bridges_invalid", "give 1 to 255 bridge lines"});
    }
    return static_cast<std::uint8_t>(count);
}

// POST endpoints whose body carries nothing: any JSON object is accepted.
template <void (*Action)(Box&, Response&)>
void empty_post(Box& box, const Request& request, Response& response) {
    // The body is checked before Action runs, so a POST without a JSON object changes nothing in
    // the box.
    if (auto body = request_object(request); !body) return refuse(response, body.error());
    Action(box, response);
}

void pause(Box& box, Response& response) {
    box.set_paused(true);
    send_ok(response, {{"paused", true}});
}

void resume(Box& box, Response& response) {
    box.set_paused(false);
    send_ok(response, {{"paused", false}});
}

// dispatch asks is_down only before it calls the handler, so the request that starts the reboot
// still gets its answer.
void reboot(Box& box, Response& response) {
    box.reboot();
    send_ok(response, {{"rebooting", true}});
}

void new_identity(Box& box, Response& response) {
    box.new_identity();
    send_ok(response);
}

void apply_update(Box& box, Response& response) {
    // Box may refuse the update; its error already holds the status code and body to send.
    if (auto applied = box.apply_update(); !applied) return refuse(response, applied.error());
    send_ok(response, {{"rebooting", true}});
}

void post_wifi(Box& box, const Request& request, Response& response) {
    const auto body = request_object(request);
    if (!body) return refuse(response, body.error());
    const auto ssid = required(text_member(*body, "ssid"), "ssid");
    const auto password = required(text_member(*body, "password"), "password");
    // Has to come before the values are used: dereferencing ssid or password is valid only once
    // neither holds an error.
    if (auto error = first_error(ssid, password)) return refuse(response, *error);
    // The limit is in bytes, not characters: "Café" takes 5 in UTF-8.
    if (ssid->empty() || ssid->size() > 32) {
        return refuse(response, invalid("\"ssid\" must have 1 to 32 bytes"));
    }
    // join_wifi returns nothing, so the answer says "joining" whether or not the password will be
    // accepted.
    box.join_wifi(*ssid, *password);
    send_ok(response, {{"ssid", *ssid}, {"state", "joining"}});
}

void post_bridges(Box& box, const Request& request, Response& response) {
    const auto body = request_object(request);
    if (!body) return refuse(response, body.error());
    const auto bridges = required(text_member(*body, "bridges"), "bridges");
    const auto skip = required(flag_member(*body, "skip"), "skip");
    if (auto error = first_error(bridges, skip)) return refuse(response, *error);
    // With skip set the text is not parsed and the count is 0, the one way to get past the minimum
    // of 1. "bridges" must be present as text even then.
    const auto count = *skip ? std::uint8_t{0} : count_bridges(*bridges);
    if (!count) return refuse(response, count.error());
    box.set_bridges(*count);
    send_ok(response, {{"bridges_count", *count}});
}

void post_setup(Box& box, const Request& request, Response& response) {
    const auto body = request_object(request);
    if (!body) return refuse(response, body.error());
    const auto tier = required(integer_member(*body, "tier", 0, 255), "tier");
    if (!tier) return refuse(response, tier.error());
    // An absent account is treated like null. Only its presence goes on to finish_setup, not the
    // text, so an empty string counts as an account.
    const Json account = body->value("account", Json());
    if (!account.is_null() && !account.is_string()) {
        return refuse(response, invalid("\"account\" must be a string or null"));
    }
    if (auto done = box.finish_setup(*tier, account.is_string()); !done) {
        return refuse(response, done.error());
    }
    send_ok(response, {{"setup_done", true}});
}

void wifi_scan(Box& box, const Request&, Response& response) {
    // Holds up only the thread serving this request. timings() reads constant settings without the
    // lock, so other requests and streams carry on meanwhile.
    std::this_thread::sleep_for(box.timings().scan);
    static const Json networks = Json::parse(R"([
        {"ssid": "HomeNet", "signal": 82, "security": "WPA2"},
        {"ssid": "Café du Coin", "signal": 64, "security": "Open"},
        {"ssid": "Voisins-5G", "signal": 41, "security": "WPA2/WPA3"},
        {"ssid": "Guest & <Friends>", "signal": 17, "security": "WPA2"}
    ])");
    send_json(response, 200, Json{{"networks", networks}});
}

void logs(Box& box, const Request&, Response& response) {
    send_json(response, 200, box.logs());
}

void update_check(Box& box, const Request&, Response& response) {
    send_json(response, 200, box.update_check());
}

void update_status(Box& box, const Request&, Response& response) {
    send_json(response, 200, box.update_status());
}

bool write_text(httplib::DataSink& sink, const std::string& text) {
    return sink.write(text.data(), text.size());
}

// Sleeps between pieces but not before the first or after the last: three pieces with a gap of 100
// ms take 200 ms of sleep. A failed write gives up the rest.
bool write_raw(httplib::DataSink& sink, const RawWrite& raw) {
    for (std::size_t i = 0; i < raw.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(raw.gap);
        if (!write_text(sink, raw.pieces[i])) return false;
    }
    return true;
}

// Serves one stream until it is dropped, closed by the settings or its client goes away.
bool run_stream(Box& box, StreamSlot& slot, httplib::DataSink& sink, const std::string& client) {
    // Counts status events only; raw writes leave it alone. Box gets it with each call, and the
    // log line reports it.
    int events = 0;
    auto status_due = Clock::now();  // the first status goes out at once
    const auto ended = [&](std::string_view how) {
        log_line(client + " status stream " + std::string(how) + " after " +
                 std::to_string(events) + " status event(s)");
    };
    for (;;) {
        // Blocks until Box has a step for this stream, so the loop does not spin.
        StreamStep step = box.next_stream_step(slot, status_due, events);
        switch (step.kind) {
            case StreamStep::Kind::drop:
                ended("dropped");
                // Returning false ends the chunked answer without its final chunk, so the client
                // sees a broken transfer. The close case calls sink.done(), which writes that
                // chunk and makes a proper end.
                return false;
            case StreamStep::Kind::close:
                ended("closed");
                sink.done();
                return true;
            // A raw write leaves status_due as it is, so it does not put off the next status
            // event.
            case StreamStep::Kind::raw:
                if (!write_raw(sink, step.raw)) {
                    ended("lost");
                    return false;
                }
                break;
            case StreamStep::Kind::status:
                // dump() without an indent writes a single line, so one data field holds the whole
                // record; the empty line ends the event.
                if (!write_text(sink,
                                "event: status\ndata: " + to_json(step.status).dump() + "\n\n")) {
                    ended("lost");
                    return false;
                }
                ++events;
                // Counted from the end of the write, not from the previous due time, so a slow
                // client shifts later events instead of getting a burst to catch up.
                status_due = Clock::now() + box.timings().interval;
                break;
        }
    }
}

// The provider runs after this handler has returned, so it holds its own copy of the client's name
// and a share of the slot. The last callback gives the slot back to Box however the stream ended.
// Box is held by reference and must outlive the server's connections.
void status_stream(Box& box, const Request& request, Response& response) {
    auto slot = box.open_stream();
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream",
        [&box, slot, client = peer(request)](std::size_t, httplib::DataSink& sink) {
            return run_stream(box, *slot, sink, client);
        },
        [&box, slot](bool) { box.close_stream(slot); });
}

using Handler = void (*)(Box&, const Request&, Response&);

// A handler is a plain function pointer, which lets the whole table be constexpr.
struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
};

// Paths are compared whole, so "/api/wifi" does not catch "/api/wifi/scan" and the order of the
// entries does not matter.
constexpr std::array kRoutes{
    Route{"GET", "/api/status/stream", status_stream},
    Route{"GET", "/api/wifi/scan", wifi_scan},
    Route{"POST", "/api/wifi", post_wifi},
    Route{"POST", "/api/bridges", post_bridges},
    Route{"POST", "/api/setup", post_setup},
    Route{"POST", "/api/pause", empty_post<pause>},
    Route{"POST", "/api/resume", empty_post<resume>},
    Route{"POST", "/api/reboot", empty_post<reboot>},
    Route{"POST", "/api/tor/new-identity", empty_post<new_identity>},
    Route{"GET", "/api/logs", logs},
    Route{"GET", "/api/update/check", update_check},
    Route{"POST", "/api/update/apply", empty_post<apply_update>},
    Route{"GET", "/api/update/status", update_status},
};

// A path and method that both match run the handler. A known path with another method gets 405, as
// with PUT on /api/wifi, and an unknown path gets 404.
void route(Box& box, const Request& request, Response& response) {
    const auto matches = [&](const Route& r) { return r.path == request.path; };
    const auto found = std::ranges::find_if(kRoutes, [&](const Route& r) {
        // The server passes HEAD requests to its GET handlers, so they arrive here with their own
        // method name and need this case.
        return matches(r) &&
               (r.method == request.method || (r.method == "GET" && request.method == "HEAD"));
    });
    if (found != kRoutes.end()) return found->handler(box, request, response);
    if (std::ranges::any_of(kRoutes, matches)) {
        return refuse(response, {405, "method_not_allowed",
                                 request.method + " is not allowed on " + request.path});
    }
    refuse(response, {404, "not_found", "no such endpoint: " + request.path});
}

// Answers with the fault; false when the fault only delays the box's own answer.
bool answer_with_fault(const PathFault& fault, const Request& request, Response& response) {
    // The delay comes before every kind of fault, the cut connection included.
    std::this_thread::sleep_for(fault.delay);
    if (fault.cut == Cut::no_reply) {
        if (!cut_connection(request)) log_line("could not find the connection to cut");
        return true;
    }
    // Without a reply the fault was only a delay, and the caller goes on to the real handler.
    if (!fault.reply) return false;
    const Reply& reply = *fault.reply;
    response.status = reply.status;
    if (fault.cut == Cut::short_body) {
        // A body of 10 bytes is announced as 74, so the client is left waiting for 64 more when
        // the connection ends. The body is copied into the callback because it runs after the
        // fault in dispatch is gone.
        response.set_content_provider(
            reply.body.size() + kMissingBytes, reply.content_type,
            [body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                return false;  // ends the connection before the announced length
            });
    } else {
        response.set_content(reply.body, reply.content_type);
    }
    return true;
}

// Must run after answer_with_fault, which sets the status reported here.
std::string fault_outcome(const PathFault& fault, const Response& response) {
    switch (fault.cut) {
        case Cut::no_reply:
            return "no reply (fault)";
        case Cut::short_body:
            return std::to_string(response.status) + " with a short body (fault)";
        case Cut::none:
            break;
    }
    return std::to_string(response.status) + " (fault)";
}

// The order matters: a request that arrives while the box is down is cut before take_fault, so it
// uses up none of a fault's uses.
void dispatch(Box& box, const Request& request, Response& response) {
    if (box.is_down()) {
        cut_connection(request);
        return log_request(request, "no reply (box restarting)");
    }
    // The use is counted even when the fault only delays; such a request goes on to route and is
    // logged like an ordinary one.
    if (auto fault = box.take_fault(request.path);
        fault && answer_with_fault(*fault, request, response)) {
        return log_request(request, fault_outcome(*fault, response));
    }
    route(box, request, response);
    // For a status stream this is logged before the first event goes out; run_stream logs the end.
    log_request(request, std::to_string(response.status));
}

}  // namespace

// The pattern matches every path, which leaves the 404 and 405 answers to route. The server tries
// handlers in the order they were added, so a narrower pattern on the same server must be
// registered before these.
void install_box_routes(httplib::Server& server, Box& box) {
    const auto handler = [&box](const Request& request, Response& response) {
        dispatch(box, request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
}

}  // namespace veydra::boxsim
