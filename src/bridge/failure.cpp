/*
 * Builds a failure's JSON with code and text first; a detail of either name replaces that member.
 */
#include "bridge/failure.hpp"

namespace veydra::bridge {

nlohmann::ordered_json to_json(const Failure& failure) {
    nlohmann::ordered_json value{{"code", failure.code.name()}, {"text", failure.text}};
    for (const auto& [key, detail] : failure.details.items()) value[key] = detail;
    return value;
}

}  // namespace veydra::bridge
