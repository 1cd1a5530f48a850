// What a provider's credential chain reads from the machine: the process's
// variables (each chain names those it looks at) and the wall clock that
// tokens' ends are judged by. Tests hand in their own of both.
#pragma once

#include <chrono>
#include <functional>

#include "core/process.hpp"

namespace quvela::compute::cloud {

struct CredentialEnvironment {
    process::Environment variables = process::inherited_environment();
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

}  // namespace quvela::compute::cloud
