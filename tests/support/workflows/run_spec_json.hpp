// Test and benchmark support: the JSON form of a run specification with
// fixed identities and timestamps, so that bundles built from it are the
// same from run to run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "portable/json.hpp"

namespace quvela::workflows::testing {

// Shared by every specification built here, so a test that needs two distinct runs must replace
// the id in one of them.
inline constexpr const char* RUN_ID = "5f0c6f4e-2b1a-4c39-9d2e-7a8b9c0d1e2f";

// The checksum and size are null unless given, which describes an input whose content has not been
// pinned. The media type is null in every case.
inline Json input_ref(std::string name, std::string uri, Json sha256 = nullptr, Json size = nullptr) {
    return Json::object({{"logical_name", std::move(name)}, {"uri", std::move(uri)}, {"sha256", std::move(sha256)},
                         {"size_bytes", std::move(size)}, {"media_type", nullptr}});
}

// The workflow, mode, inputs and GPU count are the caller's choice, and everything else is
// constant. No clock or random source is read, so equal arguments give equal JSON. Parameters
// start as an empty object; a test that needs some sets them on the result.
inline Json run_spec_json(std::string workflow, std::string mode, JsonArray inputs, std::int64_t gpus = 0) {
    return Json::object({
        {"schema_version", "1.0"},
        {"id", RUN_ID},
        {"project_id", "0b6e1b52-8a0e-4d63-bc1f-2f1e5d6c7b8a"},
        {"workflow_id", std::move(workflow)},
        {"workflow_version", "0.1.0"},
        {"mode", std::move(mode)},
        {"inputs", Json(std::move(inputs))},
        {"parameters", Json::object()},
        {"resources", Json::object({{"cpus", 1}, {"memory_gib", 4.0}, {"gpus", gpus}, {"gpu_type", nullptr},
                                    {"walltime_minutes", 60}, {"nodes", 1}})},
        {"environment", Json::object({{"mode", "native"}, {"modules", Json::array()}, {"conda_environment", nullptr},
                                      {"container_image", nullptr}, {"container_digest", nullptr}})},
        {"checkpoint_policy", Json::object({{"mode", "disabled"}, {"interval_minutes", nullptr}, {"retain_latest", 2}})},
        {"random_seed", nullptr},
        {"created_at", "2026-12-15T08:00:00+00:00"},
    });
}

}  // namespace quvela::workflows::testing
