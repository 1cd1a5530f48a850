#include "api/workflow_routes.hpp"
#include "api/routes.hpp"

#include <sys/stat.h>

#include <system_error>

#include "api/app.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "async.hpp"
#include "guards.hpp"
#include "redaction.hpp"
#include "workflows/fasta.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {

using namespace domain;
namespace fs = std::filesystem;

namespace {

const WorkflowDefinition& workflow_or_404(const AppState& state, std::string_view workflow_id) {
    try {
        return state.registry->get(workflow_id);
    } catch (const workflows::WorkflowNotFoundError&) {
        throw HttpError(404, "Workflow not found.");
    }
}

[[noreturn]] void unprocessable(std::string_view message) {
    throw HttpError(422, redact_sensitive_text(message));
}

workflows::FastaInspection inspect_path(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ValueError("Symbolic-link FASTA inputs are not allowed.");
    return workflows::inspect_fasta(path);
}

}  // namespace

asio::awaitable<FastaInspectionView> inspect_fasta_uri(std::string uri) {
    std::optional<workflows::FastaInspection> inspection;
    std::optional<std::string> refusal;
    try {
        fs::path path = file_uri_to_path(uri);
        auto work = [path] { return inspect_path(path); };
        inspection = co_await offload(std::move(work));
    } catch (const workflows::UnicodeDecodeError&) {
        refusal = "The FASTA must be UTF-8 text.";
    } catch (const workflows::FileNotFoundError&) {
        refusal = "The selected FASTA file is not available.";
    } catch (const FileError& e) {
        refusal = redact_sensitive_text(e.what());
    } catch (const ValueError& e) {
        refusal = redact_sensitive_text(e.what());
    } catch (const std::system_error& e) {
        refusal = redact_sensitive_text(e.what());
    }
    if (refusal) unprocessable(*refusal);

    FastaInspectionView view;
    view.filename = inspection->filename;
    view.record_count = inspection->record_count;
    view.total_residues = inspection->total_residues;
    view.first_record_residues = inspection->first_record_residues;
    std::optional<std::string> issue = workflows::single_protein_fasta_issue(*inspection);
    view.accepted = !issue;
    view.message = issue ? *issue
                         : "Ready: 1 protein record with " +
                               workflows::with_thousands_separators(inspection->first_record_residues) +
                               " residues.";
    co_return view;
}

void register_workflow_routes(Application& app) {
    Router& router = app.router();
    const AppState* state = &app.state();

    router.add("GET", "/api/v1/workflows", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        bool include_planned = query_flag(c.request, "include_planned", true);
        JsonArray items;
        for (const WorkflowDefinition& definition : state->registry->list(include_planned))
            items.push_back(to_json(definition));
        co_return HttpResponse::json(200, Json(std::move(items)));
    });

    router.add("POST", "/api/v1/workflows/protein.structure_prediction/inspect-fasta",
               [](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   FastaInspectRequest body = read_body<FastaInspectRequest>(c.request);
                   FastaInspectionView view = co_await inspect_fasta_uri(std::move(body.uri));
                   co_return HttpResponse::json(200, to_json(view));
               });

    router.add("GET", "/api/v1/workflows/{workflow_id}/schema", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        const WorkflowDefinition& definition = workflow_or_404(*state, c.path_param("workflow_id"));
        Json full = to_json(definition);
        co_return HttpResponse::json(200, Json::object({
                                              {"id", Json(definition.id)},
                                              {"version", Json(definition.version)},
                                              {"readiness", *full.find("readiness")},
                                              {"runnable", Json(definition.is_runnable())},
                                              {"supported_modes", *full.find("supported_modes")},
                                              {"inputs", definition.input_schema},
                                              {"parameters", definition.parameter_schema},
                                              {"limitations", *full.find("limitations")},
                                          }));
    });

    if (!state->repository) return;  // the routes below read compute profiles

    router.add("POST", "/api/v1/workflows/{workflow_id}/preflight",
               [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   std::string workflow_id = c.path_param("workflow_id");
                   WorkflowPreflightRequest body = read_body<WorkflowPreflightRequest>(c.request);
                   ComputeProfile profile = profile_or_404(*state, body.profile_id);
                   workflows::WorkflowEnvironmentPreflight preflight = co_await workflow_environment_preflight(
                       *state, std::move(workflow_id), std::move(profile), std::move(body.parameters));
                   co_return HttpResponse::json(200, to_json(preflight));
               });
}

}  // namespace quvela::api
