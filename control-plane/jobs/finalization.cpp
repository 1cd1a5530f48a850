/*
 * Turns a provider's report of completion into either a succeeded job with recorded artifacts or a
 * recorded failure. The job first moves to finalizing, then the result manifest is fetched alone
 * and validated against the RunSpec, and the files it declares are fetched and compared with its
 * sizes and digests. Artifact records are saved after those checks have passed, and the move to
 * succeeded comes last. An interrupted pass can therefore be repeated: files already in place are
 * checked again and records already saved are left alone. Hashing, manifest parsing and HTML
 * checks are offloaded from the coroutine.
 */
#include "jobs/finalization.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/async.hpp"
#include "domain/state_machine.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "jobs/html_safety.hpp"
#include "jobs/checkpoint_lineage.hpp"
#include "jobs/media_types.hpp"
#include "jobs/orchestrator_state.hpp"
#include "core/text.hpp"
#include "workflows/provenance.hpp"

namespace quvela::jobs {

namespace fs = std::filesystem;
using domain::Artifact;
using domain::Job;
using domain::JobState;

namespace {

// Accepts upper and lower case digits, so a digest that passes here still has to be lower-cased
// before it is compared.
bool is_hex64(const std::string& text) {
    // The lambda takes unsigned char because isxdigit is undefined for negative values, which a
    // plain char above 0x7F may produce.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Decides whether a path from the manifest may be joined to the destination directory. For
// example, "plots/rmsd_1.png" passes, while "/etc/x" fails on its leading slash and "a b.txt" on
// the space. Backslashes and colons are refused too, as they are not in the permitted set.
bool safe_artifact_path(const Json& path) {
    if (!path.is_string()) return false;
    const std::string& value = path.as_string();
    if (value.empty() || text::length(value) > 240 || value.front() == '/') return false;
    // Whole segments are compared, so "a/../b" is refused while "a..b" is an ordinary name.
    for (const std::string& part : text::split(value, '/'))
        if (part == "..") return false;
    for (char32_t c : text::decode(value))
        if (!(text::is_alnum(c) || c == U'.' || c == U'_' || c == U'-' || c == U'/')) return false;
    return true;
}

// Each field is tested for presence and type before its value is read, so a malformed entry gives
// false instead of an accessor error.
bool safe_artifact_metadata(const Json& item) {
    const Json* path = item.find("path");
    const Json* sha256 = item.find("sha256");
    const Json* size = item.find("size_bytes");
    if (!path || !safe_artifact_path(*path)) return false;
    if (!sha256 || !sha256->is_string() || !is_hex64(sha256->as_string())) return false;
    if (!size || !size->is_integer()) return false;
    // A big integer is judged by the sign in its text, since it does not go through as_int64. A
    // huge positive size passes here and is turned down later, when declared_size yields none and
    // the size comparison fails.
    return size->is_big_integer() ? size->integer_text().front() != '-' : size->as_int64() >= 0;
}

// The declared size, or none when it cannot be the size of any file here.
std::optional<std::int64_t> declared_size(const Json& size) {
    if (size.is_big_integer()) return std::nullopt;
    return size.as_int64();
}

// Ignores case so that "Report.HTML" gets the same content check as "report.html".
bool is_html_name(const std::string& path) {
    const std::string lower = text::ascii_lower(path);
    return lower.ends_with(".htm") || lower.ends_with(".html");
}

// Marks the artifact as verified without checking anything itself, so callers must already have
// compared the size and digest. The digest is stored in lower case, the form save_once relies on.
Artifact verified_artifact(const Uuid& job_id, const Uuid& attempt_id, std::string logical_name,
                           std::string artifact_type, std::optional<std::string> media_type, std::int64_t size,
                           const std::string& sha256, const fs::path& file) {
    Artifact artifact;
    artifact.job_id = job_id;
    artifact.attempt_id = attempt_id;
    artifact.logical_name = std::move(logical_name);
    artifact.artifact_type = std::move(artifact_type);
    artifact.media_type = std::move(media_type);
    artifact.size_bytes = size;
    artifact.sha256 = text::ascii_lower(sha256);
    artifact.local_uri = file_uri_of(file);
    artifact.sync_state = domain::ArtifactSyncState::verified;
    return domain::build(std::move(artifact));
}

// A finalisation repeated after an interruption finds the artifacts it
// recorded before; the same file is not recorded twice.
void save_once(persistence::SQLiteRepository& repository, const std::vector<Artifact>& existing,
               const Artifact& artifact) {
    // Attempt, name, size and digest must all match. A file with the same name but a different
    // digest is therefore saved as a further record.
    for (const Artifact& other : existing)
        if (other.attempt_id == artifact.attempt_id && other.logical_name == artifact.logical_name &&
            other.size_bytes == artifact.size_bytes && text::ascii_lower(other.sha256) == artifact.sha256)
            return;
    repository.save_artifact(artifact);
}

// Passes the state the caller last saw as the expected one, which ties the transition to that
// observation.
void move_job(persistence::SQLiteRepository& repository, const Uuid& job_id, JobState from, JobState to,
              const Uuid& attempt_id, std::string message) {
    persistence::TransitionOptions options;
    options.expected_state = from;
    options.event_kind = "state";
    options.event_message = std::move(message);
    options.event_attempt_id = attempt_id;
    repository.transition_job(job_id, to, options);
}

}  // namespace

// Throws at the first rule that fails. It must run before the declared artifacts are fetched,
// because that step reads paths, sizes and digests without testing their presence or type again.
void validate_result_manifest(const Json& manifest, const domain::RunSpec& run_spec) {
    if (!manifest.is_object()) throw OrchestrationError("result manifest must be a JSON object");
    const Json* schema_version = manifest.find("schema_version");
    const Json* status = manifest.find("status");
    if (!schema_version || *schema_version != Json("1.0") || !status || *status != Json("succeeded"))
        throw OrchestrationError("result manifest status or schema is invalid");
    const Json* mode = manifest.find("execution_mode");
    if (!mode || *mode != Json(domain::to_text(run_spec.mode)))
        throw OrchestrationError("result manifest execution mode does not match RunSpec");
    const Json* evidence = manifest.find("scientific_evidence");
    const bool real = run_spec.mode == domain::ExecutionMode::real;
    // The label must be a real boolean equal to whether the mode is real: true for a real run,
    // false for any other mode. A missing label or the string "true" is refused.
    if (!evidence || !evidence->is_bool() || evidence->as_bool() != real)
        throw OrchestrationError("result manifest scientific-evidence label does not match execution mode");
    const Json* provenance = manifest.find("provenance");
    try {
        // A missing provenance entry is passed on as a default Json value, leaving the verdict to
        // the validator.
        workflows::validate_result_provenance(provenance ? *provenance : Json(), domain::to_json(run_spec));
    } catch (const workflows::ProvenanceValidationError& e) {
        // The message carries just the kind of the provenance error, not its full text.
        throw OrchestrationError("result provenance is invalid (" + std::string(e.kind_name()) + ")");
    }
    const Json* artifacts = manifest.find("artifacts");
    if (!artifacts || !artifacts->is_array()) throw OrchestrationError("result manifest artifacts must be a list");
    // An empty list is valid and describes a run without output files.
    for (const Json& item : artifacts->as_array()) {
        if (!item.is_object()) throw OrchestrationError("result manifest contains an invalid artifact");
        if (!safe_artifact_metadata(item)) throw OrchestrationError("result manifest contains unsafe artifact metadata");
    }
}

asio::awaitable<std::vector<Artifact>> Orchestrator::State::fetch_and_verify_declared_artifacts(
    Uuid job_id, Uuid attempt_id, std::shared_ptr<compute::ComputeBackend> backend, compute::Submission submission,
    fs::path destination, Json manifest) {
    std::vector<Artifact> outputs;
    // This refers into the manifest parameter, which is taken by value and lives in the coroutine
    // frame, so it stays valid across the suspensions below.
    const JsonArray& declared = manifest.at("artifacts").as_array();
    if (declared.empty()) co_return outputs;

    std::vector<std::string> paths;
    for (const Json& item : declared) paths.push_back(item.at("path").as_string());
    const std::set<std::string> declared_paths(paths.begin(), paths.end());
    // The paths a, b, a give three entries but a set of two. This has to be caught here, because
    // the later comparison of sets would not show the repetition.
    if (declared_paths.size() != paths.size())
        throw OrchestrationError("result manifest contains duplicate artifact paths");

    compute::ArtifactSelection selection;
    selection.logical_names = paths;
    selection = domain::build(std::move(selection));
    const compute::SyncResult result = co_await backend->fetch_artifacts(submission, selection, destination);
    if (!result.verified) throw OrchestrationError("provider did not verify declared artifact transfer");

    // The root is resolved so that it has the same form as the resolved file paths, which the
    // relative keys below depend on.
    const fs::path root = resolve_path(destination);
    std::set<std::string> keys;
    // A file verified in place by an earlier, interrupted finalisation is
    // reported skipped; its bytes are checked against the manifest below
    // like every transferred one.
    std::vector<std::string> delivered = result.transferred;
    delivered.insert(delivered.end(), result.skipped.begin(), result.skipped.end());
    for (const std::string& transferred : delivered) {
        const fs::path file = resolved_within(root, transferred);
        std::error_code ignored;
        // The error_code overload makes an unreadable path count as missing, so the caller gets
        // the OrchestrationError below rather than a filesystem exception.
        if (!fs::is_regular_file(file, ignored))
            throw OrchestrationError("provider reported a missing transferred artifact");
        // Keys use forward slashes as manifest paths do, so root/plots/rmsd.png becomes
        // "plots/rmsd.png" and can be compared directly.
        keys.insert(file.lexically_relative(root).generic_string());
    }
    // Equality works in both directions: a declared file that did not arrive fails, and so does a
    // delivered file that was not declared.
    if (keys != declared_paths) throw OrchestrationError("transferred artifacts do not match the result manifest");

    for (const Json& item : declared) {
        const std::string& path = item.at("path").as_string();
        const fs::path file = root / path;
        std::error_code size_error;
        const auto size = static_cast<std::int64_t>(fs::file_size(file, size_error));
        const std::optional<std::int64_t> expected = declared_size(item.at("size_bytes"));
        // The error is tested first because file_size returns a meaningless value when it fails.
        if (size_error || !expected || size != *expected) throw OrchestrationError("artifact size mismatch: " + path);
        // The path is captured by value, so the hashing job holds no reference into this loop.
        auto hash = [file] { return sha256_file(file); };
        const std::string digest = co_await offload(std::move(hash));
        // The manifest may spell its digest in upper case, which is_hex64 allows.
        const std::string declared_digest = text::ascii_lower(item.at("sha256").as_string());
        if (digest != declared_digest) throw OrchestrationError("artifact checksum mismatch: " + path);
        if (is_html_name(path)) {
            // Turns the unsafe-report exception into false so that the error thrown below can name
            // the path. Other exceptions, such as a read failure, pass through unchanged.
            auto check = [file]() -> bool {
                try {
                    validate_safe_html_report(file);
                    return true;
                } catch (const UnsafeHtmlReportError&) {
                    return false;
                }
            };
            const bool safe = co_await offload(std::move(check));
            if (!safe) throw OrchestrationError("HTML report failed active-content validation: " + path);
        }
        // The prefix keeps workflow files apart from other logical names: a file called
        // result-manifest becomes "output/result-manifest" and cannot clash with the manifest's
        // own record.
        outputs.push_back(verified_artifact(job_id, attempt_id, "output/" + path, "workflow_output",
                                            guess_media_type(path), size, declared_digest, file));
    }
    co_return outputs;
}

asio::awaitable<void> Orchestrator::State::finalize(Uuid job_id, Uuid attempt_id,
                                                    std::shared_ptr<compute::ComputeBackend> backend,
                                                    compute::Submission submission, std::shared_ptr<MonitorTask> task) {
    const std::optional<Job> job = repository.get_job(job_id);
    if (!job) throw LookupError(job_id.str());
    JobState state = job->state;
    // A short run can complete before it was seen running. A submitted job then takes two steps,
    // to running and on to finalizing, and the local state is updated so the next condition sees
    // the first step.
    if (state == JobState::submitted || state == JobState::queued) {
        move_job(repository, job_id, state, JobState::running, attempt_id,
                 "Provider completed before a running observation was received.");
        state = JobState::running;
    }
    // A job already in finalizing, as after a restart, matches neither condition and goes straight
    // on to verification.
    if (state == JobState::running || state == JobState::canceling) {
        move_job(repository, job_id, state, JobState::finalizing, attempt_id,
                 state == JobState::canceling
                     ? "Provider completion won the cancellation race; verifying result manifest."
                     : "Verifying result manifest.");
    }

    const fs::path destination = attempt_directory(job_id, attempt_id);
    std::exception_ptr failure;
    try {
        const std::optional<domain::RunSpec> run_spec = repository.get_run_spec(job->run_spec_id);
        if (!run_spec) throw OrchestrationError("RunSpec missing for job " + job_id.str());

        compute::ArtifactSelection selection;
        // The manifest is requested alone because the names of the other files are not known until
        // it has been read.
        selection.logical_names = {std::string(RESULT_MANIFEST_NAME)};
        selection = domain::build(std::move(selection));
        const compute::SyncResult fetched = co_await backend->fetch_artifacts(submission, selection, destination);
        // Transferred now, or found verified in place after a restart.
        if (!fetched.verified || fetched.transferred.size() + fetched.skipped.size() != 1)
            throw OrchestrationError("result manifest transfer was not verified");
        const fs::path manifest_file =
            resolve_path(fetched.transferred.empty() ? fetched.skipped.front() : fetched.transferred.front());

        auto read = [manifest_file] {
            const std::string bytes = files::read_file(manifest_file);
            return std::pair{parse_json(bytes), sha256_file(manifest_file)};
        };
        // The two references below point into this pair, so it must stay alive until the artifacts
        // have been built.
        const std::pair<Json, std::string> loaded = co_await offload(std::move(read));
        const Json& manifest = loaded.first;
        const std::string& manifest_sha256 = loaded.second;
        validate_result_manifest(manifest, *run_spec);
        const std::vector<Artifact> outputs =
            co_await fetch_and_verify_declared_artifacts(job_id, attempt_id, backend, submission, destination, manifest);

        const auto manifest_size = static_cast<std::int64_t>(fs::file_size(manifest_file));
        const Artifact manifest_artifact =
            verified_artifact(job_id, attempt_id, "result-manifest", "result_manifest", "application/json",
                              manifest_size, manifest_sha256, manifest_file);
        // Nothing is saved until each output has passed, so a mismatch in the last file leaves no
        // records from this pass. One listing is enough, since the declared paths were shown to be
        // distinct.
        const std::vector<Artifact> existing = repository.list_artifacts(job_id);
        save_once(repository, existing, manifest_artifact);
        for (const Artifact& output : outputs) save_once(repository, existing, output);

        // Comes after the saves, so an interruption between them leaves the job in finalizing,
        // from where it can be finalised again.
        move_job(repository, job_id, JobState::finalizing, JobState::succeeded, attempt_id,
                 "Result manifest verified; job succeeded.");
    } catch (...) {
        // The exception is kept for later because co_await is not allowed inside a catch handler,
        // and deciding what to do with it needs one.
        failure = std::current_exception();
    }
    if (failure) {
        const bool record = co_await should_record_failure(failure, task);
        // A stop interrupted the verification: the job stays where it is and
        // its next start finishes it.
        if (!record) std::rethrow_exception(failure);
        fail_if_possible(job_id, attempt_id, safe_failure_message("Finalization failed", failure));
    }
}

}  // namespace quvela::jobs
