// A failure in a test's message reads as the page receives it.
#pragma once

#include <ostream>

#include "bridge/failure.hpp"

namespace veydra::bridge {

inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << to_json(failure).dump();
}

}  // namespace veydra::bridge
