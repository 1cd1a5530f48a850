/*
 * Runs each managed job as one Azure Batch job holding a single task. Submission creates the job,
 * then the task, then tells the job to end with its task; status is read from the task, and events
 * combine that state with new bytes of its two log files. What one call must tell the next is kept
 * at the service or in the caller's cursor, which packs both log offsets into one number. Cancel
 * leaves a marker blob before it stops the task, so that status can tell a canceled task from a
 * failed one, and cleanup removes the job first and the marker last. Client calls run through
 * `offload`, on lambdas that hold their own copies of what they use.
 */
#include "compute/cloud/azure/gateway.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/async.hpp"
#include "portable/codec.hpp"
#include "compute/cloud/azure/errors.hpp"
#include "compute/managed/managed_core.hpp"
#include "compute/cloud/provider_answers.hpp"
#include "compute/cloud/azure/requests.hpp"
#include "compute/protocol/discovery_findings.hpp"
#include "core/digest.hpp"
#include "core/duration.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::azure {
namespace {

using boost::multiprecision::cpp_int;

// The result refers into `managed` and lives no longer than it does; the coroutines below copy it
// into their own frame.
const AzureBatchProfileConfig& azure_profile(const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<AzureBatchProfileConfig>(&managed);
    if (!profile) throw ValueError("the Azure Batch gateway needs an Azure Batch profile");
    return *profile;
}

struct StateRow {
    std::string_view provider_state;
    JobState state;
    std::uint64_t sequence;  // 0: the terminal sequence
};
// Sequences 1 to 3 order the state events and lie far below 2^128, where log sequences begin. The
// `succeeded` of the last row is provisional: `status` replaces it when the exit code is not 0.
constexpr StateRow STATES[] = {
    {"active", JobState::queued, 1},
    {"preparing", JobState::queued, 2},
    {"running", JobState::running, 3},
    {"completed", JobState::succeeded, 0},
};

// A state outside the table is an error instead of a guess, so `status` and `events` fail on it.
// The reference is to the static table and stays valid.
const StateRow& state_row(const std::string& state) {
    for (const auto& row : STATES)
        if (row.provider_state == state) return row;
    throw ValueError("unsupported Azure Batch task state: " + state);
}

// The part after the last "." of an enumeration's text, lower-cased.
std::string normalised_state(const Json& object) {
    // For example "TaskState.Running" gives "running", and "Active", having no dot, gives
    // "active".
    const std::string raw = text_field(object, "state");
    const auto dot = raw.rfind('.');
    return text::ascii_lower(dot == std::string::npos ? raw : raw.substr(dot + 1));
}

// An accepted ID has no "/" or ".", so it stays a single path segment when `cancel_marker_name`
// puts it into a blob name.
void require_job_id(std::string_view id) {
    if (!valid_azure_job_id(id)) throw ValueError("invalid Azure Batch job ID");
}

// Takes 64, 128 or 256 only; any other argument would give 2^256.
const cpp_int& two_to(unsigned bits) {
    static const cpp_int POWERS[] = {cpp_int(1) << 64, cpp_int(1) << 128, cpp_int(1) << 256};
    return POWERS[bits == 64 ? 0 : bits == 128 ? 1 : 2];
}

const Nat& terminal_sequence() {
    static const Nat TERMINAL = Nat::parse(AZURE_TERMINAL_SEQUENCE);
    return TERMINAL;
}

// The two offsets a cursor holds: none below the log range or at the
// terminal sequence and above.
std::pair<cpp_int, cpp_int> cursor_offsets(const Nat& cursor) {
    // Undoes `log_sequence`: 2^128 + 5 * 2^64 + 7 unpacks to {5, 7}. A cursor of 3, left by a
    // "running" event, holds no offsets and gives {0, 0}, so both files are read from their start.
    const cpp_int value(cursor.to_string());
    if (value < two_to(128) || value >= two_to(256)) return {0, 0};
    const cpp_int packed = value - two_to(128);
    return {packed / two_to(64), packed % two_to(64)};
}

// A cursor just under 2^256 unpacks to a first offset of almost 2^192, so the range is checked
// before the cast to 64 bits. The second offset is a remainder of 2^64 and always fits.
std::uint64_t offset_in_namespace(const cpp_int& offset, std::string_view stream) {
    if (offset >= two_to(64))
        throw RuntimeError("Azure " + std::string(stream) + " exceeds the cursor namespace");
    return static_cast<std::uint64_t>(offset);
}

// Metadata items with both a name and a value, as text.
std::vector<std::pair<std::string, std::string>> metadata_of(const Json& job) {
    // Malformed items are skipped, not refused. If one of them should have carried an identity
    // hash, `holds` does not find it and `submit` treats the job as another request's.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : array_field(job, "metadata")) {
        const Json* name = item.is_object() ? item.find("name") : nullptr;
        const Json* value = item.is_object() ? item.find("value") : nullptr;
        if (name && value && name->is_string() && value->is_string())
            out.emplace_back(name->as_string(), value->as_string());
    }
    return out;
}

bool holds(const std::vector<std::pair<std::string, std::string>>& items, std::string_view name,
           const std::string& value) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& item) { return item.first == name && item.second == value; });
}

// Strings go as they are, without quotes; other values go as JSON text, so 4 becomes "4" and true
// becomes "true".
std::string environment_text(const Json& value) {
    return value.is_string() ? value.as_string() : write_json(value, JsonFormat::compact_utf8());
}

// What Add Task sends, built before anything is created: the command line
// with the rest of the vector encoded (the codec refuses unsafe text and an
// over-long vector), the environment and the wall-clock limit.
Json task_body(const Json& request, const std::vector<std::string>& argv, const std::string& display_name) {
    // Needs a non-empty `argv`, as `checked_argv` ensures; the first entry stays outside the
    // encoded part.
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    std::string encoded;
    try {
        encoded = worker::encode_argv(rest);
    } catch (const std::exception& refused) {
        // The codec's refusal (the worker's own error class) is a value error here.
        throw ValueError(refused.what());
    }
    const Json* constraints = object_field(request, "constraints");
    const Json* limit = constraints ? constraints->find("maxWallClockTimeSeconds") : nullptr;
    if (!limit) throw LookupError("Azure Batch request has no constraints.maxWallClockTimeSeconds");
    // Zero is accepted, negative and fractional numbers are not. The value is written as an ISO
    // 8601 duration in seconds: 3600 becomes "PT3600S".
    if (!limit->is_int64() || limit->as_int64() < 0)
        throw ValueError("Azure Batch wall-clock limit must be a whole number of seconds");
    JsonArray environment;
    if (const Json* given = request.find("environment"); given && given->is_object())
        for (const auto& [name, value] : given->as_object())
            environment.push_back(Json::object({{"name", Json(name)}, {"value", Json(environment_text(value))}}));
    // The task ID is the same for every job, which lets the other methods find the task from the
    // job ID alone. A retry count of 0 keeps Batch from running the command again after it exits
    // with an error.
    return Json::object({
        {"id", Json(std::string(AZURE_TASK_ID))},
        {"displayName", Json(display_name)},
        {"commandLine", Json(argv.front() + " --encoded-argv " + encoded)},
        {"containerSettings", Json::object({{"imageName", request.at("containerImage")}})},
        {"environmentSettings", Json(std::move(environment))},
        {"constraints", Json::object({{"maxWallClockTime", Json("PT" + std::to_string(limit->as_int64()) + "S")},
                                      {"maxTaskRetryCount", Json(0)}})},
    });
}

// The checks of a request, in their order; gives the argument vector.
std::vector<std::string> checked_argv(const AzureBatchProfileConfig& profile, const Json& request) {
    // The account and pool must be those of the profile, since the client is later built from the
    // profile and not from the request.
    if (!request.is_object() || text_field(request, "accountUrl") != profile.account_url ||
        text_field(request, "poolId") != profile.pool_id)
        throw ValueError("Azure Batch request does not match the compute profile");
    require_job_id(text_field(request, "jobId"));
    std::vector<std::string> argv;
    const Json* listed = request.find("commandArgv");
    if (listed && listed->is_array())
        for (const auto& item : listed->as_array()) {
            // One entry that is not a string empties the whole vector, so ["run", 5, "x"] fails
            // the size check below instead of being sent with an argument missing.
            if (!item.is_string()) {
                argv.clear();
                break;
            }
            argv.push_back(item.as_string());
        }
    if (argv.size() < 2) throw ValueError("Azure Batch request is missing structured argv");
    // `task_body` puts this entry on the command line unencoded, so it must equal the profile's
    // command exactly.
    if (argv.front() != profile.bootstrap_command)
        throw ValueError("Azure Batch request changed the trusted bootstrap executable");
    // A tag alone, as in "repo:latest", is refused because a tag can later point to another image;
    // the digest fixes the content that the request's hash stands for.
    static const Regex IMAGE("[A-Za-z0-9][A-Za-z0-9._:/-]{0,1900}@sha256:[a-fA-F0-9]{64}");
    if (!IMAGE.matches(text_field(request, "containerImage")))
        throw ValueError("Azure Batch container image must be digest-pinned");
    // Null counts as absent, and `task_body` then sends an empty list of settings.
    const Json* environment = request.find("environment");
    if (environment && !environment->is_null() && !environment->is_object())
        throw ValueError("Azure Batch environment must be an object");
    return argv;
}

// Runs `change`; when it fails, reads the object back for `accept` to judge
// (which may raise an error of its own). The change's failure is raised
// when the object cannot be read, or `accept` finds it not as wanted.
template <class Change, class Read, class Accept>
void change_or_read_back(Change change, Read read, Accept accept) {
    try {
        change();
    } catch (const std::exception&) {
        // Kept by pointer because a bare `throw` in the inner handler would raise the read's error
        // and hide why the change failed.
        const std::exception_ptr failure = std::current_exception();
        Json existing;
        try {
            existing = read();
        } catch (const std::exception&) {
            std::rethrow_exception(failure);
        }
        // `accept` runs outside the inner `try`, so an error it throws, such as an identity
        // mismatch, reaches the caller in place of the change's failure.
        if (!accept(existing)) std::rethrow_exception(failure);
    }
}

}  // namespace

// One to 64 ASCII letters, digits, "_" or "-", starting with a letter or digit: "a-1" passes, "-a"
// does not.
bool valid_azure_job_id(std::string_view id) {
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    return !id.empty() && id.size() <= 64 && plain(id.front()) &&
           std::all_of(id.begin(), id.end(), [&](char c) { return plain(c) || c == '_' || c == '-'; });
}

AzureBatchSdkGateway::AzureBatchSdkGateway(std::shared_ptr<AzureClientFactory> factory, GatewayTiming timing)
    : factory_(std::move(factory)), timing_(std::move(timing)) {}

Json AzureBatchSdkGateway::build_request(const StagedJob& staged, const CloudStage& stage,
                                         const ManagedProfileConfig& profile) const {
    return build_batch_request(staged, stage, azure_profile(profile));
}

std::optional<Nat> AzureBatchSdkGateway::terminal_event_sequence() const { return terminal_sequence(); }

// Each offset has 64 bits of its own, so the sequence grows whenever one offset grows and the
// other does not shrink. Offsets 5 and 7 give 2^128 + 5 * 2^64 + 7; the largest pair gives 2^129 -
// 1, still below the 2^256 at which `cursor_offsets` stops reading offsets.
Nat AzureBatchSdkGateway::log_sequence(std::uint64_t stdout_offset, std::uint64_t stderr_offset) {
    const cpp_int value = two_to(128) + cpp_int(stdout_offset) * two_to(64) + cpp_int(stderr_offset);
    return Nat::parse(value.str());
}

// `cancel`, `_marker_exists` and `cleanup` must all arrive at the same name, so it depends only on
// the profile and the job ID.
std::string AzureBatchSdkGateway::cancel_marker_name(const AzureBatchProfileConfig& profile,
                                                     std::string_view job_id) {
    return profile.object_prefix + "/cancellations/" + std::string(job_id) + ".json";
}

std::size_t AzureBatchSdkGateway::whole_characters(std::string_view bytes) {
    // Back over at most three continuation bytes to the byte that began the
    // last character.
    std::size_t start = bytes.size();
    for (int back = 0; back < 4 && start > 0; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[start - 1]);
        --start;
        // The first byte from the end that is not a continuation byte decides. For "a" followed by
        // E2 82, the byte E2 announces three bytes and only two are there, so the result is 1 and
        // the cut character is left out. Bytes that cannot begin a UTF-8 character count as length
        // 1 and are kept.
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4
                                       : byte >= 0xE0 && byte < 0xF0 ? 3
                                       : byte >= 0xC2 && byte < 0xE0 ? 2
                                                                     : 1;
            return bytes.size() - start < length ? start : bytes.size();
        }
    }
    // Reached for empty input, or when no beginning is found among the last four bytes. That is
    // not a character cut short, so all of it is kept and reading does not stall on it.
    return bytes.size();
}

// ---- discovery ---------------------------------------------------------------

asio::awaitable<ManagedBatchDiscovery> AzureBatchSdkGateway::discover(ManagedProfileConfig managed) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    const AzureBatchClient batch(factory_->batch(profile));
    auto work = [batch, id = profile.pool_id] { return batch.get_pool(id); };
    const Json pool = co_await offload(std::move(work));
    ManagedBatchDiscovery out;
    // A pool in another state is only a warning, since it exists and can be described; a pool
    // under another ID is an error.
    if (normalised_state(pool) != "active") out.warnings.emplace_back(AZURE_POOL_INACTIVE);
    if (text_field(pool, "id") != profile.pool_id) throw ValueError("Azure Batch returned an unexpected pool");
    // Every job is staged into the container, so a missing one would fail
    // them all at staging. A listing is what the workspace itself needs the
    // right for; a container's properties would ask for one more.
    const auto blob = factory_->blob(profile);
    // The closing "/" limits the listing to this prefix's own folder: "jobs/" does not match
    // "jobs2/a".
    auto listing = [blob, container = profile.blob_container, prefix = profile.object_prefix + "/"] {
        return blob->list_blobs(container, prefix, std::nullopt, 1);
    };
    try {
        co_await offload(std::move(listing));
    } catch (const std::exception& error) {
        // Only a missing container becomes a warning. A refusal such as 403, or a failure without
        // a reply, ends the discovery.
        if (provider_failure(error) != ProviderFailure::not_found) throw;
        out.warnings.emplace_back(AZURE_CONTAINER_MISSING);
    }
    out.provider = "Azure Batch";
    out.queues = {profile.pool_id};
    // The GPU count is taken from the profile, not from the pool's reply.
    if (profile.pool_gpus > 0) out.accelerators = {"GPU"};
    co_return out;
}

// ---- submission --------------------------------------------------------------

asio::awaitable<std::string> AzureBatchSdkGateway::submit(ManagedProfileConfig managed, Json request,
                                                          std::string idempotency_key) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    // All checks, and the building of both bodies, come before the first call, so a refused
    // request leaves nothing behind at the service.
    const std::vector<std::string> argv = checked_argv(profile, request);
    const std::string job_id = text_field(request, "jobId");
    const std::string request_sha = request_digest(request);
    const std::string idempotency_sha = sha256_hex(idempotency_key);
    const std::string display_name = std::string(AZURE_DISPLAY_NAME_PREFIX) + request_sha;
    const Json task = task_body(request, argv, display_name);
    // The job carries two hashes, one of the request and one of the idempotency key, so a repeated
    // submit can be recognised from the service's copy alone. The key itself is not sent.
    const Json job = Json::object(
        {{"id", Json(job_id)},
         {"poolInfo", Json::object({{"poolId", Json(profile.pool_id)}})},
         {"metadata", Json::array({Json::object({{"name", Json(std::string(AZURE_REQUEST_METADATA))},
                                                 {"value", Json(request_sha)}}),
                                   Json::object({{"name", Json(std::string(AZURE_IDEMPOTENCY_METADATA))},
                                                 {"value", Json(idempotency_sha)}})})}});
    const AzureBatchClient batch(factory_->batch(profile));

    // The job may exist though its creation failed: a lost answer, or an
    // earlier submit of this request.
    auto create_job = [batch, job, job_id, request_sha, idempotency_sha] {
        change_or_read_back([&] { batch.add_job(job); }, [&] { return batch.get_job(job_id); },
                            [&](const Json& existing) {
                                // Both hashes must match. The same job ID with another request, or
                                // the same request under another key, is refused here instead of
                                // being taken as this submit's job.
                                const auto items = metadata_of(existing);
                                if (!holds(items, AZURE_REQUEST_METADATA, request_sha) ||
                                    !holds(items, AZURE_IDEMPOTENCY_METADATA, idempotency_sha))
                                    throw ValueError("Azure idempotent job identity exists for a different request");
                                return true;
                            });
    };
    co_await offload(std::move(create_job));

    // The fixed task ID keeps a repeated submit from adding a second task: the second add fails
    // and the existing task is compared. Its display name ends in the request's hash, so equal
    // names mean equal requests.
    auto create_task = [batch, task, job_id, display_name] {
        change_or_read_back([&] { batch.add_task(job_id, task); },
                            [&] { return batch.get_task(job_id, std::string(AZURE_TASK_ID)); },
                            [&](const Json& existing) {
                                if (text_field(existing, "displayName") != display_name)
                                    throw ValueError("Azure idempotent task identity exists for a different request");
                                return true;
                            });
    };
    co_await offload(std::move(create_task));

    // Its one task is there: the job ends when the task does. A repeat may
    // meet a job that was so set, or has ended, already. The task is queued
    // whatever becomes of this: a failed submit would be retried and run the
    // work twice, so the update is tried again, and a job it never reaches
    // stays until cleanup deletes it.
    auto end_with_task = [batch, job_id] {
        // This must follow the task's creation: Batch counts a job without tasks as having all of
        // them complete, and would end it before the task could be added.
        change_or_read_back(
            [&] { batch.patch_job(job_id, Json::object({{"onAllTasksComplete", Json("terminatejob")}})); },
            [&] { return batch.get_job(job_id); },
            [](const Json& existing) {
                const std::string state = normalised_state(existing);
                // A job still active without the setting makes this false, so the patch's own
                // failure is raised and counts as a failed try in the loop below.
                return text_field(existing, "onAllTasksComplete") == "terminatejob" || state == "completed" ||
                       state == "terminating";
            });
    };
    for (int attempt = 1; attempt <= AZURE_JOB_UPDATE_TRIES; ++attempt) {
        bool done = false;
        try {
            co_await offload(end_with_task);
            done = true;
        } catch (const std::exception&) {
        }
        // The wait stands outside the handler because `co_await` is not allowed inside a `catch`
        // block. There is no wait after the last try, and the job ID is returned even if no try
        // succeeded.
        if (done) break;
        if (attempt < AZURE_JOB_UPDATE_TRIES) co_await timing_.sleep(AZURE_JOB_UPDATE_WAIT);
    }
    co_return job_id;
}

// ---- status and events -------------------------------------------------------

asio::awaitable<bool> AzureBatchSdkGateway::_marker_exists(const AzureBatchProfileConfig& profile,
                                                           std::string job_id) {
    // `profile` is a reference held across a suspension, so the caller must keep it alive;
    // `status` passes the copy in its own frame.
    auto blob = factory_->blob(profile);
    auto work = [blob, container = profile.blob_container, name = cancel_marker_name(profile, job_id)] {
        try {
            blob->get_properties(container, name);
            return true;
        } catch (const std::exception& error) {
            // Only not-found means that there is no marker. Another error is raised, since
            // answering false would report a canceled job as failed.
            if (provider_failure(error) == ProviderFailure::not_found) return false;
            throw;
        }
    };
    co_return co_await offload(std::move(work));
}

asio::awaitable<ManagedBatchSnapshot> AzureBatchSdkGateway::status(ManagedProfileConfig managed,
                                                                   std::string provider_job_id) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    require_job_id(provider_job_id);
    const AzureBatchClient batch(factory_->batch(profile));
    auto work = [batch, provider_job_id] { return batch.get_task(provider_job_id, std::string(AZURE_TASK_ID)); };
    const Json task = co_await offload(std::move(work));
    const std::string provider_state = normalised_state(task);
    const StateRow& row = state_row(provider_state);
    // Stays empty when the task has no whole-number exit code, for instance because it has not
    // ended or never started.
    std::optional<std::int64_t> exit_code;
    std::string message;
    if (const Json* execution = object_field(task, "executionInfo")) {
        const Json* code = execution->find("exitCode");
        if (code && code->is_int64()) exit_code = code->as_int64();
        if (const Json* failure = object_field(*execution, "failureInfo")) message = text_field(*failure, "message");
    }
    JobState state = row.state;
    // An empty exit code also compares unequal to 0, so a task that completed without one is not
    // taken as a success. Exit code 1 gives `canceled` if the marker exists and `failed`
    // otherwise, while 0 stays `succeeded` even with a marker, because the work finished before
    // the cancel took effect.
    if (provider_state == "completed" && exit_code != 0)
        state = co_await _marker_exists(profile, provider_job_id) ? JobState::canceled : JobState::failed;
    ManagedBatchSnapshot out;
    out.provider_job_id = provider_job_id;
    out.state = state;
    // Keeps the service's word, "completed", even where `state` is now failed or canceled;
    // `events` looks up its row by it.
    out.provider_state = provider_state;
    out.exit_code = exit_code;
    out.message = std::string(text::cut(message, 4000));
    co_return out;
}

asio::awaitable<AzureBatchSdkGateway::LogRead> AzureBatchSdkGateway::_read_log(const AzureBatchProfileConfig& profile,
                                                                               std::string job_id, std::string file,
                                                                               std::uint64_t offset) {
    // Ensures that `offset` plus the read size, the end of the requested range, cannot wrap past
    // 64 bits.
    if (offset > std::numeric_limits<std::uint64_t>::max() - AZURE_LOG_READ_BYTES)
        throw RuntimeError("Azure " + std::string(file == AZURE_STDOUT_FILE ? "stdout" : "stderr") +
                           " exceeds the cursor namespace");
    // The client is asked for on the worker thread, under the factory's lock.
    auto work = [factory = factory_, profile, job_id, file, offset] {
        const AzureBatchClient batch(factory->batch(profile));
        LogRead out;
        try {
            out.bytes = batch.get_task_file(job_id, std::string(AZURE_TASK_ID), file, offset, AZURE_LOG_READ_BYTES);
        } catch (const https::ProviderHttpError& error) {
            if (error.kind() == https::FailureKind::too_large)
                throw RuntimeError("Azure Batch returned more log data than requested");
            // A file not written yet, or one with nothing beyond `offset`, is normal for a running
            // task and gives no bytes instead of an error.
            if (const ProviderFailure failure = provider_failure(error);
                failure == ProviderFailure::not_found || failure == ProviderFailure::beyond_end)
                return out;
            throw;
        }
        if (out.bytes.size() > AZURE_LOG_READ_BYTES)
            throw RuntimeError("Azure Batch returned more log data than requested");
        // Only a short read proves the end. A file of exactly the read size fills the first read,
        // and the next one, which finds nothing at that offset, settles it.
        out.exhausted = out.bytes.size() < AZURE_LOG_READ_BYTES;
        return out;
    };
    co_return co_await offload(std::move(work));
}

asio::awaitable<std::vector<BackendEvent>> AzureBatchSdkGateway::events(ManagedProfileConfig managed,
                                                                        std::string provider_job_id, Nat cursor) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    // The status is taken before the logs are read: if the task had completed by then, the files
    // are final. In the reverse order, output written between the two steps could be missed and
    // the terminal event still sent.
    const ManagedBatchSnapshot snapshot = co_await status(managed, provider_job_id);
    const StateRow& row = state_row(snapshot.provider_state);
    const bool completed = row.sequence == 0;
    const std::string message =
        snapshot.message.empty() ? "Azure Batch state: " + snapshot.provider_state : snapshot.message;
    std::vector<BackendEvent> out;
    // Once the cursor is in the log range it exceeds 1 to 3, so a caller who has seen log text
    // gets no more queued or running events.
    if (!completed && Nat(row.sequence) > cursor)
        out.push_back(provider_state_event(provider_job_id, Nat(row.sequence), row.state, message));

    const auto [stdout_from, stderr_from] = cursor_offsets(cursor);
    std::uint64_t offsets[2] = {offset_in_namespace(stdout_from, "stdout"), offset_in_namespace(stderr_from, "stderr")};
    bool drained = true;
    for (int stream = 0; stream < 2; ++stream) {
        const std::string file(stream == 0 ? AZURE_STDOUT_FILE : AZURE_STDERR_FILE);
        LogRead read = co_await _read_log(profile, provider_job_id, file, offsets[stream]);
        // A character cut by the read's end waits for the next read, unless
        // the file is final and this is its end.
        std::size_t kept = read.bytes.size();
        // With "a" and two bytes of a three-byte character, 1 byte is kept while the task runs,
        // and the next read starts at the cut character. At the end of a final file no further
        // bytes will come, so all 3 are kept.
        if (!(completed && read.exhausted)) kept = whole_characters(read.bytes);
        drained = drained && read.exhausted;
        if (kept == 0) continue;
        // Advances by the raw bytes taken, not by the length of the message, which UTF-8 repair
        // and cutting may change.
        offsets[stream] += kept;
        BackendEvent event;
        // Holds both offsets as they stand now. From {5, 7}, with 3 bytes of stdout and 4 of
        // stderr, the events carry {8, 7} and {8, 11}; a caller who stops after the first resumes
        // with stderr at 7 and loses nothing.
        event.sequence = log_sequence(offsets[0], offsets[1]);
        event.provider_job_id = provider_job_id;
        event.kind = stream == 0 ? BackendEventKind::stdout_text : BackendEventKind::stderr_text;
        event.message = cut_log_message(text::to_valid_utf8(std::string_view(read.bytes).substr(0, kept)));
        out.push_back(std::move(event));
    }
    // Held back until one call finds the end of both files; until then the caller comes back with
    // a later cursor for the rest. It carries the snapshot's state, not the row's, so that failed
    // and canceled are told from succeeded.
    if (completed && drained && terminal_sequence() > cursor)
        out.push_back(provider_state_event(provider_job_id, terminal_sequence(), snapshot.state, message));
    co_return out;
}

// ---- cancel and cleanup ------------------------------------------------------

asio::awaitable<bool> AzureBatchSdkGateway::cancel(ManagedProfileConfig managed, std::string provider_job_id) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    // This also checks the job ID, before it becomes part of the marker's name.
    const ManagedBatchSnapshot snapshot = co_await status(managed, provider_job_id);
    auto terminal = [](JobState state) {
        return state == JobState::succeeded || state == JobState::failed || state == JobState::canceled;
    };
    if (terminal(snapshot.state)) co_return false;
    auto blob = factory_->blob(profile);
    // The marker must be in place before the task is stopped. Otherwise a `status` call between
    // the two steps would see a non-zero exit without a marker and report `failed`.
    auto mark = [blob, container = profile.blob_container, name = cancel_marker_name(profile, provider_job_id)] {
        try {
            blob->put_blob(container, name, std::string(AZURE_CANCEL_MARKER), {}, true);
        } catch (const std::exception& error) {
            // A marker of an earlier cancel.
            if (provider_failure(error) != ProviderFailure::exists) throw;
        }
    };
    co_await offload(std::move(mark));
    const AzureBatchClient batch(factory_->batch(profile));
    auto stop = [batch, provider_job_id] { batch.terminate_task(provider_job_id, std::string(AZURE_TASK_ID)); };
    // Carries the failure out of the handler, where `co_await` is not allowed, so that the status
    // can be read again.
    std::exception_ptr failure;
    try {
        co_await offload(std::move(stop));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        // The task may have ended between the first status and the stop. That is answered with
        // false; if it has not ended, the stop's own failure is raised.
        const ManagedBatchSnapshot again = co_await status(managed, provider_job_id);
        if (terminal(again.state)) co_return false;
        std::rethrow_exception(failure);
    }
    co_return true;
}

asio::awaitable<bool> AzureBatchSdkGateway::cleanup(ManagedProfileConfig managed, std::string provider_job_id) {
    const AzureBatchProfileConfig profile = azure_profile(managed);
    require_job_id(provider_job_id);
    const AzureBatchClient batch(factory_->batch(profile));
    auto look = [batch, provider_job_id] { return batch.get_job(provider_job_id); };
    // A job that cannot be read ends the cleanup here, before anything is deleted.
    co_await offload(std::move(look));
    auto remove = [batch, provider_job_id] { batch.delete_job(provider_job_id); };
    co_await offload(std::move(remove));
    // Deletion runs at the service; it is done once the job is gone.
    const Duration interval = record_seconds(std::max(1.0, std::nearbyint(profile.poll_interval_seconds)));
    const SteadyTime deadline = timing_.steady() + record_seconds(profile.cancel_timeout_seconds);
    // Not-found is the answer waited for; another failure ends the cleanup with the marker still
    // in place.
    auto gone = [batch, provider_job_id] {
        try {
            batch.get_job(provider_job_id);
            return false;
        } catch (const std::exception& error) {
            if (provider_failure(error) == ProviderFailure::not_found) return true;
            throw;
        }
    };
    while (true) {
        const SteadyTime now = timing_.steady();
        if (now >= deadline) break;
        // The sleep is cut to the time left: with an interval of 5 seconds and 2 remaining, it
        // waits 2 and looks once more.
        co_await timing_.sleep(std::min<Duration>(interval, std::chrono::duration_cast<Duration>(deadline - now)));
        // `offload` is given a copy to consume, since `gone` is needed again in the next round.
        auto poll = gone;
        if (co_await offload(std::move(poll))) break;
    }
    auto blob = factory_->blob(profile);
    // The marker goes last because `status` needs it for as long as the task can still be read;
    // without it a canceled job would turn into a failed one.
    auto unmark = [blob, container = profile.blob_container, name = cancel_marker_name(profile, provider_job_id)] {
        try {
            blob->delete_blob(container, name, std::nullopt);
        } catch (const std::exception& error) {
            // A job that was never canceled has no marker, so not-found is an ordinary outcome
            // here.
            if (provider_failure(error) != ProviderFailure::not_found) throw;
        }
    };
    co_await offload(std::move(unmark));
    co_return true;
}

}  // namespace quvela::compute::cloud::azure
