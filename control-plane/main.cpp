/*
 * Hands the arguments after the program name to `run_entry_mode` and returns its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "api/entry_modes.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quvela::api::run_entry_mode(args, std::cout, std::cerr);
}
