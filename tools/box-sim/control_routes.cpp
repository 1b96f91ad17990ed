/*
 * Serves the control endpoints, through which a test steers the simulated box. Apart from GET
 * /control, each one runs through the control template: control_body reads the JSON, an action
 * parses it and calls Box, and the result becomes either an ok answer or a 400 with the error's
 * text. Actions check their whole input before they change the box.
 */
#include "log.hpp"
#include "replies.hpp"
#include "routes.hpp"

namespace veydra::boxsim {
namespace {

using httplib::Request;
using httplib::Response;

void send_invalid(Response& response, const std::string& message) {
    send_error(response, 400, "invalid_request", message);
}

// Control requests are read leniently: any content type, and an empty body is {}.
std::expected<Json, std::string> control_body(const Request& request) {
    if (request.body.empty()) return Json::object();
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return std::unexpected("the body is not valid JSON");
    if (!body.is_object()) return std::unexpected("the body must be a JSON object");
    return body;
}

// Works on a copy of the current options and returns it changed, so an error leaves the box's
// options as they were.
std::expected<StreamOptions, std::string> stream_options(StreamOptions options,
                                                         const Json& request) {
    if (auto known = only_members(request, {"statuses", "close_after", "stamp"}); !known) {
        return std::unexpected(known.error());
    }
    const auto statuses = flag_member(request, "statuses");
    const auto close_after = integer_member(request, "close_after", 0, 1'000'000);
    const auto stamp = flag_member(request, "stamp");
    if (auto error = first_error(statuses, close_after, stamp)) return std::unexpected(*error);
    // An absent member keeps its current setting: {"stamp": true} alone changes neither statuses
    // nor close_after.
    options.statuses = statuses->value_or(options.statuses);
    options.stamp = stamp->value_or(options.stamp);
    // Here absent and empty differ. Without the member the limit stays; a member that is present
    // but yields no number removes it. The cast fits an int because the value is at most
    // 1,000,000.
    if (request.contains("close_after")) {
        options.close_after.reset();
        if (*close_after) options.close_after = static_cast<int>(**close_after);
    }
    return options;
}

// Every control endpoint: read the body, act on the box, answer.
using Action = std::expected<Json, std::string> (*)(Box&, const Json&);

std::expected<Json, std::string> set_status(Box& box, const Json& request) {
    auto status = box.set_status_fields(request);
    if (!status) return std::unexpected(status.error());
    return Json{{"status", to_json(*status)}};
}

std::expected<Json, std::string> set_fault(Box& box, const Json& request) {
    auto fault = parse_path_fault(request);
    if (!fault) return std::unexpected(fault.error());
    box.set_fault(std::move(*fault));
    return Json::object();
}

std::expected<Json, std::string> set_stream(Box& box, const Json& request) {
    auto options = stream_options(box.stream_options(), request);
    if (!options) return std::unexpected(options.error());
    box.set_stream_options(*options);
    return Json::object();
}

std::expected<Json, std::string> send_chunks(Box& box, const Json& request) {
    auto write = parse_raw_write(request);
    if (!write) return std::unexpected(write.error());
    // Answers with the number of open streams the bytes were meant for, so 0 tells the caller that
    // nobody was listening.
    return Json{{"streams", box.send_raw(*write)}};
}

std::expected<Json, std::string> drop_streams(Box& box, const Json&) {
    return Json{{"streams", box.drop_streams()}};
}

std::expected<Json, std::string> clear(Box& box, const Json&) {
    box.clear_faults();
    return Json::object();
}

// The action is a template argument, so each instance is a plain function that bind can take as a
// pointer.
template <Action action>
void control(Box& box, const Request& request, Response& response) {
    auto body = control_body(request);
    // The action does not run when the body is bad; both failures then share the log line and the
    // 400 below.
    auto result = body ? action(box, *body) : std::unexpected(body.error());
    log_line("control: " + request.method + " " + request.path + " " + request.body + " -> " +
             (result ? "ok" : result.error()));
    if (!result) return send_invalid(response, result.error());
    send_ok(response, *result);
}

}  // namespace

void install_control_routes(httplib::Server& server, Box& box) {
    // The handler pointer is copied into the callback but the box is held by reference, so it must
    // outlive the server.
    const auto bind = [&box](void (*handler)(Box&, const Request&, Response&)) {
        return [&box, handler](const Request& request, Response& response) {
            handler(box, request, response);
        };
    };
    server.Get("/control", [&box](const Request&, Response& response) {
        send_json(response, 200, box.describe());
    });
    server.Post("/control/status", bind(control<set_status>));
    server.Post("/control/faults", bind(control<set_fault>));
    server.Post("/control/stream", bind(control<set_stream>));
    server.Post("/control/stream/send", bind(control<send_chunks>));
    server.Post("/control/stream/drop", bind(control<drop_streams>));
    server.Post("/control/clear", bind(control<clear>));
}

}  // namespace veydra::boxsim
