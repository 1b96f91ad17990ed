// The program's start-up sequence.
#pragma once

namespace veydra {

// Runs the program until it exits and returns the process's exit status.
int run();

}  // namespace veydra
