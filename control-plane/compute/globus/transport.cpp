/*
 * Runs one Globus task per file from a stored record, and builds a whole artifact fetch out of
 * such tasks. A fetch learns names, sizes and digests over SSH, skips files already in place, and
 * derives a transfer id for each of the others. It then waits on the transfer: each round of the
 * wait refreshes the record, and a refresh first makes sure that the task was started. Progress
 * lives in the record store, so a repeated call goes on from the stored state. Records move from
 * submitting to active to a final state, and blocking work is offloaded from the coroutines.
 */
#include "compute/globus/transport.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <system_error>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/redaction.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"

namespace quvela::compute::globus {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Bounds the failure text kept in a record. It is applied after redaction.
constexpr std::size_t MAX_ERROR_LENGTH = 2000;

std::string now_text(const Clock& clock) { return clock().to_utc().isoformat(); }

// A task's failure field as one line of text: {"code", "description"} as
// "CODE: description", other values as compact JSON.
std::string failure_text(const Json& value) {
    // A string is returned as it is, without the quotes that write_json would add.
    if (value.is_string()) return value.as_string();
    if (value.is_object()) {
        const Json* code = value.find("code");
        const Json* description = value.find("description");
        // Both members must be strings. With code "PERMISSION_DENIED" and description "no read"
        // the result is "PERMISSION_DENIED: no read"; an object with a code alone is written as
        // JSON.
        if (code && code->is_string() && description && description->is_string())
            return code->as_string() + ": " + description->as_string();
    }
    return write_json(value, JsonFormat::compact_utf8());
}

// Root "/hpc" with the parts "R" and "x.csv" gives "/hpc/R/x.csv". The parts are only appended
// here, so the final call decides whether the result is an acceptable path.
std::string joined_globus_path(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (const std::string& part : parts) {
        if (part.empty() || part == ".") continue;
        path += "/" + part;
    }
    return normalize_globus_path(path);
}

// "/R/./out" gives "R" and "out". Callers may therefore pass text with a leading slash. A ".." is
// kept as a component and left to the later path check.
std::vector<std::string> split_components(const std::string& relative) {
    std::vector<std::string> out;
    for (std::string& part : text::split(relative, '/'))
        if (!part.empty() && part != ".") out.push_back(std::move(part));
    return out;
}

// A regular file, not a link, of the expected size and digest.
bool verified_in_place(const fs::path& target, std::int64_t size, const std::string& sha256) {
    std::error_code error;
    // symlink_status looks at the link itself, so even a link to a matching file is not in place.
    // With the error code form an absent file gives false instead of an exception.
    const fs::file_status status = fs::symlink_status(target, error);
    if (error || !fs::is_regular_file(status)) return false;
    const auto bytes = fs::file_size(target, error);
    // Comparing sizes first spares the hashing of a file that cannot match.
    if (error || static_cast<std::int64_t>(bytes) != size) return false;
    return sha256_file(target) == sha256;
}

}  // namespace

// The document depends only on the request and the submission id, with no time or counter in it,
// so a repeated submission sends the same content again.
Json transfer_document(const GlobusTransferRequest& request, const std::string& submission_id) {
    const Json item = Json::object({
        {"DATA_TYPE", Json("transfer_item")},
        {"source_path", Json(request.source_path)},
        {"destination_path", Json(request.destination_path)},
        {"recursive", Json(false)},
        {"external_checksum", Json(request.sha256)},
        {"checksum_algorithm", Json("SHA256")},
    });
    return Json::object({
        {"submission_id", Json(submission_id)},
        {"source_endpoint", Json(request.source_collection.str())},
        {"destination_endpoint", Json(request.destination_collection.str())},
        {"verify_checksum", Json(true)},
        {"sync_level", Json(3)},
        {"encrypt_data", Json(request.encrypt_data)},
        {"DATA", Json::array({item})},
    });
}

GlobusArtifactTransport::GlobusArtifactTransport(std::shared_ptr<const GlobusTransferClient> client,
                                                 std::shared_ptr<const GlobusTransferStore> store, Clock clock)
    : client_(std::move(client)), store_(std::move(store)), clock_(std::move(clock)) {}

std::optional<GlobusTransferRecord> GlobusArtifactTransport::existing(const GlobusTransferRequest& request) const {
    std::optional<GlobusTransferRecord> record = store_->load(request.transfer_id);
    // The id finds the record, and the fingerprint ties it to the request's other fields. A record
    // made for 42 bytes is not handed to a request for 43 bytes under the same id.
    if (record && record->request_fingerprint != fingerprint(request))
        throw GlobusTransferError("persisted Globus transfer identity does not match this request");
    return record;
}

GlobusTransferRecord GlobusArtifactTransport::start(const GlobusTransferRequest& request) const {
    std::optional<GlobusTransferRecord> record = existing(request);
    // A task id means that the submission was answered. The record is returned whatever its state,
    // failed included, and refresh decides what that state means.
    if (record && record->task_id) return *record;
    if (!record) {
        GlobusTransferRecord fresh;
        fresh.transfer_id = request.transfer_id;
        fresh.request_fingerprint = fingerprint(request);
        // The submission id is obtained and stored before anything is submitted. If the process
        // stops between the submission and the save below, the next start finds the id and repeats
        // the submission under it, instead of opening a second transfer.
        fresh.submission_id = client_->get_submission_id();
        fresh.state = TransferState::submitting;
        fresh.created_at = now_text(clock_);
        fresh.updated_at = fresh.created_at;
        // The first record wins: a caller that lost the race submits under
        // the winner's submission id, which the service takes as a repeat.
        if (store_->create(fresh)) {
            record = fresh;
        } else {
            // Reading through existing applies the fingerprint check to the winner's record too.
            // If the winner already has its task id, there is nothing left to submit.
            record = existing(request);
            if (!record) throw GlobusTransferError("Globus transfer record vanished while it was created");
            if (record->task_id) return *record;
        }
    }
    // Both a fresh record and one left in submitting arrive here. If the call throws, the stored
    // record stays without a task id, which is what makes the next start try again.
    const Json answer = client_->submit_transfer(transfer_document(request, record->submission_id));
    const Json* task = answer.find("task_id");
    // An absent, non-string or blank task id ends as empty text and is refused before the record
    // changes, so the record stays in submitting.
    const std::string task_id = task && task->is_string() ? text::strip(task->as_string()) : std::string();
    if (task_id.empty()) throw GlobusTransferError("Globus submission did not return a task ID");
    // The task id and the active state are saved together. From then on start returns early and
    // does not submit again.
    record->task_id = task_id;
    record->state = TransferState::active;
    record->updated_at = now_text(clock_);
    store_->save(*record);
    return *record;
}

// Reports a mismatch by throwing. Since refresh calls it before changing or saving the record, the
// record then stays active and a later refresh asks again.
void GlobusArtifactTransport::success_check(const GlobusTransferRequest& request, const std::string& task_id) const {
    std::vector<Json> matching;
    for (const Json& item : client_->successful_transfers(task_id)) {
        const Json* source = item.find("source_path");
        const Json* destination = item.find("destination_path");
        if (source && destination && *source == Json(request.source_path) &&
            *destination == Json(request.destination_path))
            matching.push_back(item);
    }
    // None means that the service did not report this file as moved, and two or more leave open
    // which item to check.
    if (matching.size() != 1)
        throw GlobusTransferError("Globus success did not contain exactly one requested transfer item");
    // In this mode the matched paths are enough, and the checksum and size fields of the item are
    // not looked at.
    if (client_->integrity_mode() == EXTERNAL_CHECKSUM_CHAIN) return;

    const Json& item = matching.front();
    std::string algorithm;
    // Case and dashes are ignored, so "sha-256" is compared as "SHA256".
    if (const Json* value = item.find("checksum_algorithm"); value && value->is_string())
        for (char c : text::upper(value->as_string()))
            if (c != '-') algorithm += c;
    const Json* checksum = item.find("checksum");
    // The second name is used only if the first is absent. A "checksum" that is present but null
    // is not replaced, and fails the string test below.
    if (!checksum) checksum = item.find("destination_checksum");
    if (algorithm != "SHA256" || !checksum || !checksum->is_string() ||
        text::ascii_lower(checksum->as_string()) != request.sha256)
        throw GlobusTransferError("Globus destination checksum verification failed");
    const Json* size = item.find("file_size");
    if (!size) size = item.find("source_file_size");
    // The size must be a JSON integer equal to the request's, so the string "42" does not pass for
    // 42.
    if (!size || !size->is_integer() || *size != Json(request.size_bytes))
        throw GlobusTransferError("Globus destination size verification failed");
}

GlobusTransferRecord GlobusArtifactTransport::refresh(const GlobusTransferRequest& request) const {
    GlobusTransferRecord record = start(request);
    // A final record is answered from the store without asking Globus. A failed one throws its
    // stored error again each time.
    if (record.state == TransferState::succeeded || record.state == TransferState::canceled) return record;
    if (record.state == TransferState::failed)
        throw GlobusTransferError("Globus task failed: " + record.error.value_or(""));

    std::string status;
    std::optional<std::string> error;
    // Only an unknown task is turned into a final state here. Any other exception, from the client
    // or from success_check, leaves before the save, so the stored record is still active.
    try {
        const Json task = client_->get_task(*record.task_id);
        const Json* value = task.find("status");
        status = value ? text::upper(value->is_string() ? value->as_string() : failure_text(*value)) : std::string();
        // Nothing is saved while the task runs, so updated_at keeps the time of the last state
        // change and not of the last look.
        if (status == "ACTIVE" || status == "INACTIVE") return record;
        if (status == "SUCCEEDED") {
            success_check(request, *record.task_id);
            record.state = TransferState::succeeded;
        } else if (status == "CANCELED" || status == "CANCELLED") {
            record.state = TransferState::canceled;
        } else {
            // Every status not named above ends the record as failed. The reason is taken from
            // fatal_error, then nice_status, then the status itself, so an error is set on this
            // path in each case.
            record.state = TransferState::failed;
            // A null field is one the service left empty.
            const Json* fatal = task.find("fatal_error");
            const Json* nice = task.find("nice_status");
            if (fatal && !fatal->is_null())
                error = failure_text(*fatal);
            else if (nice && !nice->is_null())
                error = failure_text(*nice);
            else
                error = status;
        }
    } catch (const GlobusTaskNotFoundError&) {
        // Nothing runs under this task any more: the record ends here, so
        // that a later fetch may transfer the file under a new id.
        record.state = TransferState::failed;
        error = "the Globus transfer service no longer knows task " + *record.task_id;
    }
    // Redaction comes before the cut, because a sensitive value cut in half might no longer be
    // recognised.
    if (error) error = std::string(text::cut(redact_sensitive_text(*error), MAX_ERROR_LENGTH));
    record.error = error;
    record.updated_at = now_text(clock_);
    // The save precedes the throw, so that a failure is on record and later calls repeat it
    // without a request to Globus.
    store_->save(record);
    if (record.state == TransferState::failed) throw GlobusTransferError("Globus task failed: " + *record.error);
    return record;
}

// The request is taken by value, so it lives in the coroutine's own frame across suspensions. The
// transport itself is used through this and must outlive the wait.
asio::awaitable<GlobusTransferRecord> GlobusArtifactTransport::wait(GlobusTransferRequest request,
                                                                    double poll_interval_seconds,
                                                                    double timeout_seconds) const {
    // Written as a negated comparison, the test also refuses NaN, for which "<= 0" would be false.
    if (!(poll_interval_seconds > 0) || !(timeout_seconds > 0))
        throw ValueError("poll and timeout intervals must be positive");
    const Duration poll = record_seconds(poll_interval_seconds);
    const SteadyClock now = real_steady_clock();
    const Sleep sleep = timer_sleep();
    const SteadyTime deadline = now() + record_seconds(timeout_seconds);
    while (true) {
        // refresh blocks on the client and the store, so it is offloaded, with its own copy of the
        // request.
        auto look = [this, request] { return refresh(request); };
        GlobusTransferRecord record = co_await offload(std::move(look));
        if (record.state == TransferState::succeeded || record.state == TransferState::canceled) co_return record;
        // The deadline is tested after a look, so at least one look takes place. With a poll of 1
        // second, a timeout of 2.5 and instant looks, they fall at 0, 1, 2 and 3, and the last one
        // ends the wait. The task is not canceled, so a later wait can follow it.
        if (now() >= deadline) throw TimeoutError("Globus transfer did not finish before the deadline");
        co_await sleep(poll);
    }
}

Uuid globus_transfer_id(const Uuid& source_collection, const std::string& source_path,
                        const Uuid& destination_collection, const std::string& destination_path,
                        std::int64_t size_bytes, const std::string& sha256, std::int64_t generation) {
    // The same inputs give the same id, which is how a later fetch finds the record of an earlier
    // one. A change in the order or the separators would cut the link to the records already
    // stored.
    std::string name = source_collection.str() + "\n" + source_path + "\n" + destination_collection.str() + "\n" +
                       destination_path + "\n" + std::to_string(size_bytes) + "\n" + sha256;
    if (generation > 0) name += "\n" + std::to_string(generation);
    return Uuid::v5_url(name);
}

GlobusArtifactFetchWorkspace::GlobusArtifactFetchWorkspace(std::shared_ptr<const ssh::OpenSshWorkspace> control,
                                                           std::shared_ptr<const GlobusArtifactTransport> transport,
                                                           double poll_interval_seconds, double timeout_seconds)
    : control_(std::move(control)),
      transport_(std::move(transport)),
      poll_interval_seconds_(poll_interval_seconds),
      timeout_seconds_(timeout_seconds) {}

asio::awaitable<std::string> GlobusArtifactFetchWorkspace::stage_bundle(JobBundle bundle,
                                                                       ssh::SshConnectionConfig connection,
                                                                       ssh::ExtraFiles extra_files) const {
    co_return co_await control_->stage_bundle(std::move(bundle), std::move(connection), std::move(extra_files));
}

asio::awaitable<bool> GlobusArtifactFetchWorkspace::cleanup_directory(ssh::SshConnectionConfig connection,
                                                                      std::string remote_root) const {
    co_return co_await control_->cleanup_directory(std::move(connection), std::move(remote_root));
}

// Files are fetched one after another, and the first failure ends the call. Files received before
// it stay, and a repeated fetch skips them while they still match.
asio::awaitable<SyncResult> GlobusArtifactFetchWorkspace::fetch_files(ssh::SshConnectionConfig connection,
                                                                      std::string remote_root,
                                                                      ArtifactSelection selection,
                                                                      fs::path destination) const {
    // All five settings are tested before any of them is dereferenced below.
    if (connection.artifact_fetch_mode != ssh::ArtifactFetchMode::globus || !connection.globus_source_collection ||
        !connection.globus_source_path_root || !connection.globus_destination_collection ||
        !connection.globus_destination_path_root || !connection.globus_destination_filesystem_root)
        throw GlobusTransferError("Globus artifact mapping is incomplete");
    const Uuid source_collection = *connection.globus_source_collection;
    const Uuid destination_collection = *connection.globus_destination_collection;
    const std::string stage = ssh::OpenSshWorkspace::assert_descendant(connection, remote_root);
    // Cutting off the root relies on the stage starting with it, so assert_descendant has to come
    // first. For root "/work" and stage "/work/R/A" the rest is "/R/A", giving "R" and "A".
    const std::vector<std::string> workspace_part = split_components(stage.substr(connection.remote_root.size()));

    std::vector<std::string> names;
    if (selection.include_all) {
        ssh::SshCommand list;
        // Running in the stage makes the names relative, so "./outputs/x.csv" becomes
        // "outputs/x.csv" below. "-type f" leaves out directories and symbolic links.
        list.argv = {"find", ".", "-type", "f", "-print"};
        list.cwd = stage;
        const ssh::SshCommandResult listed = co_await control_->runner().run(connection, list);
        for (std::string& line : text::split(listed.stdout_text, '\n')) {
            if (line.rfind("./", 0) == 0) line.erase(0, 2);
            if (!line.empty()) names.push_back(std::move(line));
        }
    } else {
        names = selection.logical_names;
    }

    // Both paths are resolved before they are compared, because lexically_relative works on the
    // text alone and does not follow links.
    const fs::path local_root = resolve_path(expand_user(destination));
    const fs::path mapping_root = resolve_path(expand_user(*connection.globus_destination_filesystem_root));
    {
        const fs::path inside = local_root.lexically_relative(mapping_root);
        // With mapping root "/data", "/data/J" gives "J" and is accepted, while "/other" gives
        // "../other" and is refused. The test precedes create_directories, so a refused
        // destination creates nothing.
        if (inside.empty() || *inside.begin() == "..")
            throw GlobusTransferError("artifact destination is outside the configured Globus filesystem root");
    }
    fs::create_directories(local_root);

    SyncResult result;
    for (const std::string& name : names) {
        // Names come from a remote listing or from the caller, so they are split and checked
        // before they form a remote or a local path.
        const std::vector<std::string> components = ssh::safe_relative_path(name);
        const std::string remote = ssh::remote_child(stage, components);
        // The size first: it bounds how long hashing the file may take.
        const std::int64_t size = co_await control_->remote_size(connection, remote);
        const std::string digest = co_await control_->remote_digest(connection, remote, size);

        fs::path target = local_root;
        for (const std::string& part : components) target /= part;
        // Resolving again catches a link inside the destination that leads out of it. The result
        // "." is refused as well, since a file cannot take the place of the root.
        target = resolve_path(target);
        {
            const fs::path inside = target.lexically_relative(local_root);
            if (inside.empty() || *inside.begin() == ".." || inside == ".")
                throw GlobusTransferError("artifact destination escaped its root");
        }
        // A file that already matches needs neither a record nor a task.
        auto present = [target, size, digest] { return verified_in_place(target, size, digest); };
        if (co_await offload(std::move(present))) {
            result.skipped.push_back(target.string());
            continue;
        }
        fs::create_directories(target.parent_path());

        std::vector<std::string> source_parts = workspace_part;
        source_parts.insert(source_parts.end(), components.begin(), components.end());
        // The source path repeats the stage's place below the remote root: root "/hpc", parts "R"
        // and "A" and name "outputs/x.csv" give "/hpc/R/A/outputs/x.csv".
        const std::string source_path = joined_globus_path(*connection.globus_source_path_root, source_parts);
        // The destination path root and the filesystem root must name the same directory, once as
        // Globus sees it and once locally. With roots "/incoming" and "/srv/in", the target
        // "/srv/in/J/x.csv" is sent to "/incoming/J/x.csv". If they differ, the check after the
        // transfer does not find the file.
        const std::string destination_path = joined_globus_path(
            *connection.globus_destination_path_root, split_components(target.lexically_relative(mapping_root).generic_string()));

        // A generation that ended without delivering this file (failed,
        // canceled, or delivered and since lost) gives way to the next; one
        // that may still run is the one this fetch follows, so no two
        // transfers of the file ever run at once.
        GlobusTransferRequest request;
        for (std::int64_t generation = 0;; ++generation) {
            // Generations 0 to 99 may be used, and reaching 100 ends the fetch.
            if (generation >= MAX_GENERATIONS)
                throw GlobusTransferError("Globus transfers of this artifact failed too often: " + name);
            request.transfer_id = globus_transfer_id(source_collection, source_path, destination_collection,
                                                     destination_path, size, digest, generation);
            request.source_collection = source_collection;
            request.destination_collection = destination_collection;
            request.source_path = source_path;
            request.destination_path = destination_path;
            request.size_bytes = size;
            request.sha256 = digest;
            request.encrypt_data = true;
            request = domain::build(std::move(request));
            auto look = [transport = transport_, request] { return transport->existing(request); };
            const std::optional<GlobusTransferRecord> record = co_await offload(std::move(look));
            // If generation 0 has failed and generation 1 is active, the loop stops at 1 and the
            // wait follows that task. If there is no record for 1, the wait starts it.
            if (!record || !is_final(record->state)) break;
        }
        // The returned record is not needed. A canceled transfer also returns normally, and it is
        // the local check below that then fails the fetch if the file did not arrive.
        co_await transport_->wait(request, poll_interval_seconds_, timeout_seconds_);

        // Applies the same tests as verified_in_place, but names the one that failed so that each
        // gets its own message. An empty answer means that the file matches.
        auto check = [target, size, digest]() -> std::string {
            std::error_code error;
            const fs::file_status status = fs::symlink_status(target, error);
            if (error || !fs::is_regular_file(status)) return "missing";
            const auto bytes = fs::file_size(target, error);
            if (error || static_cast<std::int64_t>(bytes) != size) return "size";
            return sha256_file(target) == digest ? "" : "checksum";
        };
        const std::string problem = co_await offload(std::move(check));
        if (problem == "missing") throw GlobusTransferError("Globus completed but local artifact is missing: " + name);
        if (problem == "size") throw GlobusTransferError("Globus local artifact size verification failed: " + name);
        if (problem == "checksum")
            throw GlobusTransferError("Globus local artifact checksum verification failed: " + name);
        result.transferred.push_back(target.string());
        // Skipped files do not count towards the bytes.
        result.bytes_transferred += size;
    }
    // Reached only when each name was either found in place or checked after its transfer, since
    // any failure throws. An empty selection gets here too.
    result.verified = true;
    co_return result;
}

}  // namespace quvela::compute::globus
