// Runs Debian's python3 (the interpreter that has Debian's python3-* packages)
// so that tests can compare our output with CPython's on the same input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvela::testing {

struct PythonResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `python3 -c program` with `input` on standard input; extra arguments
// follow the program. PYTHONPATH holds the resource root so that bundle-side
// modules import as in a bundle.
PythonResult run_python(std::string_view program, std::string_view input = {},
                        const std::vector<std::string>& args = {});

// As run_python, but fails the current test (and returns "") when Python
// exits non-zero.
std::string python_output(std::string_view program, std::string_view input = {},
                          const std::vector<std::string>& args = {});

std::string python_executable();
std::string resource_dir();

}  // namespace quvela::testing
