/*
 * Runs jobs on AWS Batch for a managed profile: it checks the queue and job definition, submits,
 * reports state and logs, and cancels. Blocking client calls are wrapped in lambdas that hold
 * copies of their inputs and go through offload. Submission is guarded by a lock record in S3,
 * written as pending before SubmitJob and overwritten with the job ID after it; when the outcome
 * is unknown, the job is looked for by name, not submitted again. Status, events and cancel each
 * start from one DescribeJobs read, and events then merges the log streams which that read names.
 */
#include "compute/cloud/aws/gateway.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <limits>

#include "core/async.hpp"
#include "core/async_join.hpp"
#include "compute/managed/managed_core.hpp"
#include "compute/cloud/provider_answers.hpp"
#include "compute/cloud/aws/requests.hpp"
#include "compute/protocol/discovery_findings.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

// The reference points into managed, so the coroutines below copy the profile into their own frame
// before the first co_await.
const AwsBatchProfileConfig& aws_profile(const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<AwsBatchProfileConfig>(&managed);
    if (!profile) throw ValueError("the AWS Batch gateway needs an AWS Batch profile");
    return *profile;
}

struct StateRow {
    std::string_view status;
    JobState state;
    std::uint64_t sequence;
};
// Sequences rise in the order of a job's life, so STARTING (4) and RUNNING (5) stay two distinct
// steps though both map to running. The two end states share AWS_TERMINAL_SEQUENCE, which events()
// compares against to tell that the job has ended.
constexpr StateRow STATES[] = {
    {"SUBMITTED", JobState::queued, 1},   {"PENDING", JobState::queued, 2},
    {"RUNNABLE", JobState::queued, 3},    {"STARTING", JobState::running, 4},
    {"RUNNING", JobState::running, 5},    {"SUCCEEDED", JobState::succeeded, AWS_TERMINAL_SEQUENCE},
    {"FAILED", JobState::failed, AWS_TERMINAL_SEQUENCE},
};

const StateRow& state_row(const std::string& status) {
    for (const auto& row : STATES)
        if (row.status == status) return row;
    // An unknown status is an error and not a guess at a state, so a status missing from STATES
    // fails status() and events().
    throw ValueError("unsupported AWS Batch state: " + status);
}

// A time in milliseconds since the epoch, as AWS writes them.
std::optional<Time> millis_time(const Json& object, std::string_view name) {
    const Json* value = object.is_object() ? object.find(name) : nullptr;
    if (!value || !value->is_int64()) return std::nullopt;
    const std::int64_t millis = value->as_int64();
    // The bound is checked before the multiplication, since signed overflow is undefined:
    // 1700000000000 ms becomes 1700000000000000 microseconds, while a value above 9223372036854775
    // gives nullopt.
    if (millis < 0 || millis > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
    return Time::from_utc_micros(millis * 1000);
}

// Where the read of one log stream stands: its current page and the next
// event in it.
struct StreamHead {
    std::string stream;
    std::optional<std::string> token;
    Json page = Json::object();
    std::size_t next = 0;
    // Set when the page held is the last one; its events may still be unread. Only done means that
    // nothing is left.
    bool last_page = false;
    bool done = false;

    const JsonArray& events() const { return array_field(page, "events"); }
    // Valid only while next is inside the page, which fill_stream_head ensures for a head that is
    // not done. An event without a usable timestamp gets the smallest value, so it is taken at
    // once and does not hold back the events behind it in its stream.
    std::int64_t stamp() const {
        const std::optional<Time> at = millis_time(events()[next], "timestamp");
        return at ? at->micros() : std::numeric_limits<std::int64_t>::min();
    }
};

// Pages on until the head has an event or the stream has ended; a stream
// or group that does not exist yet has none.
asio::awaitable<void> fill_stream_head(const std::shared_ptr<LogsClient>& logs, const std::string& group, StreamHead& head) {
    // A new head holds an empty page with next at 0, so the first pass fetches. A page can come
    // back empty with a new token, hence a loop and not a single request.
    while (!head.done && head.next >= head.events().size()) {
        if (head.last_page) {
            head.done = true;
            break;
        }
        JsonObject input{{"logGroupName", Json(group)},
                         {"logStreamName", Json(head.stream)},
                         {"startFromHead", Json(true)},
                         {"unmask", Json(false)}};
        if (head.token) input.emplace_back("nextToken", Json(*head.token));
        Json request(std::move(input));
        auto work = [logs, request]() -> std::optional<Json> {
            try {
                return logs->call("GetLogEvents", request);
            } catch (const std::exception& error) {
                // Only not_found is turned into an empty answer, here inside the worker; any other
                // failure, such as refused access, leaves through offload and ends the read.
                if (provider_failure(error) == ProviderFailure::not_found) return std::nullopt;
                throw;
            }
        };
        std::optional<Json> page = co_await offload(std::move(work));
        if (!page) {
            head.done = true;
            break;
        }
        // The stream's end answers no token or the one it was asked with.
        std::string token = text_field(*page, "nextForwardToken");
        // Compared before token is moved into head. Asked with t1 and answered t1, the stream is
        // at its end. The first request has no token, so only an empty answer token ends it there,
        // and a one-page stream costs a second request.
        head.last_page = token.empty() || (head.token && token == *head.token);
        head.token = std::move(token);
        head.page = std::move(*page);
        head.next = 0;
    }
}

}  // namespace

bool valid_aws_job_id(std::string_view id) {
    // A missing ID read as an empty string fails on the length, so callers can test a record's
    // field without looking whether it is there. An array child's ID with its ":0" suffix fails
    // too.
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

AwsBatchSdkGateway::AwsBatchSdkGateway(std::shared_ptr<AwsClientFactory> factory, GatewayTiming timing)
    : factory_(std::move(factory)), timing_(std::move(timing)) {}

Json AwsBatchSdkGateway::build_request(const StagedJob& staged, const CloudStage& stage,
                                       const ManagedProfileConfig& profile) const {
    return build_batch_request(staged, stage, aws_profile(profile));
}

std::string AwsBatchSdkGateway::_submission_key(const AwsBatchProfileConfig& profile,
                                                std::string_view idempotency_key) {
    // Hashing gives a fixed 64 hex digits whatever length or characters the key has, and the same
    // key maps to the same object each time; the lock depends on that.
    return profile.object_prefix + "/submissions/" + sha256_hex(idempotency_key) + ".json";
}

// Drops platformCapabilities from the call only; submit() takes its digest and job name from the
// full request.
Json AwsBatchSdkGateway::submit_input(const Json& request) {
    JsonObject out;
    for (const auto& member : request.as_object())
        if (member.first != "platformCapabilities") out.push_back(member);
    return Json(std::move(out));
}

// ---- discovery ---------------------------------------------------------------

asio::awaitable<ManagedBatchDiscovery> AwsBatchSdkGateway::discover(ManagedProfileConfig managed) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    auto batch = factory_->batch(profile);
    const Json queue_input = Json::object({{"jobQueues", Json::array({Json(profile.job_queue)})}});
    const Json definition_input = Json::object(
        {{"jobDefinitions", Json::array({Json(profile.job_definition)})}, {"status", Json("ACTIVE")}});
    auto queues_work = [batch, queue_input] { return batch->call("DescribeJobQueues", queue_input); };
    auto definitions_work = [batch, definition_input] {
        return batch->call("DescribeJobDefinitions", definition_input);
    };
    auto both = co_await offload_together(std::move(queues_work), std::move(definitions_work));
    const Json& queues = std::get<0>(both);
    const Json& definitions = std::get<1>(both);

    ManagedBatchDiscovery out;
    out.provider = "AWS Batch";
    const JsonArray& queue_list = array_field(queues, "jobQueues");
    const JsonArray& definition_list = array_field(definitions, "jobDefinitions");
    // Trouble with the queue or the definition becomes a warning, so discovery still gives a
    // result; a failed call, by contrast, throws.
    if (queue_list.empty()) {
        out.warnings.emplace_back(AWS_QUEUE_MISSING);
    } else if (text_field(queue_list.front(), "state") != "ENABLED" ||
               text_field(queue_list.front(), "status") != "VALID") {
        out.warnings.emplace_back(AWS_QUEUE_UNUSABLE);
    }
    if (definition_list.empty()) out.warnings.emplace_back(AWS_DEFINITION_MISSING);
    for (const auto& queue : queue_list) {
        std::string name = text_field(queue, "jobQueueName");
        out.queues.push_back(name.empty() ? profile.job_queue : name);
    }
    bool gpu = false;
    bool capability_listed = false;
    // The flags gather over the listed definitions: one GPU requirement or one matching capability
    // in any of them is enough.
    for (const auto& definition : definition_list) {
        if (const Json* container = object_field(definition, "containerProperties")) {
            for (const auto& requirement : array_field(*container, "resourceRequirements"))
                gpu = gpu || text_field(requirement, "type") == "GPU";
        }
        if (profile.platform_capability) {
            for (const auto& capability : array_field(definition, "platformCapabilities"))
                capability_listed = capability_listed ||
                                    (capability.is_string() &&
                                     capability.as_string() == domain::to_text(*profile.platform_capability));
        }
    }
    if (gpu) out.accelerators.push_back("GPU");
    // SubmitJob takes no platform capability: only the job definition can
    // give the one the profile asks for.
    if (profile.platform_capability && !definition_list.empty() && !capability_listed)
        out.warnings.push_back("AWS Batch job definition does not list the platform capability " +
                               std::string(domain::to_text(*profile.platform_capability)) +
                               "; jobs run with the definition's own.");
    co_return out;
}

// ---- submission --------------------------------------------------------------

asio::awaitable<bool> AwsBatchSdkGateway::_create_lock(const AwsBatchProfileConfig& profile, const Lock& lock) {
    // No provider_job_id is written while pending. submit() relies on this: the field then reads
    // as no valid ID and the caller reconciles.
    const Json record = Json::object({{"schema_version", Json("1.0")},
                                      {"idempotency_key_sha256", Json(lock.idempotency_key_sha256)},
                                      {"request_sha256", Json(lock.request_sha256)},
                                      {"job_name", Json(lock.job_name)},
                                      {"state", Json("pending")}});
    std::string body = write_json(record, JsonFormat::canonical_ascii());
    S3PutObject put{.key = lock.key,
                    .body = body,
                    .checksum_sha256 = checksum_sha256(sha256_hex(body)),
                    .metadata = {},
                    .content_type = "application/json",
                    .if_none_match = true};
    auto s3 = factory_->s3(profile);
    S3Bucket bucket{profile.s3_bucket, profile.expected_bucket_owner};
    auto work = [s3, bucket, put]() {
        try {
            s3->put_object(bucket, put);
            return true;
        } catch (const std::exception& error) {
            // True means that this call wrote the record, false that the store refused because one
            // was there. Any other failure is thrown, so SubmitJob is not reached without a lock.
            if (provider_failure(error) == ProviderFailure::exists) return false;
            throw;
        }
    };
    co_return co_await offload(std::move(work));
}

asio::awaitable<Json> AwsBatchSdkGateway::_read_lock(const AwsBatchProfileConfig& profile, const Lock& lock) {
    auto s3 = factory_->s3(profile);
    S3Bucket bucket{profile.s3_bucket, profile.expected_bucket_owner};
    std::string key = lock.key;
    auto work = [s3, bucket, key] { return s3->get_object(bucket, key); };
    std::string body = co_await offload(std::move(work));
    Json record = parse_json(body);
    // Checks only the shape; whether the record belongs to the same request is judged by submit().
    if (!record.is_object() || text_field(record, "schema_version") != "1.0")
        throw ValueError("invalid AWS submission lock record");
    co_return record;
}

asio::awaitable<void> AwsBatchSdkGateway::_record_submission(const AwsBatchProfileConfig& profile, const Lock& lock,
                                                             std::string job_id) {
    const Json record = Json::object({{"schema_version", Json("1.0")},
                                      {"idempotency_key_sha256", Json(lock.idempotency_key_sha256)},
                                      {"request_sha256", Json(lock.request_sha256)},
                                      {"job_name", Json(lock.job_name)},
                                      {"state", Json("submitted")},
                                      {"provider_job_id", Json(job_id)}});
    std::string body = write_json(record, JsonFormat::canonical_ascii());
    // The write is unconditional here because it must replace the pending record under the same
    // key. The digest and job name are repeated, since the whole object is replaced and a later
    // submit() compares the digest.
    S3PutObject put{.key = lock.key,
                    .body = body,
                    .checksum_sha256 = checksum_sha256(sha256_hex(body)),
                    .metadata = {},
                    .content_type = "application/json",
                    .if_none_match = false};
    auto s3 = factory_->s3(profile);
    S3Bucket bucket{profile.s3_bucket, profile.expected_bucket_owner};
    auto work = [s3, bucket, put] { s3->put_object(bucket, put); };
    co_await offload(std::move(work));
}

asio::awaitable<std::vector<Json>> AwsBatchSdkGateway::_find_jobs(const AwsBatchProfileConfig& profile,
                                                                  std::string job_name) {
    auto batch = factory_->batch(profile);
    // Names are compared without regard to case, so "Train-1" also matches "train-1"; the
    // service's filter narrows the list and this check decides.
    const std::string folded = text::casefold(job_name);
    std::vector<Json> found;
    std::optional<std::string> token;
    while (true) {
        JsonObject input{{"jobQueue", Json(profile.job_queue)},
                         {"filters", Json::array({Json::object({{"name", Json("JOB_NAME")},
                                                                {"values", Json::array({Json(job_name)})}})})},
                         {"maxResults", Json(AWS_LIST_JOBS_PAGE)}};
        if (token) input.emplace_back("nextToken", Json(*token));
        Json request(std::move(input));
        auto work = [batch, request] { return batch->call("ListJobs", request); };
        Json page = co_await offload(std::move(work));
        for (const auto& summary : array_field(page, "jobSummaryList"))
            if (text::casefold(text_field(summary, "jobName")) == folded) found.push_back(summary);
        // The pages are read to the end, since a second match on a later page must be seen by
        // _adopt_named_job.
        std::string next = text_field(page, "nextToken");
        if (next.empty()) break;
        token = next;
    }
    co_return found;
}

asio::awaitable<std::optional<std::string>> AwsBatchSdkGateway::_adopt_named_job(
    const AwsBatchProfileConfig& profile, const Lock& lock) {
    std::vector<Json> jobs = co_await _find_jobs(profile, lock.job_name);
    // Two matches leave no way to tell which job belongs to the lock, so neither is taken or
    // recorded.
    if (jobs.size() > 1) throw RuntimeError("multiple AWS Batch jobs match one idempotency record");
    if (jobs.empty()) co_return std::nullopt;
    std::string id = text_field(jobs.front(), "jobId");
    if (!valid_aws_job_id(id)) throw ValueError("AWS reconciliation returned an invalid job ID");
    // The record is completed before the ID is returned, so a later submit of the key gets it from
    // the lock without a listing.
    co_await _record_submission(profile, lock, id);
    co_return id;
}

asio::awaitable<std::string> AwsBatchSdkGateway::_reconcile_pending(const AwsBatchProfileConfig& profile,
                                                                    const Lock& lock) {
    const double seconds = profile.submission_reconcile_seconds;
    const SteadyTime deadline = timing_.steady() + record_seconds(seconds);
    // Kept between 0.05 and 1 second: 0 waits 0.05, 0.3 waits 0.3 and 30 waits 1.
    const Duration wait = record_seconds(std::min(1.0, std::max(0.05, seconds)));
    while (true) {
        // Looks before checking the deadline, so a reconcile time of 0 still gives one lookup. A
        // new job may take a moment to appear in the listing, hence the repeats.
        if (std::optional<std::string> found = co_await _adopt_named_job(profile, lock)) co_return *found;
        if (timing_.steady() >= deadline)
            throw RuntimeError("AWS submission remains pending without a visible provider job; refusing to resubmit.");
        co_await timing_.sleep(wait);
    }
}

asio::awaitable<std::string> AwsBatchSdkGateway::submit(ManagedProfileConfig managed, Json request,
                                                        std::string idempotency_key) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    Lock lock{_submission_key(profile, idempotency_key), sha256_hex(idempotency_key), request_digest(request),
              text_field(request, "jobName")};

    // False means that the key was used before. The request must then match; a valid recorded ID
    // is returned as it stands, and a record still pending is resolved by name. None of these
    // paths reaches SubmitJob.
    if (!co_await _create_lock(profile, lock)) {
        Json record = co_await _read_lock(profile, lock);
        if (text_field(record, "request_sha256") != lock.request_sha256)
            throw ValueError("AWS idempotency key was reused with a different request");
        std::string recorded = text_field(record, "provider_job_id");
        if (valid_aws_job_id(recorded)) co_return recorded;
        co_return co_await _reconcile_pending(profile, lock);
    }

    // A created lock does not prove that this is the first submit of the
    // key: a store may answer the conditional write with success although
    // the lock was there (ignoring the condition), and a rule of the bucket
    // may have removed it since. A job of this name is the earlier
    // submit's: it is taken, and nothing is submitted.
    if (std::optional<std::string> earlier = co_await _adopt_named_job(profile, lock)) co_return *earlier;

    auto batch = factory_->batch(profile);
    Json input = submit_input(request);
    auto work = [batch, input] { return batch->call("SubmitJob", input); };
    std::optional<Json> answer;
    // The failure is only kept as text, because co_await is not allowed inside a catch handler;
    // the lookup by name follows after it.
    std::optional<std::string> cause;
    try {
        answer = co_await offload(std::move(work));
    } catch (const std::exception& error) {
        // The job may exist though the answer was lost.
        cause = shown_text(error);
    }
    if (!answer) {
        try {
            co_return co_await _reconcile_pending(profile, lock);
        } catch (const ValueError&) {
            // A ValueError, such as the one for an invalid job ID in the listing, keeps its own
            // message; the RuntimeErrors of reconciling are reworded as an ambiguous outcome.
            throw;
        } catch (const RuntimeError&) {
            // What SubmitJob met is named: a refusal reads as one.
            throw Shown<RuntimeError>(
                "AWS Batch submission outcome is ambiguous; the S3 lock was retained to prevent a duplicate." +
                (cause ? " " + *cause : std::string()));
        }
    }
    std::string job_id = text_field(*answer, "jobId");
    // A throw here or in the recording leaves the lock pending; the next submit with this key then
    // looks for the job by name.
    if (!valid_aws_job_id(job_id)) throw ValueError("AWS Batch returned an invalid job ID");
    co_await _record_submission(profile, lock, job_id);
    co_return job_id;
}

// ---- status and events -------------------------------------------------------

asio::awaitable<Json> AwsBatchSdkGateway::_describe(const AwsBatchProfileConfig& profile, std::string job_id) {
    if (!valid_aws_job_id(job_id)) throw ValueError("invalid AWS Batch job ID");
    auto batch = factory_->batch(profile);
    const Json input = Json::object({{"jobs", Json::array({Json(job_id)})}});
    auto work = [batch, input] { return batch->call("DescribeJobs", input); };
    Json answer = co_await offload(std::move(work));
    const JsonArray& jobs = array_field(answer, "jobs");
    if (jobs.size() != 1 || text_field(jobs.front(), "jobId") != job_id) throw LookupError("AWS Batch job was not found");
    co_return jobs.front();
}

ManagedBatchSnapshot AwsBatchSdkGateway::snapshot_of(const Json& job, const std::string& job_id) const {
    const std::string status = text_field(job, "status");
    const StateRow& row = state_row(status);
    std::string message = text_field(job, "statusReason");
    const Json* container = object_field(job, "container");
    if (message.empty() && container) message = text_field(*container, "reason");
    JobState state = row.state;
    // A terminated job ends as FAILED in Batch. The reason that cancel() passes to TerminateJob is
    // the only mark of a cancel, so that text must start the message; the check runs before the
    // message is cut.
    if (status == "FAILED" && message.starts_with(AWS_CANCEL_REASON)) state = JobState::canceled;
    std::optional<std::int64_t> exit_code;
    auto exit_of = [](const Json* c) -> std::optional<std::int64_t> {
        const Json* code = c && c->is_object() ? c->find("exitCode") : nullptr;
        if (code && code->is_int64()) return code->as_int64();
        return std::nullopt;
    };
    exit_code = exit_of(container);
    const JsonArray& attempts = array_field(job, "attempts");
    // The job's container wins; the last attempt is asked only if that has no integer exit code.
    // An exit code of 0 counts as present, since the optional is tested and not its value.
    if (!exit_code && !attempts.empty()) exit_code = exit_of(object_field(attempts.back(), "container"));
    ManagedBatchSnapshot out;
    out.provider_job_id = job_id;
    out.state = state;
    out.provider_state = status;
    out.exit_code = exit_code;
    out.message = std::string(text::cut(message, 4000));
    return out;
}

asio::awaitable<ManagedBatchSnapshot> AwsBatchSdkGateway::status(ManagedProfileConfig managed,
                                                                 std::string provider_job_id) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    Json job = co_await _describe(profile, provider_job_id);
    co_return snapshot_of(job, provider_job_id);
}

// CloudWatch lists each stream in timestamp order. The streams of a job's
// attempts are merged by timestamp (on a tie the earlier attempt's first),
// not read in turn: a line that appears late in an earlier attempt's stream
// then lands after every line numbered before it, as in one listing.
asio::awaitable<LogRead> AwsBatchSdkGateway::_log_events(const AwsBatchProfileConfig& profile, const Json& job,
                                                         const std::string& job_id, Nat cursor, bool terminal) {
    // A cursor at the terminal sequence is past all log numbers, so no log request is made.
    if (cursor >= Nat(AWS_TERMINAL_SEQUENCE)) co_return LogRead{};
    std::vector<StreamHead> heads;
    auto add_stream = [&](const Json* container) {
        if (!container) return;
        std::string name = text_field(*container, "logStreamName");
        if (name.empty()) return;
        // The job's container can name the same stream as its last attempt. Without this check its
        // lines would be read and numbered twice.
        for (const auto& head : heads)
            if (head.stream == name) return;
        heads.emplace_back().stream = std::move(name);
    };
    for (const auto& attempt : array_field(job, "attempts")) add_stream(object_field(attempt, "container"));
    add_stream(object_field(job, "container"));
    if (heads.empty()) co_return LogRead{};

    SettledLogRead read(timing_, {AWS_LOG_SEQUENCE_BASE, AWS_TERMINAL_SEQUENCE, AWS_EVENTS_PER_CALL, "AWS"}, job_id,
                        cursor, ended_logs_);
    if (terminal) read.job_ended(millis_time(job, "stoppedAt"));
    auto logs = factory_->logs(profile);
    while (true) {
        StreamHead* first = nullptr;
        for (auto& head : heads) {
            // Sends a request only for a head whose page is used up. Streams with stamps 10, 30
            // and 20, 30 come out as 10, 20, then the first stream's 30 and the second's: the
            // strict comparison keeps the earlier head on a tie.
            co_await fill_stream_head(logs, profile.cloudwatch_log_group, head);
            if (!head.done && (!first || head.stamp() < first->stamp())) first = &head;
        }
        if (!first) break;
        // The reference stays valid until this head is filled again, which happens only in the
        // next round; next is moved on at once, so the event is not offered twice.
        const Json& event = first->events()[first->next++];
        if (!read.add(millis_time(event, "timestamp"), millis_time(event, "ingestionTime"),
                      text_field(event, "message")))
            break;
    }
    co_return read.take();
}

asio::awaitable<std::vector<BackendEvent>> AwsBatchSdkGateway::events(ManagedProfileConfig managed,
                                                                      std::string provider_job_id, Nat cursor) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    // One read of the job: its state and its end judge the same logs.
    Json job = co_await _describe(profile, provider_job_id);
    ManagedBatchSnapshot snapshot = snapshot_of(job, provider_job_id);
    // The row gives the sequence and the end; the state comes from the snapshot, which may say
    // canceled where the row says failed.
    const StateRow& row = state_row(snapshot.provider_state);
    const std::string message =
        snapshot.message.empty() ? "AWS Batch state: " + snapshot.provider_state : snapshot.message;
    const bool terminal = row.sequence == AWS_TERMINAL_SEQUENCE;
    LogRead logs = co_await _log_events(profile, job, provider_job_id, cursor, terminal);
    co_return job_events(provider_job_id, cursor, Nat(row.sequence), terminal, snapshot.state, message, std::move(logs));
}

// ---- cancel and cleanup ------------------------------------------------------

asio::awaitable<bool> AwsBatchSdkGateway::cancel(ManagedProfileConfig managed, std::string provider_job_id) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    Json job = co_await _describe(profile, provider_job_id);
    const std::string status = text_field(job, "status");
    if (status == "SUCCEEDED" || status == "FAILED") co_return false;
    // TerminateJob in every state: CancelJob does nothing to a job that
    // reached STARTING meanwhile, while TerminateJob also cancels one that
    // has not.
    auto batch = factory_->batch(profile);
    const Json input = Json::object({{"jobId", Json(provider_job_id)}, {"reason", Json(std::string(AWS_CANCEL_REASON))}});
    auto work = [batch, input] { return batch->call("TerminateJob", input); };
    co_await offload(std::move(work));
    // True means only that the termination was asked for; the job reaches its end state later.
    co_return true;
}

asio::awaitable<bool> AwsBatchSdkGateway::cleanup(ManagedProfileConfig managed, std::string provider_job_id) {
    const AwsBatchProfileConfig profile = aws_profile(managed);
    // _describe throws for an ID that is malformed or unknown, so true says that the job was
    // found. Nothing is deleted, neither the lock record nor the logs.
    co_await _describe(profile, provider_job_id);
    co_return true;
}

}  // namespace quvela::compute::cloud::aws
