/*
 * Small stateless helpers that turn a staged job into parts of a provider request, plus the digest
 * of a finished one. The digest is taken over canonical JSON, so the order in which a builder
 * added its keys does not change it.
 */
#include "compute/cloud/requests.hpp"

#include <cmath>

#include "core/digest.hpp"

namespace quvela::compute::cloud {

std::string hex_id(const Uuid& id) {
    std::string out;
    for (char c : id.str())
        if (c != '-') out.push_back(c);
    return out;
}

Json text_list(const std::vector<std::string>& items) {
    JsonArray out;
    out.reserve(items.size());
    for (const std::string& item : items) out.emplace_back(item);
    return Json(std::move(out));
}

void require_one_node(const StagedJob& staged, const char* message) {
    if (staged.resources.nodes != 1) throw ValueError(message);
}

std::string _selected_image(const StagedJob& staged, const std::string& default_image) {
    const domain::EnvironmentSpec& environment = staged.environment;
    if (environment.mode != domain::EnvironmentMode::container || !environment.container_image)
        return default_image;
    std::string image = *environment.container_image;
    // An image that already holds '@' keeps its own digest instead of gaining a second.
    if (environment.container_digest && image.find('@') == std::string::npos)
        image += "@" + *environment.container_digest;
    return image;
}

// Rounds up so that a job is not given less than it asked for: 0.1 GiB is 102.4 MiB, hence 103.
std::int64_t memory_mib(double memory_gib) { return static_cast<std::int64_t>(std::ceil(memory_gib * 1024.0)); }

std::string request_digest(const Json& request) { return sha256_hex(write_json(request, JsonFormat::canonical_ascii())); }

}  // namespace quvela::compute::cloud
