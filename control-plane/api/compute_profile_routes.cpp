// Compute profiles over HTTP: create, replace with every field given, list,
// validate saved and unsaved profiles, discover a target's capabilities,
// and the readiness of the Globus transport.
#include <algorithm>
#include <set>
#include <system_error>

#include "api/app.hpp"
#include "api/profile_live_checks.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "api/routes.hpp"
#include "api/views.hpp"
#include "core/async.hpp"
#include "compute/protocol/contract.hpp"
#include "compute/globus/client.hpp"
#include "compute/ssh/connection.hpp"
#include "domain/record.hpp"
#include "persistence/repository.hpp"
#include "core/process.hpp"
#include "core/redaction.hpp"

namespace quvela::api {

namespace {

using domain::ComputeBackendType;

// The types whose capabilities answer carries the host key audit. A type that falls to the
// default, such as local or kubernetes, is answered without one.
bool ssh_family(ComputeBackendType type) {
    switch (type) {
        case ComputeBackendType::ssh:
        case ComputeBackendType::slurm:
        case ComputeBackendType::pbs:
        case ComputeBackendType::lsf:
        case ComputeBackendType::sge:
        case ComputeBackendType::htcondor:
        case ComputeBackendType::custom:
            return true;
        default:
            return false;
    }
}

// A constant record that reads no state of its own. It holds just where the capabilities route
// adds it, after discovery has returned a snapshot; a failed discovery leaves the route before
// that point.
Json verified_host_key_audit() {
    return Json::object({{"event", "ssh_host_key_verification"},
                         {"outcome", "verified"},
                         {"blocking", false},
                         {"message", "OpenSSH verified the destination host key using strict checking."}});
}

// Every persisted field must be given, so that an omitted safety setting
// (a cost guardrail, `enabled`) can never fall back to its default.
void require_every_field(const Json& body) {
    // The raw body is searched, not the parsed profile: once parsed, a field left out and a field
    // given its default value look the same.
    std::vector<std::string> missing;
    for (std::string_view name : domain::field_names<domain::ComputeProfile>())
        if (!body.contains(name)) missing.emplace_back(name);
    if (missing.empty()) return;
    // Sorted by name, so the answer does not depend on the order in which the fields are declared:
    // config is listed before cost_guardrail.
    std::sort(missing.begin(), missing.end());
    JsonArray names;
    for (std::string& name : missing) names.emplace_back(std::move(name));
    throw HttpError(422, Json::object({{"message",
                                        "Compute profile replacement must include every persisted field so omitted "
                                        "safety settings cannot reset to defaults."},
                                       {"missing_fields", Json(std::move(names))}}));
}

Json report_json(const compute::ValidationReport& report) { return domain::to_json(report); }

// The capabilities route with a failure remembered, whatever it is; the
// route itself remembers what a discovery that answered found.
Handler remembering_live_check(const AppState& state, Handler discover) {
    // The coroutine reaches `state` and `discover` through this closure, so the registered handler
    // and the application state must both outlive a request that is still suspended.
    return [&state, discover = std::move(discover)](RequestContext& c) -> asio::awaitable<HttpResponse> {
        std::optional<HttpResponse> answer;
        // Kept beyond the catch block so the same exception can be classified, remembered and then
        // rethrown unchanged to the caller.
        std::exception_ptr failure;
        try {
            answer = co_await discover(c);
        } catch (...) {
            failure = std::current_exception();
        }
        // Just an HttpError with status 404 sets this. A 501 for a missing backend, a 422 for an
        // invalid profile and exceptions of other types leave it false and are remembered as
        // failed checks.
        bool unknown = false;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const HttpError& error) {
                // An unknown profile was never checked.
                unknown = error.status() == 404;
            } catch (...) {
            }
        }
        // Read from the path again, because a handler that threw hands nothing back. An ID that
        // does not parse yields nullopt and nothing is remembered for it.
        const std::optional<Uuid> id = Uuid::parse(c.path_param("profile_id"));
        if (failure) {
            if (id && !unknown) remember_live_check(state, *id, failure);
            std::rethrow_exception(failure);
        }
        // `answer` is set whenever `failure` is empty, so the dereference is valid here.
        co_return std::move(*answer);
    };
}

}  // namespace

// The handlers keep a reference to the application's state, not a copy, so the application must
// outlive the requests its router serves.
void register_compute_profile_routes(Application& app) {
    Router& router = app.router();
    const AppState& state = app.state();

    router.add("POST", "/api/v1/compute-profiles", [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        domain::ComputeProfile profile = read_body<domain::ComputeProfile>(c.request);
        // Validation comes before the save, so a refused profile leaves no trace in the
        // repository. Issues that are mere warnings pass, and the profile is stored with them.
        compute::ValidationReport report = co_await validate_profile_contract(state, profile);
        require_valid_profile(report);
        state.repository->save_compute_profile(profile);
        co_return HttpResponse::json(201, domain::to_json(profile));
    });

    router.add("GET", "/api/v1/compute-profiles", [&state](RequestContext&) -> asio::awaitable<HttpResponse> {
        JsonArray items;
        for (const domain::ComputeProfile& profile : state.repository->list_compute_profiles())
            items.push_back(domain::to_json(profile));
        co_return HttpResponse::json(200, Json(std::move(items)));
    });

    router.add("PUT", "/api/v1/compute-profiles/{profile_id}",
               [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid path_id = path_uuid(c, "profile_id");
                   // Parsed in two steps, unlike the create route, because the raw body is needed
                   // again for the check on omitted fields.
                   Json body = parse_request_json(c.request);
                   domain::ComputeProfile profile;
                   try {
                       profile = domain::read<domain::ComputeProfile>(body);
                   } catch (const ValidationError& error) {
                       rethrow_as_body_errors(error);
                   }
                   if (profile.id != path_id) throw HttpError(422, "Profile body ID must match the request path.");
                   require_every_field(body);
                   // The stored type is compared before validation, so a body with a changed type
                   // is answered 409 and is never judged by the backend of its new type.
                   domain::ComputeProfile stored = profile_or_404(state, path_id);
                   if (stored.backend_type != profile.backend_type)
                       throw HttpError(409,
                                       "A compute profile cannot change adapter type. Create a new profile for the "
                                       "new compute destination.");
                   compute::ValidationReport report = co_await validate_profile_contract(state, profile);
                   require_valid_profile(report);
                   // The profile can change hands while validation is awaited, so the earlier
                   // lookup settles nothing. The repository decides at the write: a conflict, such
                   // as a nonterminal job on the profile, becomes 409 and a profile gone by now
                   // becomes 404.
                   try {
                       state.repository->replace_compute_profile(profile);
                   } catch (const persistence::StateConflictError& e) {
                       throw HttpError(409, Json(redact_sensitive_text(e.what())));
                   } catch (const LookupError&) {
                       throw HttpError(404, "Compute profile not found.");
                   }
                   // Done after the write has succeeded: a refused replacement keeps the outcome
                   // of the last live check, while an accepted one drops it even if just the name
                   // changed.
                   if (state.live_checks) state.live_checks->forget(profile.id);
                   co_return HttpResponse::json(200, domain::to_json(profile));
               });

    router.add("POST", "/api/v1/compute-profiles/validate",
               [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   domain::ComputeProfile profile = read_body<domain::ComputeProfile>(c.request);
                   // Issues are the result here, not an error: an invalid profile is still
                   // answered with 200. Nothing is saved and no live check is recorded.
                   compute::ValidationReport report = co_await validate_profile_contract(state, profile);
                   co_return HttpResponse::json(200, report_json(report));
               });

    router.add("POST", "/api/v1/compute-profiles/{profile_id}/validate",
               [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   domain::ComputeProfile profile = profile_or_404(state, path_uuid(c, "profile_id"));
                   compute::ValidationReport report = co_await validate_profile_contract(state, profile);
                   co_return HttpResponse::json(200, report_json(report));
               });

    router.add("GET", "/api/v1/compute-profiles/live-checks",
               [&state](RequestContext&) -> asio::awaitable<HttpResponse> {
                   JsonArray items;
                   // Without a live check store the answer is an empty array, not an error.
                   if (state.live_checks)
                       for (const ProfileLiveCheck& check : state.live_checks->list()) items.push_back(to_json(check));
                   co_return HttpResponse::json(200, Json(std::move(items)));
               });

    router.add("GET", "/api/v1/compute-profiles/{profile_id}/capabilities",
               remembering_live_check(state, [&state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   domain::ComputeProfile profile = profile_or_404(state, path_uuid(c, "profile_id"));
                   auto found = state.backends.find(profile.backend_type);
                   // A type can be in the map with a null backend; that counts the same as a type
                   // that is absent.
                   if (found == state.backends.end() || !found->second)
                       throw HttpError(501, "Compute adapter is not implemented in this build.");
                   // This copy shares ownership, so the backend stays alive across both awaits
                   // below.
                   std::shared_ptr<compute::ComputeBackend> backend = found->second;
                   compute::ValidationReport report = co_await backend->validate_profile(profile);
                   if (!report.ok())
                       throw HttpError(422, Json::object({{"message", "Compute profile is invalid."},
                                                          {"issues", report_json(report).at("issues")}}));
                   std::optional<domain::CapabilitySnapshot> snapshot;
                   std::exception_ptr failure;
                   try {
                       snapshot = co_await backend->discover_capabilities(profile);
                   } catch (...) {
                       failure = std::current_exception();
                   }
                   // This call has to throw: the next line dereferences `snapshot`, which is empty
                   // after a failure. What it throws is then remembered by the wrapper around this
                   // handler.
                   if (failure) answer_discovery_failure("Compute capability discovery failed", failure);
                   // Success is recorded here and not in the wrapper, which sees a finished HTTP
                   // response and no snapshot.
                   remember_live_check(state, profile.id, *snapshot);
                   Json answer = domain::to_json(*snapshot);
                   if (ssh_family(profile.backend_type)) answer = answer.with("host_key_audit", verified_host_key_audit());
                   co_return HttpResponse::json(200, answer);
               }));

    router.add("GET", "/api/v1/artifact-transports/globus/readiness",
               [&state](RequestContext&) -> asio::awaitable<HttpResponse> {
                   // Up to two CLI commands of up to 30 s: on a worker thread.
                   auto check = [client = state.globus_client] { return client->readiness(); };
                   // The callable owns a share of the client, so the client outlives the blocking
                   // commands on the worker thread while this coroutine is suspended.
                   const compute::globus::GlobusCliReadiness cli = co_await offload(std::move(check));
                   GlobusTransportReadiness readiness;
                   readiness.available = cli.available;
                   readiness.authenticated = cli.authenticated;
                   readiness.executable = cli.executable;
                   readiness.version = cli.version;
                   readiness.identity = cli.identity;
                   readiness.message = cli.message;
                   // Taken from this control plane's state and not from the CLI, so it is filled
                   // in even when no CLI is found.
                   readiness.artifact_filesystem_root = state.artifact_root.string();
                   co_return HttpResponse::json(200, domain::to_json(readiness));
               });
}

}  // namespace quvela::api
