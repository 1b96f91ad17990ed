// Faults the box can be told to show on its interface, and how they are described in JSON.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json_fields.hpp"

namespace veydra::boxsim {

// An answer that replaces the box's own.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// How a faulty answer ends its connection.
enum class Cut {
    none,
    no_reply,    // closed before anything is sent
    short_body,  // the head announces more body than follows, then the connection is closed
};

// A fault on one path, whatever the method.
struct PathFault {
    std::chrono::milliseconds delay{0};
    std::optional<Reply> reply;  // absent: the box answers as usual, after the delay
    Cut cut = Cut::none;
    std::optional<int> times;  // answers left before the fault goes away; absent: until cleared
};

struct PathFaultRequest {
    std::string path;
    PathFault fault;
};

// Text for the open status streams, written as given, one write per piece.
struct RawWrite {
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap{0};  // pause between two pieces
};

// {"path", "status", "body" | "body_hex" | "body_base64", "content_type", "delay_ms", "cut",
// "times"}
std::expected<PathFaultRequest, std::string> parse_path_fault(const Json& request);

// {"chunks": [text | {"hex": ...} | {"base64": ...}, ...], "gap_ms"}
std::expected<RawWrite, std::string> parse_raw_write(const Json& request);

}  // namespace veydra::boxsim
