/*
 * Passes the command line to the shell's run function and returns its result as the exit code.
 */
#include "shell.hpp"

int main(int argc, char** argv) {
    return quvela::desktop::run(argc, argv);
}
