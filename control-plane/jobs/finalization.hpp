// Checks of a run's result manifest: the document the generated entry script
// writes on the target, read back before a job may succeed. The fetching,
// verification and recording around it are operations of the Orchestrator.
#pragma once

#include <filesystem>
#include <string>

#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::jobs {

// The manifest's own name, relative to the attempt's artifact directory.
inline constexpr std::string_view RESULT_MANIFEST_NAME = "result-manifest.json";

// Raises OrchestrationError with the first failed check: its form, status,
// execution mode, evidence label, provenance and artifact metadata.
void validate_result_manifest(const Json& manifest, const domain::RunSpec& run_spec);

}  // namespace quvela::jobs
