// The control plane's check of a result's provenance record: the record that
// the bundle's entry script built on the compute target must belong, field by
// field, to the immutable run specification that was asked for. Pure; the
// bundle-side twin of these rules is resources/quvela/workflows/provenance.py.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "portable/json.hpp"

namespace quvela::workflows {

QUVELA_ERROR_KIND(ProvenanceValidationError, ValueError);

// Fails with ProvenanceValidationError at the first gap or disagreement.
// `run_spec` is the RunSpec's JSON form.
void validate_result_provenance(const Json& provenance, const Json& run_spec);

// The engine names that a result of this run may report.
std::set<std::string> accepted_engine_names(const Json& run_spec);

// Whether an accelerator text is evidence that a GPU ran the engine.
bool gpu_evidence(std::string_view accelerator);

}  // namespace quvela::workflows
