/*
 * Runs jobs on Google Cloud Batch: checks the setup, submits, reads state and logs, cancels and
 * deletes. Every call first narrows the managed profile to the Google one, takes a client from
 * factory_ and hands the provider call to offload. A job is known by its full resource name, which
 * submit returns and the later calls take back; _get checks that name against the profile before
 * reading. Submission leans on a fixed job ID, a fixed request ID and a digest label so that a
 * repeat finds the first job. timing_ supplies the clock and sleep for log reads and the deletion
 * wait.
 */
#include "compute/cloud/gcp/gateway.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "compute/cloud/gcp/errors.hpp"
#include "compute/managed/managed_core.hpp"
#include "compute/cloud/provider_answers.hpp"
#include "compute/cloud/gcp/requests.hpp"
#include "compute/protocol/discovery_findings.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

// Returns a reference into the variant it was given, so that variant must outlive the use; the
// coroutines copy the result.
const GcpBatchProfileConfig& gcp_profile(const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<GcpBatchProfileConfig>(&managed);
    if (!profile) throw ValueError("the Google Cloud Batch gateway needs a Google Cloud Batch profile");
    return *profile;
}

// One provider state with the state reported for it and the number its event carries, which grows
// as the job moves on.
struct StateRow {
    std::string_view state_name;
    JobState state;
    std::uint64_t sequence;
};
// Both in-progress endings count as running until the job has really ended. The three final states
// share GCP_TERMINAL_SEQUENCE, and events tells an ended job by that number alone, so a new final
// state must use it too.
constexpr StateRow STATES[] = {
    {"QUEUED", JobState::queued, 1},
    {"SCHEDULED", JobState::queued, 2},
    {"RUNNING", JobState::running, 3},
    {"CANCELLATION_IN_PROGRESS", JobState::running, 4},
    {"DELETION_IN_PROGRESS", JobState::running, 4},
    {"SUCCEEDED", JobState::succeeded, GCP_TERMINAL_SEQUENCE},
    {"FAILED", JobState::failed, GCP_TERMINAL_SEQUENCE},
    {"CANCELLED", JobState::canceled, GCP_TERMINAL_SEQUENCE},
};

// A job without a status object gives an empty name, which state_row refuses because no row has
// it.
std::string state_of(const Json& job) {
    const Json* status = object_field(job, "status");
    return status ? text_field(*status, "state") : std::string();
}

// An unknown state is an error rather than a guess, so status, events and cancel all throw for a
// state that has no row.
const StateRow& state_row(const std::string& name) {
    for (const auto& row : STATES)
        if (row.state_name == name) return row;
    throw ValueError("unsupported Google Cloud Batch state: " + name);
}

// RFC 3339 as Google writes it, with up to nine fractional digits, of
// which microseconds are kept.
std::optional<Time> google_time(const Json& object, std::string_view name) {
    std::string text = text_field(object, name);
    if (text.empty()) return std::nullopt;
    const auto dot = text.find('.');
    if (dot != std::string::npos) {
        // For "10:00:00.123456789Z" the dot is at 8 and the first non-digit at 18, so nine digits
        // are found and three are erased from position 15, leaving "10:00:00.123456Z".
        auto end = text.find_first_not_of("0123456789", dot + 1);
        // Digits up to the very end mean there is no zone, so the text gives no time.
        if (end == std::string::npos) return std::nullopt;
        if (end - dot - 1 > 6) text.erase(dot + 7, end - dot - 7);
    }
    try {
        return Time::parse(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// When the job last changed: its update time or its last status event.
std::optional<Time> last_change(const Json& job) {
    // Either time may be missing, in which case the other is used. Only the last event is looked
    // at, so this relies on the events being listed oldest first.
    std::optional<Time> latest = google_time(job, "updateTime");
    if (const Json* status = object_field(job, "status")) {
        const JsonArray& events = array_field(*status, "statusEvents");
        if (!events.empty()) {
            std::optional<Time> event = google_time(events.back(), "eventTime");
            if (event && (!latest || *latest < *event)) latest = event;
        }
    }
    return latest;
}

// The names of google.rpc.Code, as the client libraries class an
// operation's error.
std::string rpc_code_name(std::int64_t code) {
    // A name's position is its code, so the order must not change: 5 gives NOT_FOUND, which
    // provider_failure can class. A code outside 0 to 16 is returned as its number.
    static constexpr std::string_view NAMES[] = {
        "OK",           "CANCELLED",          "UNKNOWN",       "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
        "NOT_FOUND",    "ALREADY_EXISTS",     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED",      "OUT_OF_RANGE",       "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",
        "DATA_LOSS",    "UNAUTHENTICATED"};
    if (code >= 0 && code < static_cast<std::int64_t>(std::size(NAMES))) return std::string(NAMES[code]);
    return std::to_string(code);
}

}  // namespace

bool valid_gcp_job_id(std::string_view id) {
    // The length test comes first because front and back need a non-empty view. "job-1" passes;
    // "1job", "job-" and "Job1" do not.
    if (id.size() < 2 || id.size() > 63) return false;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!lower(id.front()) || !(lower(id.back()) || digit(id.back()))) return false;
    return std::all_of(id.begin(), id.end(), [&](char c) { return lower(c) || digit(c) || c == '-'; });
}

// Wider than a job ID, with capitals and underscores, but still without quotes, slashes or spaces.
// That lets the text stand inside a quoted log filter or as one path segment, and cleanup uses the
// same test for operation identifiers.
bool valid_gcp_job_uid(std::string_view uid) {
    return !uid.empty() && uid.size() <= 128 && std::all_of(uid.begin(), uid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

GcpBatchSdkGateway::GcpBatchSdkGateway(std::shared_ptr<GcpClientFactory> factory, GatewayTiming timing)
    : factory_(std::move(factory)), timing_(std::move(timing)) {}

Json GcpBatchSdkGateway::build_request(const StagedJob& staged, const CloudStage& stage,
                                       const ManagedProfileConfig& profile) const {
    return build_batch_request(staged, stage, gcp_profile(profile));
}

// Puts an underscore before each capital except a leading one, then lowers the whole:
// "maxRetryCount" becomes "max_retry_count". Capitals in a row are each split, so "jobID" becomes
// "job_i_d".
std::string GcpBatchSdkGateway::_snake_key(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (i > 0 && c >= 'A' && c <= 'Z') out += '_';
        out += c;
    }
    return text::lower(out);
}

// Rebuilds the value from the inside out, renaming keys at every depth of arrays and objects;
// scalars come back unchanged.
Json GcpBatchSdkGateway::_snake_keys(const Json& value) {
    if (value.is_array()) {
        JsonArray out;
        for (const auto& item : value.as_array()) out.push_back(_snake_keys(item));
        return Json(std::move(out));
    }
    if (!value.is_object()) return value;
    JsonObject out;
    for (const auto& [key, item] : value.as_object()) {
        // Label keys and variable names are the user's, not field names.
        const bool kept = (key == "labels" || key == "variables") && item.is_object();
        out.emplace_back(_snake_key(key), kept ? item : _snake_keys(item));
    }
    return Json(std::move(out));
}

std::string GcpBatchSdkGateway::_parent(const GcpBatchProfileConfig& profile) {
    return "projects/" + profile.project_id + "/locations/" + profile.region;
}

// The one place where a full job name is built, so a bad ID throws before it can become part of a
// path. _get also calls it for the check alone.
std::string GcpBatchSdkGateway::_job_name(const GcpBatchProfileConfig& profile, std::string_view job_id) {
    if (!valid_gcp_job_id(job_id)) throw ValueError("invalid Google Cloud Batch job ID");
    return _parent(profile) + "/jobs/" + std::string(job_id);
}

// A name-based UUID depends only on its input, so the same idempotency key gives the same request
// ID after a restart as well.
std::string GcpBatchSdkGateway::request_id(std::string_view idempotency_key) {
    return Uuid::v5_url("quvela:gcp:" + std::string(idempotency_key)).str();
}

// The uid is placed between quotes as it stands, so it must have passed valid_gcp_job_uid, as
// _log_events ensures.
std::string GcpBatchSdkGateway::log_filter(const GcpBatchProfileConfig& profile, std::string_view uid) {
    return "logName=\"projects/" + profile.project_id + "/logs/" + std::string(GCP_TASK_LOG) +
           "\" AND labels.job_uid=\"" + std::string(uid) + "\"";
}

// ---- discovery ---------------------------------------------------------------

asio::awaitable<ManagedBatchDiscovery> GcpBatchSdkGateway::discover(ManagedProfileConfig managed) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    auto batch = factory_->batch(profile);
    const std::string parent = _parent(profile);
    // The lambda holds its own copies of the client pointer and the text, so the work does not
    // depend on this frame's locals. The answer is dropped: the call only has to succeed, and a
    // failure leaves discover.
    auto work = [batch, parent] { return batch->list_jobs(parent, 1); };
    co_await offload(std::move(work));
    ManagedBatchDiscovery out;
    // Every job is staged into the bucket, so a missing one would fail them
    // all at staging. A listing needs only the object rights the workspace
    // uses anyway; the bucket's metadata would need a bucket right.
    auto storage = factory_->storage(profile);
    auto listing = [storage, bucket = profile.gcs_bucket, prefix = profile.object_prefix + "/"] {
        return storage->list(bucket, prefix, std::nullopt, 1);
    };
    try {
        co_await offload(std::move(listing));
    } catch (const std::exception& error) {
        // Only a missing bucket becomes a warning; a refused permission or an unreachable service
        // still fails the discovery.
        if (provider_failure(error) != ProviderFailure::not_found) throw;
        out.warnings.emplace_back(GCS_BUCKET_MISSING);
    }
    out.provider = "Google Cloud Batch";
    out.queues = {profile.region};
    if (profile.accelerator_type) out.accelerators = {*profile.accelerator_type};
    if (!profile.machine_type) out.warnings.push_back("No fixed GCP machine type is configured; Batch will select capacity.");
    co_return out;
}

// ---- submission --------------------------------------------------------------

void GcpBatchSdkGateway::_verify_request_label(const Json& job, const std::string& label) const {
    const Json* labels = object_field(job, "labels");
    // A job without labels is refused like one with another digest, since neither can be shown to
    // come from this request.
    if (!labels || text_field(*labels, GCP_REQUEST_LABEL) != label)
        throw ValueError("GCP idempotent job identity already exists for a different request");
}

// Creates the job at most twice and looks for it after each failed creation, so a lost answer
// still ends in success. It returns the job name only when the job carries this request's digest,
// and otherwise throws.
asio::awaitable<std::string> GcpBatchSdkGateway::submit(ManagedProfileConfig managed, Json request,
                                                        std::string idempotency_key) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    const std::string parent = text_field(request, "parent");
    // A request built for another project or region is stopped before any call is made.
    if (!request.is_object() || parent != _parent(profile))
        throw ValueError("GCP Batch request parent does not match the profile");
    const std::string job_id = text_field(request, "jobId");
    const std::string expected = _job_name(profile, job_id);
    // The digest is taken before the label is added, as it could not otherwise cover a request
    // that contains it. Google Cloud label values hold at most 63 characters, hence the cut.
    const std::string label = request_digest(request).substr(0, 63);

    const Json* body = object_field(request, "job");
    if (!body) throw ValueError("GCP Batch request is missing the job body");
    const Json* labels_value = body->find("labels");
    if (labels_value && !labels_value->is_object()) throw ValueError("GCP Batch job labels must be an object");
    Json labels = labels_value ? *labels_value : Json::object();
    // The label goes into a copy, so the caller's other labels stay. _snake_keys leaves the labels
    // object as it is, so the label is sent under the very key _verify_request_label reads.
    Json job = _snake_keys(body->with("labels", labels.with(GCP_REQUEST_LABEL, Json(label))));

    auto batch = factory_->batch(profile);
    // Made once outside the loop, so both attempts carry the same ID and the service can recognise
    // the second as a repeat.
    const std::string id = request_id(idempotency_key);
    std::exception_ptr last_failure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        bool precondition = false;
        std::optional<Json> made;
        try {
            auto work = [batch, parent, job_id, id, job] { return batch->create_job(parent, job_id, id, job); };
            made = co_await offload(std::move(work));
        } catch (const std::exception& error) {
            // A handler cannot contain co_await, so the failure is only noted here and the lookup
            // follows after the block.
            last_failure = std::current_exception();
            precondition = provider_failure(error) == ProviderFailure::exists;
        }
        if (made) {
            if (text_field(*made, "name") == expected) {
                // A repeated request id is answered with the job it made
                // first, which an edited profile's request must not take
                // for its own.
                _verify_request_label(*made, label);
                co_return expected;
            }
            // An answer under another name counts as a failed creation; the job is then looked for
            // under the expected name.
            last_failure = std::make_exception_ptr(ValueError("GCP Batch returned an unexpected job resource name"));
        }
        // The job may exist though this creation failed: a lost answer, or
        // an earlier creation of the same request.
        std::optional<Json> existing;
        try {
            existing = co_await _get(profile, expected);
        } catch (const std::exception& error) {
            // Not found leaves existing empty and allows the next attempt. Any other lookup
            // failure leaves submit at once, since whether the job exists is then unknown.
            if (provider_failure(error) != ProviderFailure::not_found) throw;
        }
        if (existing) {
            _verify_request_label(*existing, label);
            co_return expected;
        }
        // The service says the job exists, yet the lookup did not find it; creating again would
        // meet the same answer, so the loop goes straight to the ambiguous outcome.
        if (precondition) break;
    }
    try {
        // Every pass that does not return has set last_failure, so it is never null here.
        // Rethrowing makes it the current exception, which throw_with_nested needs to attach it as
        // the cause.
        std::rethrow_exception(last_failure);
    } catch (const std::exception&) {
        std::throw_with_nested(RuntimeError(
            "GCP Batch submission outcome is ambiguous; the deterministic job ID and request ID were retained to "
            "prevent a duplicate."));
    }
}

// ---- status and events -------------------------------------------------------

asio::awaitable<Json> GcpBatchSdkGateway::_get(const GcpBatchProfileConfig& profile, std::string name) {
    const std::string prefix = _parent(profile) + "/jobs/";
    // The name comes from the caller, so both its project and its region must match the profile
    // before it is used in a request.
    if (!name.starts_with(prefix)) throw ValueError("GCP Batch job does not belong to the configured project and region");
    // Called for its check alone: what follows the prefix must be a plain job ID, so "job-1/x"
    // throws.
    _job_name(profile, std::string_view(name).substr(prefix.size()));
    auto batch = factory_->batch(profile);
    auto work = [batch, name] { return batch->get_job(name); };
    co_return co_await offload(std::move(work));
}

// Builds the snapshot from a job already read, so status and events share one mapping without a
// second request. The message is the last status event's description and stays empty when there
// are no events.
ManagedBatchSnapshot GcpBatchSdkGateway::snapshot_of(const Json& job, const std::string& name) const {
    const std::string provider_state = state_of(job);
    const StateRow& row = state_row(provider_state);
    std::string message;
    if (const Json* status = object_field(job, "status")) {
        const JsonArray& events = array_field(*status, "statusEvents");
        if (!events.empty()) message = text_field(events.back(), "description");
    }
    ManagedBatchSnapshot out;
    out.provider_job_id = name;
    out.state = row.state;
    out.provider_state = provider_state;
    out.message = std::string(text::cut(message, 4000));
    return out;
}

asio::awaitable<ManagedBatchSnapshot> GcpBatchSdkGateway::status(ManagedProfileConfig managed,
                                                                 std::string provider_job_id) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    Json job = co_await _get(profile, provider_job_id);
    co_return snapshot_of(job, provider_job_id);
}

asio::awaitable<LogRead> GcpBatchSdkGateway::_log_events(const GcpBatchProfileConfig& profile, const Json& job,
                                                          const std::string& name, Nat cursor, bool terminal) {
    // A cursor at the terminal sequence means the final event was already delivered, and no log
    // line may follow it.
    if (cursor >= Nat(GCP_TERMINAL_SEQUENCE)) co_return LogRead{};
    const std::string uid = text_field(job, "uid");
    // Without a uid there is nothing to filter the log by, so the read is empty rather than an
    // error.
    if (uid.empty()) co_return LogRead{};
    if (!valid_gcp_job_uid(uid)) throw ValueError("Google Cloud Batch returned an unsafe job UID");

    SettledLogRead read(timing_, {GCP_LOG_SEQUENCE_BASE, GCP_TERMINAL_SEQUENCE, GCP_EVENTS_PER_CALL, "GCP"}, name,
                        cursor, ended_logs_);
    // A read before the job's end is judged at the next call.
    if (terminal) read.job_ended(last_change(job));
    auto logging = factory_->logging(profile);
    const std::string filter = log_filter(profile, uid);
    const std::string project = "projects/" + profile.project_id;
    std::optional<std::string> token;
    while (true) {
        // The request is rebuilt for each page with the same filter and order, because a Cloud
        // Logging page token is valid only with the parameters it was issued for.
        JsonObject input{{"resourceNames", Json::array({Json(project)})},
                         {"filter", Json(filter)},
                         {"orderBy", Json("timestamp asc")},
                         {"pageSize", Json(static_cast<std::int64_t>(GCP_EVENTS_PER_CALL))}};
        if (token) input.emplace_back("pageToken", Json(*token));
        Json request(std::move(input));
        auto work = [logging, request] { return logging->list_entries(request); };
        Json page = co_await offload(std::move(work));
        for (const auto& entry : array_field(page, "entries")) {
            const Json* structured = object_field(entry, "jsonPayload");
            // A structured entry is written in canonical form, so the same entry gives the same
            // text whenever it is read again.
            const std::string message = structured ? write_json(*structured, JsonFormat::canonical_ascii())
                                                   : text_field(entry, "textPayload");
            // A false answer means the read takes no more, so the remaining entries and pages are
            // left and what was gathered is returned.
            if (!read.add(google_time(entry, "timestamp"), google_time(entry, "receiveTimestamp"), message))
                co_return read.take();
        }
        const std::string next = text_field(page, "nextPageToken");
        if (next.empty()) break;
        token = next;
    }
    co_return read.take();
}

asio::awaitable<std::vector<BackendEvent>> GcpBatchSdkGateway::events(ManagedProfileConfig managed,
                                                                      std::string provider_job_id, Nat cursor) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    // One read of the job: its state and its end judge the same listing.
    Json job = co_await _get(profile, provider_job_id);
    ManagedBatchSnapshot snapshot = snapshot_of(job, provider_job_id);
    const StateRow& row = state_row(snapshot.provider_state);
    // An event needs some text, so a job with no described status event reports for example
    // "Google Cloud Batch state: RUNNING".
    const std::string message =
        snapshot.message.empty() ? "Google Cloud Batch state: " + snapshot.provider_state : snapshot.message;
    const bool terminal = row.sequence == GCP_TERMINAL_SEQUENCE;
    LogRead logs = co_await _log_events(profile, job, provider_job_id, cursor, terminal);
    // Joins the log lines with the state event. A RUNNING job passes sequence 3 and is not
    // terminal; a FAILED one passes GCP_TERMINAL_SEQUENCE.
    co_return job_events(provider_job_id, cursor, Nat(row.sequence), terminal, snapshot.state, message, std::move(logs));
}

// ---- cancel and cleanup ------------------------------------------------------

asio::awaitable<bool> GcpBatchSdkGateway::cancel(ManagedProfileConfig managed, std::string provider_job_id) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    ManagedBatchSnapshot snapshot = co_await status(managed, provider_job_id);
    // An ended job gives false and no request is sent. A job already in CANCELLATION_IN_PROGRESS
    // counts as running, so it is asked to cancel again.
    if (snapshot.state == JobState::succeeded || snapshot.state == JobState::failed ||
        snapshot.state == JobState::canceled)
        co_return false;
    auto batch = factory_->batch(profile);
    auto work = [batch, provider_job_id] { return batch->cancel_job(provider_job_id); };
    co_await offload(std::move(work));
    co_return true;
}

asio::awaitable<bool> GcpBatchSdkGateway::cleanup(ManagedProfileConfig managed, std::string provider_job_id) {
    const GcpBatchProfileConfig profile = gcp_profile(managed);
    // The job itself is not used: the read checks the name against the profile before anything is
    // deleted, and a missing job throws here.
    co_await _get(profile, provider_job_id);
    auto batch = factory_->batch(profile);
    auto removal = [batch, provider_job_id] { return batch->delete_job(provider_job_id); };
    Json operation = co_await offload(std::move(removal));
    const std::string operation_name = text_field(operation, "name");
    // Without an operation name there is nothing to wait on, so the accepted deletion counts as
    // done.
    if (operation_name.empty()) co_return true;
    // The name becomes the path of the next requests: only an operation of
    // this parent, by a plain identifier.
    const std::string operations = _parent(profile) + "/operations/";
    // The min keeps substr from throwing when the name is shorter than the prefix; the identifier
    // is then empty and the check below refuses it.
    const std::string_view operation_id = std::string_view(operation_name).substr(
        std::min(operations.size(), operation_name.size()));
    if (!operation_name.starts_with(operations) || !valid_gcp_job_uid(operation_id))
        throw ValueError("Google Cloud Batch returned an unexpected operation name");
    const Duration timeout = record_seconds(profile.cancel_timeout_seconds);
    // A steady clock is used so that a change of the system time neither shortens nor lengthens
    // the wait.
    const SteadyTime deadline = timing_.steady() + timeout;
    while (true) {
        const Json* done = operation.find("done");
        // Completion is tested before the deadline, so an operation that the last poll shows as
        // done succeeds even if time has run out.
        if (done && done->is_bool() && done->as_bool()) break;
        const SteadyTime now = timing_.steady();
        if (now >= deadline)
            throw TimeoutError("Google Cloud Batch job deletion did not finish within " +
                               python_float_repr(profile.cancel_timeout_seconds) + " seconds");
        // Waits one second, or only what is left: with 0.4 seconds to go it sleeps 0.4 and polls
        // once more before the timeout can be raised.
        const Duration wait = std::min<Duration>(std::chrono::seconds(1), std::chrono::duration_cast<Duration>(deadline - now));
        co_await timing_.sleep(wait);
        auto poll = [batch, operation_name] { return batch->get_operation(operation_name); };
        operation = co_await offload(std::move(poll));
    }
    // A finished operation may still have failed. Status 0 with the code's name lets
    // provider_failure class it like a refused reply: code 5 becomes NOT_FOUND, and a missing code
    // is taken as 2, UNKNOWN.
    if (const Json* error = object_field(operation, "error")) {
        const Json* code = error->find("code");
        throw https::ProviderHttpError(https::FailureKind::refused, 0,
                                       rpc_code_name(code && code->is_int64() ? code->as_int64() : 2));
    }
    co_return true;
}

}  // namespace quvela::compute::cloud::gcp
