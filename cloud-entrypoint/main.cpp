// quvela-cloud-entrypoint: runs one verified cloud stage (see entry.hpp).
// The object-store clients join this build store by store; until one is
// here, a stage on its store ends as "provider client library unavailable".
#include <iostream>

#include "entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quvela::worker::entry_main(
        arguments, [](const quvela::worker::StageLocation&) { return std::unique_ptr<quvela::worker::ObjectStore>(); },
        std::cout, std::cerr);
}
