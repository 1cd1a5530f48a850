/*
 * Saves the GROMACS checkpoints of a failed attempt and hands them to its retry. Capture fetches
 * candidate pairs of checkpoint and run input from the backend, records them as artifacts and ties
 * them together in a set document. Selection later reads these records back and accepts only what
 * still matches the files on disk. Preparation then copies the accepted pairs into a bundle of the
 * retry's own and names them in its manifest. The repository's artifacts and events are the only
 * link between the stages, so they can run in different processes.
 */
#include "jobs/checkpoint_lineage.hpp"

#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "core/async.hpp"
#include "compute/resume/verified_copy.hpp"
#include "domain/record_impl.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "core/text.hpp"

namespace quvela::jobs {

namespace fs = std::filesystem;
using domain::Artifact;
using domain::ArtifactSyncState;
using domain::JobAttempt;

namespace {

// verified_recovery finds stored artifacts by these exact types, so a changed value would hide the
// checkpoints already recorded.
constexpr std::string_view CHECKPOINT_TYPE = "gromacs_checkpoint";
constexpr std::string_view RUN_INPUT_TYPE = "gromacs_run_input";
constexpr std::string_view SET_TYPE = "gromacs_checkpoint_set";
constexpr std::string_view SET_NAME = "checkpoint/production-set.json";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// The ways a collection can end on record. Finding nothing and failing count as much as a capture:
// collection_recorded answers true for each of them.
const char* const COLLECTION_KINDS[] = {"checkpoint_captured", "checkpoint_unavailable",
                                        "checkpoint_collection_failed"};

const std::string NO_SUBMISSION =
    "The prior attempt has no complete persisted provider submission; the retry will restart from the beginning.";
const std::string NO_DESTINATION =
    "The prior compute destination is unavailable for checkpoint collection; the retry will restart from the "
    "beginning.";
const std::string COLLECTION_FAILED =
    "Checkpoint collection from the prior provider submission failed; the retry will restart from the beginning.";
const std::string UNAVAILABLE =
    "No complete checksum-verified GROMACS checkpoint candidate was available after provider failure; a retry "
    "will restart from the beginning.";

// Compact, sorted keys, ASCII escapes, one final line feed.
std::string document_text(const Json& value) { return write_json(value, JsonFormat::canonical_ascii()) + "\n"; }

// Asio reports a cancelled operation this way. The coroutines below absorb other failures but must
// let this one through, or a cancelled task would carry on with its next step.
bool is_operation_aborted(const std::exception& error) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system && system->code() == boost::asio::error::operation_aborted;
}

// Hex digests may differ in letter case: "AB12" and "ab12" are the same.
bool same_digest(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Clean-up only: a path that is missing or cannot be removed is no error.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Size and digest are taken from the file as it stands now and become the reference for later
// checks, so the file must be complete and in its final place before this is called.
Artifact file_artifact(const Uuid& job_id, const Uuid& attempt_id, std::string logical_name, std::string_view type,
                       std::string_view media_type, const fs::path& file) {
    Artifact artifact;
    artifact.job_id = job_id;
    artifact.attempt_id = attempt_id;
    artifact.logical_name = std::move(logical_name);
    artifact.artifact_type = std::string(type);
    artifact.media_type = std::string(media_type);
    artifact.size_bytes = static_cast<std::int64_t>(fs::file_size(file));
    artifact.sha256 = sha256_file(file);
    artifact.local_uri = file_uri_of(file);
    artifact.sync_state = ArtifactSyncState::verified;
    return domain::build(artifact);
}

// Null for a value that is not an object as well as for a missing key, so that parsed documents
// can be probed without a type check first.
const Json* member(const Json& object, std::string_view key) { return object.is_object() ? object.find(key) : nullptr; }

// False alike for a missing member, one that is not text and one with another value.
bool text_member_is(const Json& object, std::string_view key, std::string_view expected) {
    const Json* value = member(object, key);
    return value && value->is_string() && value->as_string() == expected;
}

}  // namespace

// `backends` may be empty; recover_from_persisted_attempt then records that the destination is
// unavailable.
Checkpoints::Checkpoints(persistence::SQLiteRepository& repository, fs::path artifact_root, BackendLookup backends)
    : repository_(repository), artifact_root_(std::move(artifact_root)), backends_(std::move(backends)) {}

// The gate for each use of a stored checkpoint: gives the path only while the file still has the
// recorded size and digest. A file that is gone, changed or outside the artifact root gives no
// path rather than an exception, so callers can go on to another candidate.
std::optional<fs::path> Checkpoints::verified_local_artifact(const Artifact& artifact) const {
    if (artifact.sync_state != ArtifactSyncState::verified || !artifact.local_uri) return std::nullopt;
    try {
        if (!text::ascii_lower(*artifact.local_uri).starts_with("file:")) return std::nullopt;
        fs::path path = file_uri_to_path(*artifact.local_uri);
        // Asked of the recorded path itself, since a resolved path would no longer show that its
        // last part was a link.
        if (fs::is_symlink(path)) return std::nullopt;
        fs::path resolved = resolved_within(artifact_root_, path);
        std::error_code ec;
        if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
        // The size is compared first because it costs no reading; a truncated checkpoint is turned
        // away before its content is hashed.
        auto size = fs::file_size(resolved, ec);
        if (ec || size != static_cast<std::uintmax_t>(artifact.size_bytes)) return std::nullopt;
        if (!same_digest(sha256_file(resolved), artifact.sha256)) return std::nullopt;
        return resolved;
    } catch (const Error&) {
        return std::nullopt;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

std::vector<Artifact> Checkpoints::attempt_artifacts(const Uuid& job_id, const Uuid& attempt_id) const {
    std::vector<Artifact> out;
    for (Artifact& artifact : repository_.list_artifacts(job_id))
        if (artifact.attempt_id == attempt_id) out.push_back(std::move(artifact));
    return out;
}

// Without a payload the event carries its message alone.
void Checkpoints::append(const Uuid& job_id, const Uuid& attempt_id, std::string kind, std::string message,
                         std::optional<Json> payload) {
    persistence::NewEvent event;
    event.job_id = job_id;
    event.attempt_id = attempt_id;
    event.kind = std::move(kind);
    event.message = std::move(message);
    event.provider_payload = std::move(payload);
    repository_.append_event(event);
}

// The ids and the submission are taken by value because the coroutine outlives the call that
// starts it. `backend` is a reference and must live until the coroutine has finished. The result
// is the set artifact, or nothing if the run does not qualify or no candidate could be had.
boost::asio::awaitable<std::optional<Artifact>> Checkpoints::capture_after_failure(Uuid job_id, Uuid attempt_id,
                                                                                 compute::ComputeBackend& backend,
                                                                                 compute::Submission submission) {
    std::optional<domain::Job> job = repository_.get_job(job_id);
    if (!job) throw LookupError("job not found: " + job_id.str());
    std::optional<domain::RunSpec> run_spec = repository_.get_run_spec(job->run_spec_id);
    // A run that does not qualify leaves no event, so collection_recorded stays false for its
    // attempt.
    if (!run_spec || run_spec->checkpoint_policy.mode != domain::CheckpointMode::periodic ||
        run_spec->workflow_id != "protein.basic_md")
        co_return std::nullopt;
    // A run without an `engine` parameter counts as GROMACS; only a different value, such as
    // "openmm", ends here.
    if (const Json* engine = run_spec->parameters.find("engine"); engine && *engine != Json("gromacs"))
        co_return std::nullopt;

    const fs::path candidates_root = artifact_root_ / job_id.str() / attempt_id.str() / "checkpoint-candidates";
    std::vector<CheckpointCandidate> kept;
    // Each candidate stands alone: one that cannot be fetched or checked is dropped and the next
    // is tried. The order of the list becomes the order of preference.
    for (const CheckpointFiles& files : GROMACS_CHECKPOINT_CANDIDATES) {
        const fs::path root = candidates_root / std::string(files.label);
        std::optional<CheckpointCandidate> candidate;
        try {
            // Both files are asked for together, as a checkpoint is kept only with its run input.
            compute::ArtifactSelection selection;
            selection.logical_names = {std::string(files.checkpoint), std::string(files.run_input)};
            selection = domain::build(selection);
            compute::SyncResult result = co_await backend.fetch_artifacts(submission, selection, root);
            if (!result.verified) throw OrchestrationError("provider did not verify checkpoint transfer");
            std::string checkpoint_name = "checkpoint/" + std::string(files.label) + ".cpt";
            std::string run_input_name = "checkpoint/" + std::string(files.label) + ".tpr";
            // Hashing reads both files whole, so this is handed to offload. What it captures by
            // reference lives in the coroutine's frame, which waits for it.
            auto verify = [&, root]() {
                auto checked = [&](std::string_view relative) {
                    fs::path path = resolved_within(root, root / std::string(relative));
                    std::error_code ec;
                    // On an error file_size returns the largest value and not 0, so the size test
                    // alone would let it pass; the last `ec` catches that.
                    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0 || ec)
                        throw OrchestrationError("checkpoint candidate is incomplete or unsafe");
                    return path;
                };
                fs::path checkpoint = checked(files.checkpoint);
                fs::path run_input = checked(files.run_input);
                return CheckpointCandidate{
                    std::string(files.label),
                    file_artifact(job_id, attempt_id, checkpoint_name, CHECKPOINT_TYPE, OCTET_STREAM, checkpoint),
                    file_artifact(job_id, attempt_id, run_input_name, RUN_INPUT_TYPE, OCTET_STREAM, run_input)};
            };
            candidate = co_await offload(std::move(verify));
        } catch (const std::exception& error) {
            // Anything but a cancellation just leaves `candidate` empty.
            if (is_operation_aborted(error)) throw;
        }
        // The clean-up stands here because a coroutine cannot co_await inside a catch block. It
        // removes what a partial transfer left behind.
        if (!candidate) {
            auto remove = [root] { remove_quietly(root); };
            co_await offload(std::move(remove));
            continue;
        }
        // The run input is saved first. verified_recovery can use a pair without a set, starting
        // from the checkpoint, so a checkpoint on record should already have its partner there.
        repository_.save_artifact(candidate->run_input);
        repository_.save_artifact(candidate->checkpoint);
        kept.push_back(std::move(*candidate));
    }

    if (kept.empty()) {
        append(job_id, attempt_id, "checkpoint_unavailable", UNAVAILABLE);
        co_return std::nullopt;
    }

    JsonArray entries;
    // The priority counts the candidates kept, not those tried: if the first of two was dropped,
    // the second gets priority 1. verified_recovery insists on this unbroken count from 1.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const CheckpointCandidate& c = kept[i];
        entries.push_back(Json::object({{"priority", Json(static_cast<std::int64_t>(i + 1))},
                                        {"label", Json(c.label)},
                                        {"checkpoint_artifact_id", Json(c.checkpoint.id.str())},
                                        {"checkpoint_sha256", Json(c.checkpoint.sha256)},
                                        {"run_input_artifact_id", Json(c.run_input.id.str())},
                                        {"run_input_sha256", Json(c.run_input.sha256)}}));
    }
    // Names each file by artifact id and digest, so that selection can hold the document, the
    // records and the files against one another.
    Json set = Json::object({{"schema_version", Json("1.0")},
                             {"engine", Json("gromacs")},
                             {"source_attempt_id", Json(attempt_id.str())},
                             {"candidates", Json(std::move(entries))}});
    const fs::path set_path = candidates_root / "production-set.json";
    // The text is made here, before the work is handed over. The file is hashed only after the
    // atomic write, so the artifact describes what is on disk.
    auto write_set = [&, set_path, text = document_text(set)] {
        fs::create_directories(set_path.parent_path());
        files::write_atomic(set_path, text);
        return file_artifact(job_id, attempt_id, std::string(SET_NAME), SET_TYPE, "application/json", set_path);
    };
    Artifact set_artifact = co_await offload(std::move(write_set));
    // The set is saved after its members and the event after the set: a set on record refers to
    // stored artifacts, and a captured event to a stored set. If the process dies in between, the
    // attempt does not yet count as collected.
    repository_.save_artifact(set_artifact);
    append(job_id, attempt_id, "checkpoint_captured",
           "Captured " + std::to_string(kept.size()) +
               " checksum-verified GROMACS production checkpoint candidate(s) after provider failure.",
           Json::object({{"checkpoint_artifact_id", Json(set_artifact.id.str())},
                         {"checkpoint_sha256", Json(set_artifact.sha256)},
                         {"candidate_count", Json(static_cast<std::int64_t>(kept.size()))}}));
    co_return set_artifact;
}

// Tells whether a collection for this attempt has already come to an end, whatever its outcome.
// Events of the job's other attempts do not count.
bool Checkpoints::collection_recorded(const Uuid& job_id, const Uuid& attempt_id) const {
    for (const domain::JobEvent& event : repository_.list_events(job_id)) {
        if (event.attempt_id != attempt_id) continue;
        for (const char* kind : COLLECTION_KINDS)
            if (event.kind == kind) return true;
    }
    return false;
}

// Does the capture from the attempt's record alone, for a submission that is no longer held in
// memory. Each failure except a cancellation ends in an event and not in an exception from the
// collection.
boost::asio::awaitable<void> Checkpoints::recover_from_persisted_attempt(Uuid job_id, JobAttempt attempt) {
    // An attempt that never got as far as a complete submission has nothing at the provider to ask
    // for.
    if (!attempt.staged_job_id || !attempt.provider_job_id || !attempt.submitted_at) {
        append(job_id, attempt.id, "checkpoint_collection_failed", NO_SUBMISSION);
        co_return;
    }
    std::optional<domain::ComputeProfile> profile = repository_.get_compute_profile(attempt.profile_id);
    // Both are needed: the profile from the repository and a backend for the attempt's type. A
    // null answer from the lookup is handled like an empty lookup.
    compute::ComputeBackend* backend = backends_ ? backends_(attempt.backend_type) : nullptr;
    if (!profile || !backend) {
        append(job_id, attempt.id, "checkpoint_collection_failed", NO_DESTINATION);
        co_return;
    }
    bool failed = false;
    try {
        compute::Submission submission;
        submission.staged_job_id = *attempt.staged_job_id;
        submission.provider_job_id = *attempt.provider_job_id;
        submission.submitted_at = *attempt.submitted_at;
        submission.metadata = attempt.provider_metadata;
        submission = domain::build(submission);
        // The backend must know the submission again before capture_after_failure fetches through
        // it.
        co_await backend->restore_submission(submission, *profile);
        // The result is not needed: the capture stores its own artifacts and events.
        co_await capture_after_failure(job_id, attempt.id, *backend, submission);
    } catch (const std::exception& error) {
        // A cancelled collection leaves no failure event, so collection_recorded does not take the
        // attempt as done.
        if (is_operation_aborted(error)) throw;
        failed = true;
    }
    if (failed) append(job_id, attempt.id, "checkpoint_collection_failed", COLLECTION_FAILED);
}

// Looks for a set document first and for a single pair only if no set holds up. Nothing is
// written, and the files are hashed anew on each call.
std::optional<CheckpointRecovery> Checkpoints::verified_recovery(const Uuid& job_id,
                                                                 const Uuid& parent_attempt_id) const {
    std::vector<Artifact> artifacts = attempt_artifacts(job_id, parent_attempt_id);
    // The pointer is into `artifacts` and lasts as long as that vector. An id of this attempt with
    // another type is not found, so a set cannot pass a run input off as a checkpoint.
    auto by_id = [&](const Json* id, std::string_view type) -> const Artifact* {
        if (!id || !id->is_string()) return nullptr;
        for (const Artifact& artifact : artifacts)
            if (artifact.id.str() == id->as_string() && artifact.artifact_type == type) return &artifact;
        return nullptr;
    };
    auto digest_matches = [](const Artifact& artifact, const Json& entry, std::string_view key) {
        const Json* digest = entry.find(key);
        return digest && digest->is_string() && same_digest(digest->as_string(), artifact.sha256);
    };

    // The first set that passes as a whole is taken; one that fails is skipped without an error.
    for (const Artifact& set_artifact : artifacts) {
        if (set_artifact.artifact_type != SET_TYPE) continue;
        std::optional<fs::path> file = verified_local_artifact(set_artifact);
        if (!file) continue;
        Json set;
        try {
            set = parse_json(files::read_file_nofollow(*file));
        } catch (const Error&) {
            continue;
        }
        // The set must name the very attempt it is stored under, so a document copied from another
        // attempt is not accepted.
        if (!text_member_is(set, "schema_version", "1.0") || !text_member_is(set, "engine", "gromacs") ||
            !text_member_is(set, "source_attempt_id", parent_attempt_id.str()))
            continue;
        const Json* entries = member(set, "candidates");
        if (!entries || !entries->is_array() || entries->size() < 1 || entries->size() > 2) continue;
        CheckpointRecovery recovery{set_artifact, {}};
        bool accepted = true;
        for (std::size_t i = 0; accepted && i < entries->size(); ++i) {
            const Json& entry = entries->at(i);
            const Json* priority = member(entry, "priority");
            const Json* label = member(entry, "label");
            // The priorities must be 1, 2 in the order of the array: a set that lists 2 before 1,
            // or 1 and then 3, is refused.
            accepted = priority && priority->is_integer() && *priority == Json(static_cast<std::int64_t>(i + 1)) &&
                       label && label->is_string() &&
                       (label->as_string() == "production-current" || label->as_string() == "production-previous");
            // Leaves before the lookups below, which need `entry` to be an object; a priority
            // found by member() has shown that it is one.
            if (!accepted) break;
            const Artifact* checkpoint = by_id(entry.find("checkpoint_artifact_id"), CHECKPOINT_TYPE);
            const Artifact* run_input = by_id(entry.find("run_input_artifact_id"), RUN_INPUT_TYPE);
            // Three things must agree: the digest in the set, the digest in the artifact's record
            // and the content of the file. The cheap comparisons come first and the hashing last.
            accepted = checkpoint && run_input && digest_matches(*checkpoint, entry, "checkpoint_sha256") &&
                       digest_matches(*run_input, entry, "run_input_sha256") &&
                       verified_local_artifact(*checkpoint) && verified_local_artifact(*run_input);
            if (accepted) recovery.candidates.push_back({label->as_string(), *checkpoint, *run_input});
        }
        // One bad entry rejects the set, even if its other candidate is intact.
        if (accepted) return recovery;
    }

    // Without a usable set, the first checkpoint whose run input has the same name is taken:
    // "checkpoint/a.cpt" goes with "checkpoint/a.tpr". The checkpoint itself then stands as the
    // lineage artifact.
    for (const Artifact& checkpoint : artifacts) {
        if (checkpoint.artifact_type != CHECKPOINT_TYPE || !checkpoint.logical_name.ends_with(".cpt")) continue;
        std::string stem = checkpoint.logical_name.substr(0, checkpoint.logical_name.size() - 4);
        auto run_input = std::find_if(artifacts.begin(), artifacts.end(), [&](const Artifact& a) {
            return a.logical_name == stem + ".tpr" && a.artifact_type == RUN_INPUT_TYPE;
        });
        if (run_input == artifacts.end()) continue;
        if (!verified_local_artifact(checkpoint) || !verified_local_artifact(*run_input)) continue;
        // "checkpoint/" has 11 characters, so "checkpoint/a" gets the label "a".
        std::string label = stem.starts_with("checkpoint/") ? stem.substr(11) : stem;
        return CheckpointRecovery{checkpoint, {{label, checkpoint, *run_input}}};
    }
    return std::nullopt;
}

// No recovery if the attempt records no complete lineage. If it does, the same artifact must be
// selected again or this throws, so a retry meant to resume does not quietly start from the
// beginning.
std::optional<CheckpointRecovery> Checkpoints::recovery_for_attempt(const JobAttempt& attempt) const {
    if (!attempt.parent_attempt_id || !attempt.checkpoint_artifact_id || !attempt.checkpoint_sha256)
        return std::nullopt;
    std::optional<CheckpointRecovery> recovery = verified_recovery(attempt.job_id, *attempt.parent_attempt_id);
    // The selection is made afresh. If the recorded set has been damaged since, verified_recovery
    // may settle on a single pair; its id differs from the recorded one and ends here.
    if (!recovery || recovery->lineage_artifact.id != *attempt.checkpoint_artifact_id ||
        !same_digest(recovery->lineage_artifact.sha256, *attempt.checkpoint_sha256))
        throw OrchestrationError("attempt checkpoint lineage no longer matches verified local artifacts");
    return recovery;
}

// Without a recovery the retry shares the source bundle and only the attempt id changes. With one
// it gets a copy of its own, and the source bundle is left as it was.
compute::JobBundle Checkpoints::prepare_attempt_bundle(const compute::JobBundle& bundle, const JobAttempt& attempt,
                                                       const std::optional<CheckpointRecovery>& recovery) const {
    compute::JobBundle out = bundle;
    out.attempt_id = attempt.id;
    if (!recovery) return out;

    const fs::path attempt_dir = artifact_root_ / attempt.job_id.str() / attempt.id.str();
    const fs::path target = attempt_dir / "recovery-bundle";
    const fs::path source_root = fs::path(bundle.root);
    // Found by text alone: root /b/x with /b/x/m.json gives m.json, while /b/y/m.json gives
    // ../y/m.json and is refused. The emptiness test comes first because an empty path has no
    // first part to look at.
    const fs::path manifest_relative = fs::path(bundle.manifest_path).lexically_relative(source_root);
    if (manifest_relative.empty() || *manifest_relative.begin() == "..")
        throw ValueError("bundle manifest lies outside the bundle root");

    // Preparing the same attempt again starts over: a bundle from an earlier call is removed
    // before the new one is assembled.
    fs::remove_all(target);
    fs::create_directories(attempt_dir);
    // Assembled in a locked partial directory: one left by a preparation that
    // died with its process is swept here.
    files::remove_abandoned_partials(attempt_dir, "recovery-bundle");
    files::PartialDirectory assembly(attempt_dir, "recovery-bundle");
    const fs::path partial = assembly.path();
    {
        // Link-free: the builder never puts links in a bundle, so meeting one
        // means the tree was tampered with.
        files::copy_tree_synced(source_root, partial);
        fs::create_directory(partial / "recovery");
        JsonArray entries;
        for (std::size_t i = 0; i < recovery->candidates.size(); ++i) {
            const CheckpointCandidate& candidate = recovery->candidates[i];
            // File names count like the priorities: the preferred candidate is
            // recovery/candidate-1.cpt with candidate-1.tpr.
            std::string n = std::to_string(i + 1);
            std::string checkpoint_path = "recovery/candidate-" + n + ".cpt";
            std::string run_input_path = "recovery/candidate-" + n + ".tpr";
            // Time may have passed since the selection, so both files are checked once more.
            std::optional<fs::path> checkpoint = verified_local_artifact(candidate.checkpoint);
            std::optional<fs::path> run_input = verified_local_artifact(candidate.run_input);
            if (!checkpoint || !run_input) throw OrchestrationError("checkpoint changed after lineage selection");
            // The copy is checked against the recorded digest as well, so a
            // change between the check above and the copy is caught too.
            try {
                compute::copy_verified_file(artifact_root_, partial, *checkpoint, partial / checkpoint_path,
                                            candidate.checkpoint.sha256);
                compute::copy_verified_file(artifact_root_, partial, *run_input, partial / run_input_path,
                                            candidate.run_input.sha256);
            } catch (const ChecksumMismatchError&) {
                // Reported like the failed check above, so callers see one error for a changed
                // checkpoint wherever it is noticed.
                throw OrchestrationError("checkpoint changed after lineage selection");
            }
            // The paths are relative to the bundle root, so they still hold once the partial
            // directory has become the target.
            entries.push_back(Json::object({{"priority", Json(static_cast<std::int64_t>(i + 1))},
                                            {"label", Json(candidate.label)},
                                            {"checkpoint_artifact_id", Json(candidate.checkpoint.id.str())},
                                            {"checkpoint_path", Json(checkpoint_path)},
                                            {"checkpoint_sha256", Json(text::ascii_lower(candidate.checkpoint.sha256))},
                                            {"run_input_artifact_id", Json(candidate.run_input.id.str())},
                                            {"run_input_path", Json(run_input_path)},
                                            {"run_input_sha256", Json(text::ascii_lower(candidate.run_input.sha256))}}));
        }
        Json resume = Json::object({{"schema_version", Json("1.0")},
                                    {"engine", Json("gromacs")},
                                    {"source_attempt_id", Json(attempt.parent_attempt_id ? attempt.parent_attempt_id->str()
                                                                                         : std::string())},
                                    {"lineage_artifact_id", Json(recovery->lineage_artifact.id.str())},
                                    {"lineage_sha256", Json(text::ascii_lower(recovery->lineage_artifact.sha256))},
                                    {"candidates", Json(std::move(entries))}});
        // The same document goes into a file of its own and, below, into the manifest under
        // "recovery".
        files::write_atomic(partial / "recovery/resume.json", document_text(resume), {.mode = 0644});
        const fs::path manifest = partial / manifest_relative;
        Json manifest_json = parse_json(files::read_file_nofollow(manifest));
        if (!manifest_json.is_object()) throw ValueError("bundle manifest is not a JSON object");
        struct stat st {};
        // The manifest is replaced by a new file, so its permissions are carried over: 0100600
        // masked with 0777 gives 0600. If they cannot be read, 0644 is used.
        unsigned mode = ::stat(manifest.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
        files::write_atomic(manifest, document_text(manifest_json.with("recovery", resume)), {.mode = mode});
        // The last step, after all files are written, so the target name appears only with a
        // finished bundle behind it.
        if (!assembly.publish(target)) throw FileError("cannot place recovery bundle " + target.string());
    }
    out.root = target.string();
    out.manifest_path = (target / manifest_relative).string();
    // The manifest gained its "recovery" member, so the digest of the source bundle's manifest no
    // longer fits.
    out.manifest_sha256 = sha256_file(target / manifest_relative);
    return out;
}

}  // namespace quvela::jobs
