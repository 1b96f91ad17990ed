/*
 * Streams GET responses into memory under a byte limit and builds the package download on top of
 * that. fetch hands the HTTP client two handlers that share the result and a refusal text: the
 * head handler decides whether the body is wanted, the chunk handler collects it. download_package
 * adds the HTTPS check, turns the same two moments into "Started" and "Progress" messages, and
 * sends "Finished" once the body is complete.
 */
#include "updater/download.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "log.hpp"
#include "updater/ascii.hpp"

namespace veydra::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto download_time_limit = 1h;

// A null `data` leaves the key out altogether, which is how "Finished" becomes a message with just
// its event.
bridge::Value progress_message(std::string_view event, bridge::Value data) {
    bridge::Value message{{"event", event}};
    if (!data.is_null()) message["data"] = std::move(data);
    return message;
}

}  // namespace

bool is_https(std::string_view url) {
    return lower_case(url.substr(0, 8)) == "https://";
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::expected<Fetched, std::string> fetch(const http::Client& client, const FetchRequest& request) {
    Fetched fetched;
    std::optional<std::string> too_large;
    const http::StreamHandler handler{
        .on_head =
            [&](const http::Head& head) {
                // Set before any decision to stop, so the caller learns the status even when the
                // body is not read, such as 404 with an empty body.
                fetched.status = head.status;
                if (!is_success(head.status)) return http::Flow::stop;
                // Refused before a byte of a body that would be refused anyway.
                if (head.content_length > request.size_limit) {
                    // An absent length compares less than any limit, so a response that announces
                    // none passes this test and is bounded chunk by chunk instead.
                    too_large =
                        fmt::format("the response announces {} bytes, more than the {} allowed",
                                    *head.content_length, request.size_limit);
                    return http::Flow::stop;
                }
                if (request.on_success) request.on_success(head);
                return http::Flow::proceed;
            },
        .on_chunk =
            [&](std::string_view chunk) {
                // The body never grows past the limit, so this subtraction cannot wrap around.
                // With a limit of 10 and 8 bytes held, a chunk of 3 is refused because 3 > 2.
                if (chunk.size() > request.size_limit - fetched.body.size()) {
                    too_large =
                        fmt::format("the response is larger than {} bytes", request.size_limit);
                    return http::Flow::stop;
                }
                fetched.body.append(chunk);
                if (request.on_chunk) request.on_chunk(chunk);
                return http::Flow::proceed;
            },
    };
    const auto ended = client.stream({.url = request.url,
                                      .headers = {{"Accept", std::string(request.accept)}},
                                      .time_limit = request.time_limit,
                                      .redirects = http::Redirects::https_only},
                                     handler);
    if (!ended) return std::unexpected(ended.error().message);
    if (too_large) return std::unexpected(*too_large);
    return fetched;
}

std::expected<std::string, std::string> download_package(const http::Client& client,
                                                         const std::string& url,
                                                         std::uint64_t size_limit,
                                                         const Progress& progress) {
    if (!is_https(url)) {
        return std::unexpected(fmt::format("the update package URL {} does not use HTTPS", url));
    }
    log::get(log::updater_target).info("Downloading the update from {}", url);
    const auto fetched = fetch(
        client, {.url = url,
                 .accept = "application/octet-stream",
                 .time_limit = download_time_limit,
                 .size_limit = size_limit,
                 .on_success =
                     [&](const http::Head& head) {
                         const nlohmann::json length =
                             head.content_length ? nlohmann::json(*head.content_length) : nullptr;
                         progress(progress_message("Started", {{"contentLength", length}}));
                     },
                 .on_chunk =
                     [&](std::string_view chunk) {
                         progress(progress_message("Progress", {{"chunkLength", chunk.size()}}));
                     }});
    if (!fetched) {
        return std::unexpected(
            fmt::format("cannot download the update package: {}", fetched.error()));
    }
    // fetch returns a 404 as a result, not as an error, so the status needs its own test before
    // the body is taken for a package.
    if (!is_success(fetched->status)) {
        return std::unexpected(
            fmt::format("cannot download the update package: the server answered {}",
                        http::status_text(fetched->status)));
    }
    progress(progress_message("Finished", nullptr));
    return std::move(fetched->body);
}

}  // namespace veydra::updater
