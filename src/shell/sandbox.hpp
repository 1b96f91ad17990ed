// WebKit's sandbox for the web process: bubblewrap puts the process that runs the page in
// namespaces of its own, with a read-only view of the system and no network of its own.
#pragma once

#include <glib.h>

#include <expected>
#include <string>

namespace veydra::shell {

// Whether the sandbox can run on this machine, found by trying: bubblewrap where WebKit
// starts it, making the namespaces WebKit asks of it. Where it cannot, WebKit would fail to
// start the page at all; the reason is bubblewrap's own.
//
// The trial starts when this is made and runs in a process of its own, so that it is over
// by the time WebKit, loaded meanwhile, needs the answer.
class SandboxTrial {
  public:
    SandboxTrial();
    ~SandboxTrial();
    SandboxTrial(const SandboxTrial&) = delete;
    SandboxTrial& operator=(const SandboxTrial&) = delete;

    // Waits for the trial's end; the first call only.
    std::expected<void, std::string> outcome();

  private:
    GPid pid_ = 0;
    int errors_ = -1;  // bubblewrap's standard error
    std::string spawn_error_;
};

}  // namespace veydra::shell
