// Reaching below the HTTP server to the connection a request arrived on.
#pragma once

#include <httplib.h>

namespace veydra::boxsim {

// Shuts down the request's connection so that nothing, not even a status line, reaches the
// client. The server keeps no handle to its connections, so the socket is found among the
// process's descriptors by its two addresses. Returns false when it cannot be found.
bool cut_connection(const httplib::Request& request);

}  // namespace veydra::boxsim
