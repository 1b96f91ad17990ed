// The program's start-up sequence.
#pragma once

namespace veydra {

// Starts the program and runs it until it is asked to end; then ends the process with the
// exit status, without waiting for background tasks such as the status stream.
[[noreturn]] void run(int argc, char** argv);

}  // namespace veydra
