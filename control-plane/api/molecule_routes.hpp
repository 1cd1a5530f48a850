// The molecule library over HTTP: chemistry capability, analysis, revisions,
// export files and input references, and the structure editor's service
// root. Analyses run on the worker pool; the store is touched on the loop.
#pragma once

#include <memory>

#include "api/chemistry/molecule_toolkit.hpp"
#include "api/requests.hpp"

namespace quvela::api {

class Application;

void register_molecule_routes(Application& app);
// The routes with their own toolkit (tests hand in one of theirs).
void register_molecule_routes(Application& app, std::shared_ptr<chemistry::MoleculeToolkit> toolkit);

// Answers HttpError 422, 503 or 500 with the toolkit error's text.
chemistry::AnalysisRequest analysis_request(const MoleculeAnalyzeRequest& request);
chemistry::AnalysisRequest analysis_request(const MoleculeCreate& request);

// A revision built from an analysis, not stored.
domain::MoleculeDocument document_from_analysis(const MoleculeCreate& request,
                                                const chemistry::MoleculeAnalysis& analysis,
                                                std::optional<Uuid> family_id = std::nullopt,
                                                std::optional<Uuid> parent_revision_id = std::nullopt,
                                                std::int64_t revision = 1);

}  // namespace quvela::api
