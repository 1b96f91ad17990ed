// Why a call failed, as it crosses the bridge: a code the page words in the person's language,
// the details that code names, and the back end's own account, which log lines keep.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/contract.hpp"

namespace veydra::bridge {

using ErrorCode = contract::ErrorCode;

struct Failure {
    ErrorCode code;
    std::string text;  // for the log: never shown to the person
    // Members sent beside the code and the text, such as the status a box refused with.
    nlohmann::ordered_json details = nlohmann::ordered_json::object();

    bool operator==(const Failure&) const = default;
};

// {"code": …, "text": …} followed by the details' members.
nlohmann::ordered_json to_json(const Failure& failure);

}  // namespace veydra::bridge
