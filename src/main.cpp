#include "app.hpp"

int main() {
    return veydra::run();
}
