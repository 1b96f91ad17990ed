// Fetching from the update server: a GET whose body is read only after a success status and
// only up to a size bound; the release package's download, with the progress the page follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"
#include "http.hpp"

namespace veydra::updater {

bool is_https(std::string_view url);
bool is_success(int status);

struct Fetched {
    int status = 0;
    std::string body;  // read only for a status from 200 to 299
};

struct FetchRequest {
    std::string url;
    std::string_view accept;
    std::chrono::milliseconds time_limit;
    std::uint64_t size_limit;
    // Both optional: a successful head has arrived; a chunk of its body has.
    std::function<void(const http::Head&)> on_success{};
    std::function<void(std::string_view)> on_chunk{};
};

// A GET of `request.url` whose body is read only after a success status, and only up to the
// size limit: a body announced larger is not read at all.
std::expected<Fetched, std::string> fetch(const http::Client& client, const FetchRequest& request);

// One progress message of a download, as the page receives it: {"event": "Started",
// "data": {"contentLength": N or null}}, {"event": "Progress", "data": {"chunkLength": N}},
// {"event": "Finished"}.
using Progress = std::function<void(const bridge::Value& message)>;

// Downloads the package at `url`, an HTTPS URL, of at most `size_limit` bytes, reporting
// progress.
std::expected<std::string, std::string> download_package(const http::Client& client,
                                                         const std::string& url,
                                                         std::uint64_t size_limit,
                                                         const Progress& progress);

}  // namespace veydra::updater
