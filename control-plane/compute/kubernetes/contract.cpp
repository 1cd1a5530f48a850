/*
 * Holds the body of the subpath check that the stage's schema runs, and a default stage
 * restoration that does nothing.
 */
#include "compute/kubernetes/contract.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::kubernetes {

namespace rules {

void mount_subpath(std::string& value) {
    static const Regex pattern("[A-Za-z0-9][A-Za-z0-9._/-]{0,1023}");
    constexpr const char* message = "mount_subpath must be a safe relative path";
    if (!pattern.matches(value)) throw ValueError(message);
    // The pattern lets dots and slashes through, so "a/../b" passes it and is refused here.
    for (const std::string& part : text::split(value, '/'))
        if (part == "..") throw ValueError(message);
}

}  // namespace rules

void KubernetesWorkspace::restore_stage(const KubernetesStage&, const KubernetesProfileConfig&) {}

}  // namespace quvela::compute::kubernetes
