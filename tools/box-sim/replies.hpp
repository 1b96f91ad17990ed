// JSON answers shared by the box and control interfaces.
#pragma once

#include <httplib.h>

#include <string>

#include "json_fields.hpp"

namespace veydra::boxsim {

inline void send_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// {"ok":true} followed by the members of `extra`.
inline void send_ok(httplib::Response& response, const Json& extra = Json::object()) {
    Json body{{"ok", true}};
    body.update(extra);
    send_json(response, 200, body);
}

inline void send_error(httplib::Response& response, int status, const std::string& code,
                       const std::string& message) {
    send_json(response, status, Json{{"error", code}, {"message", message}});
}

}  // namespace veydra::boxsim
