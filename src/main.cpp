/*
 * Passes the command line to veydra::run and exits with 0 once that returns.
 */
#include "app.hpp"

int main(int argc, char** argv) {
    veydra::run(argc, argv);
}
