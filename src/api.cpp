#include "api.hpp"

#include <fmt/format.h>

#include "json_text.hpp"
#include "log.hpp"
#include "reply_json.hpp"
#include "text_encoding.hpp"

namespace veydra::api {
namespace {

using nlohmann::json;

constexpr std::string_view decode_error = "error decoding response body";

// A reply as log lines quote it: the first few hundred bytes, and how long it was.
std::string quoted_for_log(std::string_view text) {
    constexpr std::size_t max_quoted = 300;
    if (text.size() <= max_quoted) return std::string(text);
    std::size_t end = max_quoted;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // UTF-8
    return fmt::format("{}… ({} bytes)", text.substr(0, end), text.size());
}

std::string body_text(const http::Response& response) {
    return text_encoding::decode_body(response.body, response.content_type);
}

}  // namespace

std::chrono::seconds request_timeout(http::Method method, std::string_view path) {
    using namespace std::chrono_literals;
    if (method == http::Method::get) return path == "/api/wifi/scan" ? 30s : 5s;
    return path == "/api/wifi" ? 30s : 15s;
}

std::expected<json, std::string> ApiClient::get(std::string_view path) const {
    const std::string url = base_url + std::string(path);
    const auto response = http_client.send({
        .method = http::Method::get,
        .url = url,
        .time_limit = request_timeout(http::Method::get, path),
    });
    if (!response) {
        return std::unexpected(
            fmt::format("error sending request for url ({}): {}", url, response.error().message));
    }
    auto value = read_reply_json(body_text(*response));
    if (!value) return std::unexpected(fmt::format("{}: {}", decode_error, value.error()));
    return value;
}

std::expected<std::vector<std::string>, std::string> ApiClient::get_string_list(
    std::string_view path) const {
    const auto value = get(path);
    if (!value) return std::unexpected(value.error());
    try {
        return value->get<std::vector<std::string>>();
    } catch (const json::exception& error) {
        return std::unexpected(fmt::format("{}: {}", decode_error, reader_message(error)));
    }
}

std::expected<json, std::string> ApiClient::post(std::string_view path, const json& body) const {
    const std::string url = base_url + std::string(path);
    const auto response = http_client.send({
        .method = http::Method::post,
        .url = url,
        .body = http::Body{.content_type = "application/json", .bytes = compact_json(body)},
        .time_limit = request_timeout(http::Method::post, path),
    });
    if (!response) {
        const http::Error& error = response.error();
        if (error.stage == http::Stage::before_response) {
            return std::unexpected(
                fmt::format("POST {} connection error: error sending request for url ({}): {}",
                            path, url, error.message));
        }
        return std::unexpected(fmt::format("POST {} read body error: {}", path, error.message));
    }
    const std::string text = body_text(*response);
    log::get(log::api_target)
        .info("POST {} -> {} {}", path, response->status, quoted_for_log(text));
    auto value = read_reply_json(text);
    if (!value) {
        return std::unexpected(
            fmt::format("POST {} parse error: {} | body: {}", path, value.error(), text));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(fmt::format("POST {} HTTP {}: {}", path, response->status, text));
    }
    return value;
}

}  // namespace veydra::api
