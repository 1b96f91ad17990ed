/*
 * Carries out the requests to the box and turns each exchange into a JSON value or a Failure. A
 * request goes out through http_client under the limit request_timeout gives. If the transfer
 * fails, transfer_failure picks the error code; if a reply came, its body is decoded to text and
 * then read by read_reply_json. Only post looks at the status, and only after the JSON was read,
 * because refusal takes its details from that JSON.
 */
#include "api.hpp"

#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "reply_json.hpp"
#include "text_encoding.hpp"

namespace veydra::api {
namespace {

using bridge::Failure;
using nlohmann::json;
namespace error = contract::error;

// Shared by get and get_string_list, so that both failure texts begin alike.
constexpr std::string_view decode_error = "error decoding response body";

// A reply as log lines quote it: the first few hundred bytes, and how long it was.
std::string quoted_for_log(std::string_view text) {
    constexpr std::size_t max_quoted = 300;
    if (text.size() <= max_quoted) return std::string(text);
    // Steps back over continuation bytes so that the cut never splits a character: with a
    // three-byte character at bytes 299 to 301, end goes from 300 to 299 and the whole character
    // is left out. Reading text[300] is in range because the text is longer than 300 bytes here.
    std::size_t end = max_quoted;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // UTF-8
    return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

std::string body_text(const http::Response& response) {
    return text_encoding::decode_body(response.body, response.content_type);
}

// A transfer that failed: the box out of reach until a reply began; a time limit that struck
// once connected; a reply cut short.
std::unexpected<Failure> transfer_failure(const http::Error& failed, std::string text) {
    // The time limit is tested first: a failure with timed_out set gives box_timeout at whatever
    // stage it came, and only the others are told apart by stage.
    const auto code = [&]() -> bridge::ErrorCode {
        if (failed.timed_out) return error::box_timeout;
        if (failed.stage == http::Stage::before_response) return error::box_unreachable;
        return error::box_reply_invalid;
    };
    return std::unexpected(Failure{.code = code(), .text = std::move(text)});
}

std::unexpected<Failure> unreadable(std::string text) {
    return std::unexpected(Failure{.code = error::box_reply_invalid, .text = std::move(text)});
}

// A refusal with what the box said about it: its `error` and `message`, when they are texts.
std::unexpected<Failure> refusal(int status, const json& reply, std::string text) {
    nlohmann::ordered_json details{{"status", status}};
    const auto keep = [&](std::string_view member, std::string_view detail) {
        // A reply may be any JSON value, such as a list or a bare text; the details then hold the
        // status alone.
        if (!reply.is_object()) return;
        const auto found = reply.find(member);
        if (found != reply.end() && found->is_string()) details[detail] = *found;
    };
    keep("error", "box_error");
    keep("message", "box_message");
    return std::unexpected(Failure{
        .code = error::box_refused, .text = std::move(text), .details = std::move(details)});
}

}  // namespace

std::chrono::seconds request_timeout(http::Method method, std::string_view path) {
    using namespace std::chrono_literals;
    // Each method has its own slow path: a GET of "/api/wifi" gets 5 s, a POST to it 30 s, and a
    // POST to "/api/wifi/scan" 15 s.
    if (method == http::Method::get) return path == "/api/wifi/scan" ? 30s : 5s;
    return path == "/api/wifi" ? 30s : 15s;
}

std::expected<json, Failure> ApiClient::get(std::string_view path) const {
    const std::string url = base_url + std::string(path);
    const auto response = http_client.send({
        .method = http::Method::get,
        .url = url,
        .time_limit = request_timeout(http::Method::get, path),
    });
    if (!response) {
        return transfer_failure(
            response.error(),
            fmt::format("error sending request for url ({}): {}", url, response.error().message));
    }
    auto value = read_reply_json(body_text(*response));
    if (!value) return unreadable(fmt::format("{}: {}", decode_error, value.error()));
    return std::move(*value);
}

std::expected<std::vector<std::string>, Failure> ApiClient::get_string_list(
    std::string_view path) const {
    const auto value = get(path);
    if (!value) return std::unexpected(value.error());
    // The conversion throws when the value is not an array or any element is not a text, so one
    // number among the names fails the whole list. An empty array gives an empty list.
    try {
        return value->get<std::vector<std::string>>();
    } catch (const json::exception& error) {
        return unreadable(fmt::format("{}: {}", decode_error, reader_message(error)));
    }
}

std::expected<json, Failure> ApiClient::post(std::string_view path, const json& body) const {
    const std::string url = base_url + std::string(path);
    const auto response = http_client.send({
        .method = http::Method::post,
        .url = url,
        .body = http::Body{.content_type = "application/json", .bytes = compact_json(body)},
        .time_limit = request_timeout(http::Method::post, path),
    });
    if (!response) {
        const http::Error& error = response.error();
        // The stage chooses only the wording here; transfer_failure chooses the code. A time limit
        // that strikes before the reply therefore reads as a connection error but carries
        // box_timeout.
        if (error.stage == http::Stage::before_response) {
            return transfer_failure(
                error,
                fmt::format("POST {} connection error: error sending request for url ({}): {}",
                            path, url, error.message));
        }
        return transfer_failure(error,
                                fmt::format("POST {} read body error: {}", path, error.message));
    }
    const std::string text = body_text(*response);
    // The reply's text may carry what the person typed (an SSID): below the default level.
    auto& logger = log::get(log::api_target);
    // Logged before the reply is parsed, so that an unreadable or refused reply leaves its status
    // in the log too.
    logger.info("POST {} -> {}", path, response->status);
    logger.debug("POST {} reply: {}", path, quoted_for_log(text));
    auto value = read_reply_json(text);
    if (!value) {
        return unreadable(
            fmt::format("POST {} parse error: {} | body: {}", path, value.error(), text));
    }
    // Reached only with readable JSON: a 500 whose body is an HTML page has already ended as
    // box_reply_invalid, not box_refused.
    if (response->status < 200 || response->status > 299) {
        return refusal(response->status, *value,
                       fmt::format("POST {} HTTP {}: {}", path, response->status, text));
    }
    return std::move(*value);
}

}  // namespace veydra::api
