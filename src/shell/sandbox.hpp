// WebKit's sandbox for the web process: bubblewrap puts the process that runs the page in
// namespaces of its own, with a read-only view of the system and no network of its own.
#pragma once

#include <expected>
#include <string>

namespace veydra::shell {

// Whether the sandbox can run on this machine, found by trying: bubblewrap where WebKit
// starts it, making the namespaces WebKit asks of it. Where it cannot, WebKit would fail to
// start the page at all; the reason is bubblewrap's own.
std::expected<void, std::string> web_sandbox_usable();

}  // namespace veydra::shell
