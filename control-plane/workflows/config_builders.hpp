// The workflow configuration (workflow/config.json) of a run: the one
// document a workflow script reads. Nine workflows get named keys with fixed
// defaults for what the user left out; six get every given parameter copied
// through. A value the user gave is never altered, since the provenance check
// later compares the configuration with the run.
#pragma once

#include <map>
#include <string>

#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::workflows {

// `staged_inputs`: logical name -> what input staging produced (a bundle
// path, a bare pdb identifier or the URI itself). Throws
// WorkflowValidationError for a workflow without a builder.
Json compile_workflow_config(const domain::RunSpec& run, const std::map<std::string, std::string>& staged_inputs);

}  // namespace quvela::workflows
