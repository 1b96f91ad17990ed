#include "app.hpp"

int main() { veydra::run(); }
