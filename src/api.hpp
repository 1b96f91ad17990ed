// ApiClient: every request to the box's HTTP interface apart from the status stream.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/failure.hpp"
#include "http.hpp"

namespace veydra::api {

// Where the box always answers.
inline constexpr std::string_view box_base_url = "http://192.168.100.1:4430";

// The time limit of a request, covering the whole exchange. Paths are compared as whole
// texts: "/api/wifi/scan" is not "/api/wifi".
std::chrono::seconds request_timeout(http::Method method, std::string_view path);

// A client bound to the box's base address. Copies share the HTTP client and its pool;
// nothing in it changes after construction, so any number of requests may run at once.
//
// A failure carries the code the page words it by: the box out of reach, too slow, its reply
// unreadable, or (for a POST) its refusal with the status it answered and, when its JSON reply
// names them as texts, its own `error` code and `message` as details `box_error` and
// `box_message`. The failure's text is the one log lines keep.
struct ApiClient {
    std::string base_url;  // no trailing slash
    http::Client http_client;

    // GET base_url + path, the reply read as JSON whatever its status. The failure texts are
    // "error sending request for url (URL): cause" and "error decoding response body: cause".
    std::expected<nlohmann::json, bridge::Failure> get(std::string_view path) const;

    // The same, the reply read as a list of texts.
    std::expected<std::vector<std::string>, bridge::Failure> get_string_list(
        std::string_view path) const;

    // POST `body` (compact JSON, members sorted by name) to base_url + path. Succeeds with the
    // reply's JSON when its status is 2xx; logs every reply that was read.
    std::expected<nlohmann::json, bridge::Failure> post(std::string_view path,
                                                        const nlohmann::json& body) const;
};

}  // namespace veydra::api
