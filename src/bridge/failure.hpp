// Why a call failed, as it crosses the bridge: a code the page words in the person's language,
// the details that code names, and the back end's own account, which log lines keep.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/contract.hpp"

namespace veydra::bridge {

// One of the contract's error codes, checked where it is written: a code the page does not
// know fails the build.
class ErrorCode {
  public:
    consteval ErrorCode(std::string_view name) : name_(name) {  // NOLINT: implicit on purpose
        if (std::ranges::find(contract::errors, name) == contract::errors.end()) {
            throw "not an error code of the contract";
        }
    }

    std::string_view name() const { return name_; }
    bool operator==(const ErrorCode&) const = default;

  private:
    std::string_view name_;
};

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
