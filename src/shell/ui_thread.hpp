// Handing work to the UI thread, which runs the GTK main loop.
#pragma once

#include <functional>

namespace veydra::shell {

// Queues `work` to run on the UI thread. Safe from any thread; work posted from one thread
// runs in the order it was posted, and never inside the call that posts it.
void post_to_ui(std::function<void()> work);

}  // namespace veydra::shell
