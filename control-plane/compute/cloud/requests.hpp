// What the providers' job requests share (each provider's builder is its
// requests unit): the pieces the builders and the Kubernetes manifest take
// alike, and the digest of a request's canonical form, by which the gateways
// recognise a repeated submission.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compute/cloud/stage.hpp"

namespace quvela::compute::cloud {

// The container image of the Google Cloud, Azure and Kubernetes requests.
std::string _selected_image(const StagedJob& staged, const std::string& default_image);
// The smallest whole number of MiB not below `memory_gib` GiB.
std::int64_t memory_mib(double memory_gib);
// SHA-256 of the request's canonical JSON (sorted keys, no spaces, non-ASCII
// escaped), lower-case hexadecimal.
std::string request_digest(const Json& request);

// The id's 32 hexadecimal digits, without its hyphens.
std::string hex_id(const Uuid& id);
// The texts as a JSON array.
Json text_list(const std::vector<std::string>& items);
// ValueError(message) for a job of more than one node.
void require_one_node(const StagedJob& staged, const char* message);

}  // namespace quvela::compute::cloud
