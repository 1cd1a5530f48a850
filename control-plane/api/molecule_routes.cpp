/*
 * Serves the molecule library: handlers check the request, hand slow toolkit and file work to
 * offload, and answer with JSON or a file. Creating and revising a molecule share one path, from
 * analysis through document_from_analysis to store_revision. Worker jobs return their known
 * failures as a status and a message, which the waiting coroutine throws as an HttpError. The
 * handlers share one toolkit, so a capability refresh also affects later analyses. They also hold
 * a reference to the application's state, which must outlive the routes.
 */
#include "api/molecule_routes.hpp"

#include "api/app.hpp"
#include "api/chemistry/molecule_library.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "core/async.hpp"
#include "core/digest.hpp"
#include "persistence/repository.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::api {

namespace {

using chemistry::MoleculeAnalysis;
using chemistry::MoleculeToolkit;

// Being noreturn, it can close a chain of branches without a value to return. The location is the
// pair "query" and the parameter's name, in the same form as the "body" and "name" pair used for a
// blank molecule name.
[[noreturn]] void invalid_query(std::string_view name, std::string msg, std::string type) {
    throw RequestValidationError({FieldError{{"query", std::string(name)}, std::move(msg), std::move(type)}});
}

// An absent parameter gives nullopt, which callers treat as no filter. One that is present but
// malformed, even empty, is refused, so a typing error cannot silently widen a listing.
std::optional<Uuid> query_uuid(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> raw = request.query_param(name);
    if (!raw) return std::nullopt;
    const std::string& text = *raw;
    // Two shapes are accepted: 32 characters, or 36 with hyphens at positions 8, 13, 18 and 23.
    // "nope" has 4 characters and fails at once.
    bool plain = text.size() == 32 || (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
                                       text[23] == '-');
    // The loop below lets hyphens through for the 36-character form, so a 32-character text
    // containing one has to be ruled out here.
    if (plain && text.size() == 32 && text.find('-') != std::string::npos) plain = false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes beyond ASCII.
    for (char c : text)
        if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) plain = false;
    // Uuid::parse has the last word; a text it rejects falls through to the same error as a wrong
    // shape.
    if (plain)
        if (auto id = Uuid::parse(text)) return id;
    invalid_query(name, "Input should be a valid UUID", "uuid_parsing");
}

// A name of white space alone passes the body's length rule but is empty
// once trimmed; it is refused before any worker starts.
void require_named(const MoleculeCreate& body) {
    if (text::strip(body.name).empty())
        throw RequestValidationError(
            {FieldError{{"body", "name"}, "Molecule name must contain a non-blank character.", "value_error"}});
}

// Holds either an analysis, with status left at 0, or no analysis and the HTTP status and text to
// answer with.
struct AnalysisOutcome {
    std::optional<MoleculeAnalysis> analysis;
    int status = 0;
    std::string message;
};

// Runs the analysis through offload so that the coroutine's thread is not blocked by it. A refused
// structure becomes 422, a missing toolkit 503 and a failed run 500; other exceptions are not
// translated here. Both parameters are taken by value, so they live in the coroutine's frame and
// not with the caller.
asio::awaitable<MoleculeAnalysis> analyze_molecule(std::shared_ptr<MoleculeToolkit> toolkit,
                                                   chemistry::AnalysisRequest request) {
    // The job owns its request and a share of the toolkit, so it depends on nothing that belongs
    // to the HTTP request.
    auto work = [toolkit, request = std::move(request)]() -> AnalysisOutcome {
        try {
            return {toolkit->analyze(request), 0, {}};
        } catch (const chemistry::MoleculeValidationError& e) {
            return {std::nullopt, 422, e.what()};
        } catch (const chemistry::ChemistryUnavailableError& e) {
            return {std::nullopt, 503, e.what()};
        } catch (const chemistry::ChemistryExecutionError& e) {
            return {std::nullopt, 500, e.what()};
        }
    };
    AnalysisOutcome outcome = co_await offload(std::move(work));
    // A missing analysis is the one sign of failure; status and message have meaning only then.
    if (!outcome.analysis) throw HttpError(outcome.status, outcome.message);
    co_return std::move(*outcome.analysis);
}

// Saves the document and hands it back for the response. A conflict, such as a revision on a
// parent that is no longer the newest, becomes 409. The handlers look the project up beforehand,
// but they suspend during the analysis and the project may be gone by then, so a failed lookup is
// answered with 404 here too.
domain::MoleculeDocument store_revision(const AppState& state, const domain::MoleculeDocument& document) {
    try {
        state.repository->save_molecule(document);
    } catch (const persistence::StateConflictError& e) {
        throw HttpError(409, Json(std::string(e.what())));
    } catch (const LookupError&) {
        throw HttpError(404, "Project not found.");
    }
    return document;
}

// Builds the Content-Disposition value. An ASCII name is placed between quotes without escaping,
// so callers must pass one that has no quotes or line breaks.
std::string header_filename(const std::string& filename) {
    bool ascii = true;
    for (unsigned char c : filename) ascii = ascii && c < 0x80;
    if (ascii) return "attachment; filename=\"" + filename + "\"";
    // Letters beyond ASCII stay in the name through the extended parameter,
    // with a plain fallback for clients that read only the first.
    std::string fallback, encoded;
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Decoding first gives one underscore for each code point, not for each UTF-8 byte: "é.sdf"
    // becomes "_.sdf".
    for (char32_t c : text::decode(filename)) fallback += c < 0x80 ? static_cast<char>(c) : '_';
    // The extended form works on bytes instead: "é" is C3 A9 in UTF-8, so "é.sdf" becomes
    // "%C3%A9.sdf".
    for (unsigned char c : filename) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // The upper four bits give the first digit and the lower four the second, so byte 0xC3
            // is written as C and 3. The unsigned type of c keeps both indexes within 0 to 15.
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// The pattern is built on the first call and reused. It allows one lower-case letter and up to 127
// further characters, 128 in all: "ligand" matches, "Ligand" does not.
const Regex& logical_name_pattern() {
    static const Regex pattern("^[a-z][a-z0-9_.-]{0,127}$");
    return pattern;
}

}  // namespace

chemistry::AnalysisRequest analysis_request(const MoleculeAnalyzeRequest& request) {
    return {std::string(domain::to_text(request.input_format)), request.structure, request.generate_conformer,
            request.random_seed};
}

// Takes the same four fields as the overload above, so a structure is analysed alike whether or
// not it is to be stored. The name and the project do not reach the toolkit.
chemistry::AnalysisRequest analysis_request(const MoleculeCreate& request) {
    return {std::string(domain::to_text(request.input_format)), request.structure, request.generate_conformer,
            request.random_seed};
}

// Joins the user's fields with the computed ones. Each call makes a new id, so a revision is a
// document of its own, tied to earlier ones by family_id and parent_revision_id.
domain::MoleculeDocument document_from_analysis(const MoleculeCreate& request, const MoleculeAnalysis& analysis,
                                                std::optional<Uuid> family_id,
                                                std::optional<Uuid> parent_revision_id, std::int64_t revision) {
    domain::MoleculeDocument document;
    document.id = Uuid::random_v4();
    // Without a family the molecule starts a new one; a revision passes its parent's family and so
    // stays in the same line.
    document.family_id = family_id.value_or(Uuid::random_v4());
    document.project_id = request.project_id;
    document.parent_revision_id = parent_revision_id;
    document.revision = revision;
    // The same trimming as in require_named, so a name accepted there cannot end up empty here. "
    // my ligand/1  " is stored as "my ligand/1".
    document.name = text::strip(request.name);
    document.source_kind = request.source_kind;
    document.canonical_smiles = analysis.canonical_smiles;
    document.isomeric_smiles = analysis.isomeric_smiles;
    document.molblock = analysis.molblock;
    document.conformer_molblock = analysis.conformer_molblock;
    document.inchi = analysis.inchi;
    document.inchikey = analysis.inchikey;
    document.formal_charge = analysis.formal_charge;
    document.atom_count = analysis.atom_count;
    document.heavy_atom_count = analysis.heavy_atom_count;
    document.descriptors = analysis.descriptors;
    // The digest covers the molblock exactly as stored, not the conformer block.
    document.structure_sha256 = sha256_hex(analysis.molblock);
    document.conformer_seed = analysis.conformer_seed;
    document.warnings = analysis.warnings;
    document.created_at = utc_now();
    return domain::build(std::move(document));
}

void register_molecule_routes(Application& app, std::shared_ptr<MoleculeToolkit> toolkit) {
    Router& router = app.router();
    // The handlers below capture this reference and not a copy, so they see the state as it is
    // when a request arrives.
    const AppState& state = app.state();

    router.add("GET", "/api/v1/chemistry/capabilities",
               [toolkit](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   // The flag is read before the work is handed over, so the job does not touch
                   // the request. With refresh set, the toolkit looks again instead of repeating
                   // an earlier finding.
                   bool refresh = query_flag(c.request, "refresh", false);
                   auto work = [toolkit, refresh] { return toolkit->capability(refresh); };
                   chemistry::ChemistryCapability capability = co_await offload(std::move(work));
                   co_return HttpResponse::json(200, domain::to_json(capability));
               });

    router.add("GET", "/api/v1/chemistry/ketcher/info", [](RequestContext&) -> asio::awaitable<HttpResponse> {
        // Tells the structure editor that its server-side operations are off.
        throw HttpError(501, "Server-assisted Ketcher operations are not enabled in this local build.");
        // Never reached, but co_return makes the lambda a coroutine. Without it the exception
        // would leave the call itself and not the awaited result.
        co_return HttpResponse{};
    });

    router.add("POST", "/api/v1/molecules/analyze", [toolkit](RequestContext& c) -> asio::awaitable<HttpResponse> {
        MoleculeAnalyzeRequest body = read_body<MoleculeAnalyzeRequest>(c.request);
        MoleculeAnalysis analysis = co_await analyze_molecule(toolkit, analysis_request(body));
        co_return HttpResponse::json(200, domain::to_json(analysis));
    });

    // The name and the project are checked before the analysis, so a request that must fail anyway
    // does not occupy a worker.
    router.add("POST", "/api/v1/molecules", [toolkit, &state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        MoleculeCreate body = read_body<MoleculeCreate>(c.request);
        require_named(body);
        project_or_404(state, body.project_id);
        MoleculeAnalysis analysis = co_await analyze_molecule(toolkit, analysis_request(body));
        // The defaults of document_from_analysis apply here: a new family, no parent and revision
        // 1.
        domain::MoleculeDocument document = store_revision(state, document_from_analysis(body, analysis));
        co_return HttpResponse::json(201, domain::to_json(document));
    });

    router.add("GET", "/api/v1/molecules", [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        persistence::MoleculeQuery query;
        query.project_id = query_uuid(c.request, "project_id");
        // By default superseded revisions are left out; a molecule revised once gives one item, or
        // two with include_history.
        query.include_history = query_flag(c.request, "include_history", false);
        // An unknown project answers 404, which keeps it apart from a known project with an empty
        // list.
        if (query.project_id) project_or_404(state, *query.project_id);
        JsonArray items;
        for (const domain::MoleculeDocument& m : state.repository->list_molecules(query))
            items.push_back(domain::to_json(m));
        co_return HttpResponse::json(200, Json(std::move(items)));
    });

    router.add("GET", "/api/v1/molecules/{molecule_id}", [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(200, domain::to_json(molecule_or_404(state, path_uuid(c, "molecule_id"))));
    });

    router.add("POST", "/api/v1/molecules/{molecule_id}/revisions",
               [toolkit, &state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid parent_id = path_uuid(c, "molecule_id");
                   MoleculeCreate body = read_body<MoleculeCreate>(c.request);
                   domain::MoleculeDocument parent = molecule_or_404(state, parent_id);
                   // A family belongs to one project, so a revision may not carry the molecule
                   // into another. This is settled before the analysis starts.
                   if (body.project_id != parent.project_id)
                       throw HttpError(422, "Molecule revision must remain in its original project.");
                   require_named(body);
                   MoleculeAnalysis analysis = co_await analyze_molecule(toolkit, analysis_request(body));
                   // The family comes from the parent and the number is one higher, so a revision
                   // on revision 1 becomes 2. If another request has revised the same parent
                   // during the analysis, the conflict surfaces in store_revision as 409.
                   domain::MoleculeDocument document = store_revision(
                       state, document_from_analysis(body, analysis, parent.family_id, parent.id, parent.revision + 1));
                   co_return HttpResponse::json(201, domain::to_json(document));
               });

    router.add("GET", "/api/v1/molecules/{molecule_id}/export",
               [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid id = path_uuid(c, "molecule_id");
                   std::string format = c.request.query_param("format").value_or("sdf");
                   // Left without a value because each branch either sets it or ends in
                   // invalid_query, which does not return.
                   chemistry::ExportFormat chosen;
                   if (format == "sdf") chosen = chemistry::ExportFormat::sdf;
                   else if (format == "mol") chosen = chemistry::ExportFormat::mol;
                   else if (format == "smiles") chosen = chemistry::ExportFormat::smiles;
                   else invalid_query("format", "Input should be 'sdf', 'mol' or 'smiles'", "literal_error");
                   // The format is settled before the molecule is looked up, so an unknown format
                   // gives 422 even when the id is unknown as well.
                   chemistry::ExportedMolecule file = chemistry::export_molecule(molecule_or_404(state, id), chosen);
                   HttpResponse response;
                   response.status = 200;
                   response.set_header("Content-Type", file.media_type);
                   response.set_header("Content-Disposition", header_filename(file.filename));
                   response.body = std::move(file.content);
                   co_return response;
               });

    router.add("GET", "/api/v1/molecules/{molecule_id}/input-ref",
               [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid id = path_uuid(c, "molecule_id");
                   std::string logical_name = c.request.query_param("logical_name").value_or("ligand");
                   if (!logical_name_pattern().matches(logical_name))
                       invalid_query("logical_name", "String should match pattern '^[a-z][a-z0-9_.-]{0,127}$'",
                                     "string_pattern_mismatch");
                   domain::MoleculeDocument molecule = molecule_or_404(state, id);
                   // Copied so that the worker job holds its own path and does not reach into the
                   // shared state.
                   std::filesystem::path directory = state.data_directory;
                   struct Outcome {
                       std::optional<domain::InputRef> ref;
                       int status = 0;
                       std::string message;
                   };
                   // The molecule has already been read from the store; the job gets it by value
                   // and deals only with the file.
                   auto work = [directory, molecule = std::move(molecule), logical_name]() -> Outcome {
                       try {
                           return {chemistry::materialize_molecule_input(directory, molecule, logical_name), 0, {}};
                       } catch (const chemistry::MoleculeLibraryPathError& e) {
                           return {std::nullopt, 500, e.what()};
                       } catch (const chemistry::MoleculeInputMismatchError& e) {
                           // The file on disk no longer agrees with the saved revision. It is
                           // reported as a conflict and not as a server error, unlike a path
                           // problem above.
                           return {std::nullopt, 409, e.what()};
                       }
                   };
                   Outcome outcome = co_await offload(std::move(work));
                   if (!outcome.ref) throw HttpError(outcome.status, outcome.message);
                   co_return HttpResponse::json(200, domain::to_json(*outcome.ref));
               });
}

// One toolkit is made for the whole set of routes, so what a refresh finds also holds for
// analyses.
void register_molecule_routes(Application& app) {
    register_molecule_routes(app, std::make_shared<MoleculeToolkit>());
}

}  // namespace quvela::api
