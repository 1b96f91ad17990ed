// Hands the page's links to its own sites to the desktop's default handler, so that they open
// in the person's own browser instead of the program's window.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/registry.hpp"

namespace veydra::opener {

// True for an https address, on its default port and without user information, on one of the
// hosts the page opens (contract::openable_hosts), in any case. The web view asks the same
// question of a clicked link.
bool is_openable_url(std::string_view url);

// Opens `url` somewhere outside the program and calls `done` once, on the UI thread or any
// other, with success or an error text.
using LaunchDone = std::function<void(std::expected<void, std::string>)>;
using Launcher = std::function<void(const std::string& url, LaunchDone done)>;

// The desktop's default handler for the URL's scheme, asked asynchronously.
Launcher default_launcher();

// "opener.open_url" with {"url": string}: refuses any URL that is not openable, with a log
// line, hands the others to `launcher` and answers null or the launcher's error text.
void add_opener_operations(bridge::Registry& registry, Launcher launcher = default_launcher());

}  // namespace veydra::opener
