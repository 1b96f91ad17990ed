// The two HTTP interfaces of the simulator.
#pragma once

#include <httplib.h>

#include "box.hpp"

namespace veydra::boxsim {

// The box's own interface, with the faults the box was told to show.
void install_box_routes(httplib::Server& server, Box& box);

// The control interface that changes the box while it runs.
void install_control_routes(httplib::Server& server, Box& box);

}  // namespace veydra::boxsim
