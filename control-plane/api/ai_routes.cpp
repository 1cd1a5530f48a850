// The research assistant's routes under /api/v1/ai: its providers, one
// conversation turn, and the approval of a run proposal into a draft job
// through the jobs route's run-specification builder and the store.
#include "api/routes.hpp"

#include "ai/assistant.hpp"
#include "ai/service.hpp"
#include "api/app.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "domain/record_impl.hpp"
#include "persistence/repository.hpp"

namespace quvela::api {

namespace ai_requests {

// Together with .required, this lets a body through only when it states approved as true. A field
// check gets its value by reference and may rewrite it; this one leaves it alone.
inline void must_be_true(bool& value) {
    if (!value) throw ValueError("approved must be true");
}

// A provider as the page sends it: the settings without their id, version
// and times, and the key to store (absent: keep the stored one).
struct AIProviderPut {
    std::string name;
    ai::AIProviderType provider = ai::AIProviderType::openai;
    std::string model;
    // A PUT replaces the whole record, because put_provider copies each of these settings. Leaving
    // out base_url therefore clears it, and leaving out a limit, the effort or enabled sets the
    // default below, not the stored value.
    std::optional<std::string> base_url;
    std::string reasoning_effort = "medium";
    std::int64_t max_output_tokens = 4096;
    std::int64_t timeout_seconds = 90;
    bool enabled = true;
    // An empty string is refused by the minimum length of 8, so it cannot be used to mean "keep"
    // or "clear".
    std::optional<std::string> credential;

    bool operator==(const AIProviderPut&) const = default;
    // The limits repeat those of AIProviderSettings and have to change together with them: a value
    // let through here but not there is refused later, by domain::build in put_provider. The
    // endpoint rules are not applied here; of base_url only the length is checked.
    static constexpr auto schema() {
        using R = AIProviderPut;
        return record<R>(
            "AIProviderPut", field("name", &R::name, {.required = true, .min_length = 1, .max_length = 160}),
            field("provider", &R::provider, {.required = true}),
            field("model", &R::model,
                  {.required = true, .min_length = 1, .max_length = 200,
                   .pattern = "^[A-Za-z0-9][A-Za-z0-9._:/-]{0,199}$"}),
            field("base_url", &R::base_url, {.max_length = 2048}),
            field("reasoning_effort", &R::reasoning_effort, {.check = ai::settings_checks::reasoning_effort}),
            field("max_output_tokens", &R::max_output_tokens, {.min = 256, .max = 131072}),
            field("timeout_seconds", &R::timeout_seconds, {.min = 5, .max = 300}),
            field("enabled", &R::enabled),
            field("credential", &R::credential, {.min_length = 8, .max_length = 8192}));
    }
};

// Needs a provider and 1 to 30 messages. Without a mode the turn runs as ask, and without a
// context it uses the default selection.
struct AssistantTurnCreate {
    Uuid provider_id;
    ai::AssistantMode mode = ai::AssistantMode::ask;
    std::vector<ai::AssistantMessage> messages;
    ai::AssistantContextSelection context;

    bool operator==(const AssistantTurnCreate&) const = default;
    static constexpr auto schema() {
        using R = AssistantTurnCreate;
        return record<R>("AssistantTurnCreate", field("provider_id", &R::provider_id, {.required = true}),
                         field("mode", &R::mode),
                         field("messages", &R::messages, {.required = true, .min_length = 1, .max_length = 30}),
                         field("context", &R::context));
    }
};

// The digest must be exactly 64 lower-case hex digits; the same digest in capitals is refused. The
// false default of approved cannot survive reading, since the field is required and must be true.
struct AssistantProposalApproval {
    bool approved = false;
    std::string proposal_sha256;

    bool operator==(const AssistantProposalApproval&) const = default;
    static constexpr auto schema() {
        using R = AssistantProposalApproval;
        return record<R>("AssistantProposalApproval",
                         field("approved", &R::approved, {.required = true, .check = must_be_true}),
                         field("proposal_sha256", &R::proposal_sha256, {.required = true, .pattern = "^[a-f0-9]{64}$"}));
    }
};

}  // namespace ai_requests
}  // namespace quvela::api

// An explicit instantiation has to stand in a namespace that encloses the template's own.
// quvela::api does not enclose quvela::domain, so it is closed above and opened again below.
template struct quvela::domain::RecordIo<quvela::api::ai_requests::AIProviderPut>;
template struct quvela::domain::RecordIo<quvela::api::ai_requests::AssistantTurnCreate>;
template struct quvela::domain::RecordIo<quvela::api::ai_requests::AssistantProposalApproval>;

namespace quvela::api {

namespace {

using namespace ai_requests;
using ai::AssistantService;

// Keeps the order of the views; an empty list gives an empty array.
Json views_json(const std::vector<ai::AIProviderView>& views) {
    JsonArray items;
    for (const ai::AIProviderView& view : views) items.push_back(domain::to_json(view));
    return Json(std::move(items));
}

// The rule's own message for a settings record that breaks one.
std::string rule_message(const ValidationError& error) {
    // Calling front() on an empty list would be undefined, hence the fixed sentence. With several
    // errors, only the first is told.
    if (error.errors().empty()) return "Invalid provider settings.";
    return error.errors().front().msg;
}

// A failure of the settings file or the keychain: `status` with its text.
// Anything else passes on.
[[noreturn]] void answer_store_failure(const std::exception_ptr& failure, int status) {
    // The failure must not be null, because std::rethrow_exception is undefined for a null
    // pointer; both callers test it first. An exception that matches neither handler leaves with
    // its own type.
    try {
        std::rethrow_exception(failure);
    } catch (const ai::AISettingsError& e) {
        throw HttpError(status, std::string(e.what()));
    } catch (const ai::CredentialStoreError& e) {
        throw HttpError(status, std::string(e.what()));
    }
}

// Creates or replaces the provider named in the path. The first try only keeps an exception, and
// the second step picks the answer from its type, so the view is read only after a save that
// succeeded.
asio::awaitable<HttpResponse> put_provider(const AppState& state, AssistantService& assistant,
                                           const HttpRequest& request, Uuid provider_id) {
    // Stands outside the try, so a body that cannot be read is not turned into a 422 by the
    // handlers below.
    AIProviderPut body = read_body<AIProviderPut>(request);
    std::exception_ptr failure;
    std::optional<ai::AIProviderView> view;
    try {
        // Starts with a random id and both times set to now. The path's id replaces the random
        // one, while updated_at is left as the time of this request.
        ai::AIProviderSettings settings;
        settings.id = provider_id;
        settings.name = body.name;
        settings.provider = body.provider;
        settings.model = body.model;
        settings.base_url = body.base_url;
        settings.reasoning_effort = body.reasoning_effort;
        settings.max_output_tokens = body.max_output_tokens;
        settings.timeout_seconds = body.timeout_seconds;
        settings.enabled = body.enabled;
        // An existing provider keeps its creation time; an unknown id is not an error and keeps
        // the time set above. The lookup reads the settings file and can throw AISettingsError, so
        // it belongs inside the try.
        if (std::optional<ai::AIProviderSettings> stored = state.ai_settings->get(provider_id))
            settings.created_at = stored->created_at;
        // Checks the record as a whole, including rules that span fields. For example,
        // openai_compatible without a base_url passes the body's schema but fails here, and the
        // page gets 422 with "OpenAI-compatible providers require a base URL".
        settings = domain::build(std::move(settings));
        // The key travels beside the settings and not in them, since the settings are written to a
        // plain file.
        view = co_await assistant.save_provider(std::move(settings), body.credential);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A settings file or keychain failure answers 422 here, while listing and deleting answer
        // 503 for the same types. Exceptions of other types pass on.
        try {
            std::rethrow_exception(failure);
        } catch (const ValidationError& e) {
            throw HttpError(422, rule_message(e));
        } catch (const ai::AssistantConfigurationError& e) {
            throw HttpError(422, std::string(e.what()));
        } catch (const ai::AISettingsError& e) {
            throw HttpError(422, std::string(e.what()));
        } catch (const ai::CredentialStoreError& e) {
            throw HttpError(422, std::string(e.what()));
        }
    }
    co_return HttpResponse::json(200, domain::to_json(*view));
}

// Runs one turn. A configuration or proposal error answers 422, and other assistant errors answer
// 502; anything else passes on.
asio::awaitable<HttpResponse> respond(AssistantService& assistant, const HttpRequest& request) {
    AssistantTurnCreate body = read_body<AssistantTurnCreate>(request);
    std::exception_ptr failure;
    std::optional<ai::AssistantResponse> response;
    try {
        // The body lives in this coroutine's frame, so it outlasts the awaited call. Its messages
        // and context are moved out and must not be read afterwards.
        response = co_await assistant.respond(body.provider_id, body.mode, std::move(body.messages),
                                              std::move(body.context));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ai::AssistantConfigurationError& e) {
            throw HttpError(422, std::string(e.what()));
        } catch (const ai::AssistantProposalError& e) {
            throw HttpError(422, std::string(e.what()));
        } catch (const ai::AssistantError& e) {
            // Handlers are tried in order, so this one has to stay last: placed first, it would
            // also take any error type derived from AssistantError and answer 502 for it.
            throw HttpError(502, std::string(e.what()));
        }
    }
    co_return HttpResponse::json(200, domain::to_json(*response));
}

// The approval's callback: the draft as a job request, through the jobs
// route's builder (which checks the inputs' local files now, for the user),
// stored with a draft job in one transaction.
Json create_validated_draft(const AppState& state, const ai::AssistantDraftRunTool& draft) {
    JobCreate request;
    request.project_id = draft.project_id;
    request.workflow_id = draft.workflow_id;
    request.mode = draft.mode;
    request.inputs = draft.input_refs();
    request.parameters = draft.parameters();
    request.resources = draft.resources;
    request.environment = draft.environment;
    request.random_seed = draft.random_seed;
    // Comes before create_job, so a draft the builder refuses by throwing leaves no job behind.
    domain::RunSpec run_spec = run_spec_from_request(state, request);
    domain::Job job = state.repository->create_job(run_spec);
    return domain::to_json(CreatedJob{job, run_spec});
}

}  // namespace

void register_ai_routes(Application& app) {
    Router& router = app.router();
    // The handlers keep this plain pointer, so the application's state must outlive them. The
    // assistant is shared instead: each handler that uses it holds its own shared_ptr.
    const AppState* state = &app.state();
    std::shared_ptr<AssistantService> assistant = state->assistant;
    if (!assistant) return;  // an application without a job store

    // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
    // frame, so the registered handler must stay alive while a request is suspended.
    router.add("GET", "/api/v1/ai/providers", [assistant](RequestContext&) -> asio::awaitable<HttpResponse> {
        std::exception_ptr failure;
        std::vector<ai::AIProviderView> views;
        try {
            views = co_await assistant->list_providers();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) answer_store_failure(failure, 503);
        co_return HttpResponse::json(200, views_json(views));
    });

    router.add("PUT", "/api/v1/ai/providers/{provider_id}",
               [state, assistant](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid provider_id = path_uuid(c, "provider_id");
                   // put_provider takes its arguments by reference; awaiting it here keeps this
                   // handler suspended until it has finished with them.
                   co_return co_await put_provider(*state, *assistant, c.request, provider_id);
               });

    router.add("DELETE", "/api/v1/ai/providers/{provider_id}",
               [assistant](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid provider_id = path_uuid(c, "provider_id");
                   std::exception_ptr failure;
                   bool removed = false;
                   try {
                       removed = co_await assistant->delete_provider(provider_id);
                   } catch (...) {
                       failure = std::current_exception();
                   }
                   // Must come before the test of removed, which is still false after a failure:
                   // in the other order an unreadable settings file would answer 404.
                   if (failure) answer_store_failure(failure, 503);
                   if (!removed) throw HttpError(404, "AI provider not found.");
                   HttpResponse response;
                   response.status = 204;
                   co_return response;
               });

    router.add("POST", "/api/v1/ai/respond", [assistant](RequestContext& c) -> asio::awaitable<HttpResponse> {
        co_return co_await respond(*assistant, c.request);
    });

    router.add("POST", "/api/v1/ai/proposals/{proposal_id}/approve",
               [state, assistant](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid proposal_id = path_uuid(c, "proposal_id");
                   // The approved flag is not looked at again, because reading the body already
                   // refuses anything but true.
                   AssistantProposalApproval body = read_body<AssistantProposalApproval>(c.request);
                   Json created;
                   std::optional<std::string> refusal;
                   try {
                       // The draft comes from the service; the request supplies only the
                       // proposal's id and digest. The call is not awaited, so job creation in the
                       // callback runs on the thread that serves this request.
                       created = assistant->approve_proposal(
                           proposal_id, body.proposal_sha256,
                           [state](const ai::AssistantDraftRunTool& draft) {
                               return create_validated_draft(*state, draft);
                           });
                   } catch (const ai::AssistantProposalError& e) {
                       // The text is copied because the exception object ends with its handler.
                       refusal = e.what();
                   }
                   // Only a proposal error becomes 409, unlike the 422 it gets during a turn. An
                   // exception of another type from building or storing the job leaves this
                   // handler unchanged.
                   if (refusal) throw HttpError(409, *refusal);
                   co_return HttpResponse::json(201, created);
               });
}

}  // namespace quvela::api
