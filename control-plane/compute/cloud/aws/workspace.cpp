/*
 * Copies a job bundle into S3 under a stage prefix, fetches the job's outputs from there and
 * deletes the stage at the end. Staging hashes and uploads one file after another, writes an index
 * last and then remembers the profile under the stage id. Fetching and cleanup look that profile
 * up, so the stage must have been staged or restored through the same object first. An object that
 * already exists is accepted if its length and recorded digest match, which lets an interrupted
 * staging be repeated. S3 calls run through offload, while the coroutines keep the shared state.
 */
#include "compute/cloud/aws/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "compute/resume/journals.hpp"
#include "core/async.hpp"
#include "core/async_join.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/stage_layout.hpp"

namespace quvela::compute::cloud::aws {
namespace fs = std::filesystem;
namespace {

// Serves as the single-put limit, the part size and the download range size. Part n starts at byte
// (n - 1) * CHUNK, so a changed value moves the boundaries of parts sent by an earlier attempt.
constexpr std::int64_t CHUNK = ssh::DEFAULT_TRANSFER_CHUNK_BYTES;
constexpr const char* DIFFERENT_CONTENT = "immutable S3 stage key already exists with different content";

// Gives an empty string when the object has no digest entry. That never equals a real digest, so
// such an object counts as different content.
std::string metadata_digest(const S3Head& head) {
    auto it = head.metadata.find(std::string(stage_layout::METADATA_SHA256_KEY));
    return it == head.metadata.end() ? std::string() : text::ascii_lower(it->second);
}

}  // namespace

AwsS3Workspace::AwsS3Workspace(std::shared_ptr<AwsClientFactory> factory) : factory_(std::move(factory)) {}

// Pairs the client with the bucket name and its expected owner, so that S3 calls made from a
// target carry both.
AwsS3Workspace::Target AwsS3Workspace::target(const AwsBatchProfileConfig& profile) const {
    return {factory_->s3(profile), {profile.s3_bucket, profile.expected_bucket_owner}};
}

// Writes the object only if the key is free. If the key is taken, the recorded digest and the
// length decide between success and an error, so repeating the same write does no harm.
asio::awaitable<void> AwsS3Workspace::_put_immutable(const Target& target, std::string key, std::string payload,
                                                     std::string digest) const {
    // Must be read before the payload is moved into the request below; it is needed again for the
    // comparison with an existing object.
    const std::int64_t length = static_cast<std::int64_t>(payload.size());
    // if_none_match leaves the decision to S3: of two writers racing for one key, the second is
    // refused and cannot overwrite the first.
    S3PutObject put{.key = key,
                    .body = std::move(payload),
                    .checksum_sha256 = checksum_sha256(digest),
                    .metadata = {{std::string(stage_layout::METADATA_SHA256_KEY), digest}},
                    .content_type = std::nullopt,
                    .if_none_match = true};
    auto s3 = target.s3;
    auto bucket = target.bucket;
    // The refusal comes back as a value because the coroutine has to await a head request next,
    // and co_await cannot stand inside a catch handler.
    auto work1 = [s3, bucket, put]() {
        try {
            s3->put_object(bucket, put);
            return false;
        } catch (const std::exception& error) {
            if (provider_failure(error) == ProviderFailure::exists) return true;
            throw;
        }
    };
    bool exists = co_await offload(std::move(work1));
    if (!exists) co_return;
    auto work2 = [s3, bucket, key] { return s3->head_object(bucket, key); };
    S3Head head = co_await offload(std::move(work2));
    // Compares the digest stored as metadata and does not read the body again. A head without a
    // length also fails, since an empty optional differs from any number.
    if (metadata_digest(head) != text::ascii_lower(digest) || head.content_length != length) throw ValueError(DIFFERENT_CONTENT);
}

// Has three results: false for a free key, true for an object with this size and digest, and an
// exception for an object with other content. It is asked before an upload to skip finished work
// and after a multipart completion to confirm it.
asio::awaitable<bool> AwsS3Workspace::_head_verified(const Target& target, std::string key, std::int64_t size,
                                                     std::string digest) const {
    auto s3 = target.s3;
    auto bucket = target.bucket;
    auto work3 = [s3, bucket, key]() -> std::optional<S3Head> {
        try {
            return s3->head_object(bucket, key);
        } catch (const std::exception& error) {
            // Only a definite not_found means the key is free. Any other failure is passed on, so
            // that an outage or a denied request does not look like a missing object.
            if (provider_failure(error) == ProviderFailure::not_found) return std::nullopt;
            throw;
        }
    };
    std::optional<S3Head> head = co_await offload(std::move(work3));
    if (!head) co_return false;
    if (head->content_length != size || metadata_digest(*head) != text::ascii_lower(digest)) throw ValueError(DIFFERENT_CONTENT);
    co_return true;
}

// Follows the pages of ListParts and returns the parts by number, ready for the lanes to look up
// what the upload already holds.
asio::awaitable<std::map<int, S3Part>> AwsS3Workspace::_list_multipart_parts(const Target& target, std::string key,
                                                                            std::string upload_id) const {
    std::map<int, S3Part> parts;
    std::optional<std::string> marker;
    auto s3 = target.s3;
    auto bucket = target.bucket;
    while (true) {
        auto work4 = [s3, bucket, key, upload_id, marker] { return s3->list_parts(bucket, key, upload_id, marker); };
        S3PartsPage page = co_await offload(std::move(work4));
        for (auto& part : page.parts) {
            // With two entries for one number there would be no telling which ETag is the current
            // one, so the listing is refused.
            if (!parts.emplace(part.part_number, part).second)
                throw ValueError("S3 multipart response contains duplicate part numbers");
        }
        if (!page.is_truncated) break;
        // The marker has to move on with each truncated page: if the request used marker 1000 and
        // the answer names 1000 again, the loop would fetch the same page forever. On the first
        // pass the marker is empty, so any number counts as progress.
        if (!page.next_part_number_marker || page.next_part_number_marker == marker)
            throw ValueError("S3 multipart pagination did not advance");
        marker = page.next_part_number_marker;
    }
    co_return parts;
}

namespace {

// Parts in flight at once: the service's work on some overlaps the
// reading, hashing and sending of others.
constexpr std::size_t PARTS_AT_ONCE = 4;

// The parts of one file, shared by the lanes that send them. Each lane
// takes the next part nobody has taken, hashes it, sends it from the file
// unless the upload already holds it with this checksum, and records it in
// the journal before it takes another: a slow part holds up only its own
// lane, and every part the service acknowledged is journaled whatever
// another lane meets. Lanes take parts and keep completions on the event
// loop; the journal is written from the worker threads, one record at a
// time.
struct PartLanes {
    std::shared_ptr<S3Client> s3;
    S3Bucket bucket;
    std::string key;
    std::string upload_id;
    fs::path source;
    std::int64_t size = 0;
    // Held and journal point at objects of the caller, which have to outlive the lanes.
    const std::map<int, S3Part>* held = nullptr;
    const ssh::ResumableUpload* journal = nullptr;
    // S3 numbers parts from 1, which is why the offset below subtracts one.
    std::int64_t next_number = 1;
    // Set by the lane that fails first, and checked by each lane before it takes another part.
    bool failed = false;
    // Lanes finish out of order; the map sorts the parts by number, as S3 requires them in
    // ascending order on completion.
    std::map<std::int64_t, S3Part> completion;
    std::mutex journal_mutex;
};

// Works on the shared PartLanes by reference, on the event loop and on worker threads alike, so
// the caller must keep it alive until every lane has ended.
asio::awaitable<void> part_lane(PartLanes& lanes) {
    // For a file of 2.5 CHUNK, parts 1, 2 and 3 start at 0, 1 and 2 CHUNK; number 4 would start at
    // 3 CHUNK, past the end, and the loop stops.
    while (!lanes.failed && (lanes.next_number - 1) * CHUNK < lanes.size) {
        // Nothing suspends between the check above and this increment, so two lanes on the event
        // loop cannot take the same part. An await placed between them would break that.
        const std::int64_t number = lanes.next_number++;
        const std::int64_t offset = (number - 1) * CHUNK;
        auto work = [&lanes, number, offset] {
            // The last part may be shorter: at 2.5 CHUNK, part 3 gets the remaining 0.5 CHUNK.
            const std::int64_t length = std::min(CHUNK, lanes.size - offset);
            const std::string part_digest = digest_bundle_range(lanes.source, offset, length, false).sha256;
            const std::string checksum = checksum_sha256(part_digest);
            std::string etag;
            const auto held = lanes.held->find(static_cast<int>(number));
            // Size and checksum must both match the file as it is now. A held part that differs,
            // or was listed without a checksum, is sent again under the same number, which
            // replaces it in S3.
            if (held != lanes.held->end() && held->second.size == length && held->second.checksum_sha256 == checksum) {
                etag = held->second.etag;
            } else {
                etag = lanes.s3->upload_part(lanes.bucket, lanes.key, lanes.upload_id, static_cast<int>(number),
                                             https::FileRange{lanes.source, static_cast<std::uint64_t>(offset),
                                                              static_cast<std::uint64_t>(length)},
                                             checksum);
            }
            // Checked for reused and new parts alike, because the completion request names each
            // part by its ETag.
            if (etag.empty()) throw ValueError("S3 multipart upload did not return an ETag");
            {
                // Recorded before the lane reports the part as done, so an attempt that stops
                // later still finds it in the journal. The lock is taken on a worker thread and
                // does not hold up the event loop.
                std::lock_guard lock(lanes.journal_mutex);
                lanes.journal->record_part(ssh::UploadPart(number, offset, length, part_digest, etag));
            }
            return S3Part{static_cast<int>(number), length, etag, checksum};
        };
        try {
            S3Part part = co_await offload(std::move(work));
            lanes.completion.emplace(number, std::move(part));
        } catch (...) {
            // Stops the other lanes from taking new parts; those already in flight still run to
            // their end. The rethrown exception becomes this lane's outcome.
            lanes.failed = true;
            throw;
        }
    }
}

}  // namespace

// Skips a file whose object is already stored, sends a small one with a single put and a larger
// one as a resumable multipart upload. The loop runs again only when the service no longer knows
// the journaled upload.
asio::awaitable<void> AwsS3Workspace::_put_immutable_file(const Target& target, std::string key, fs::path source,
                                                          std::string digest,
                                                          fs::path journal_directory) const {
    const std::string uri = "s3://" + target.bucket.name + "/" + key;
    // Named by the hash of the URI, so a later attempt for the same key finds the same journal,
    // and slashes in the key do not reach the file name.
    const fs::path journal_path = journal_directory / (sha256_hex(uri) + ".json");
    auto s3 = target.s3;
    auto bucket = target.bucket;
    while (true) {
        auto work5 = [source] { return bundle_file_size(source); };
        const std::int64_t size = co_await offload(std::move(work5));
        // Ties the journal to this URI, size and digest, the three values that say which content
        // the upload is for.
        const ssh::ResumableUpload journal(journal_path, ssh::UploadIdentity(uri, size, digest));
        // The object may be complete while its journal is still there, when an earlier attempt
        // stopped between the two steps. The journal is then closed here without sending anything.
        if (co_await _head_verified(target, key, size, digest)) {
            if (fs::exists(journal_path)) {
                auto work6 = [&journal] { journal.prepare(); };
                co_await offload(std::move(work6));
                auto work7 = [&journal] { journal.finish(); };
                co_await offload(std::move(work7));
            }
            co_return;
        }
        // Empty files take this path too, and have to: the lanes would produce no part for size 0,
        // and S3 does not complete an upload without parts.
        if (size <= CHUNK) {
            // The digest was computed before this read. It goes along as the checksum, so S3
            // refuses the put if the bytes have changed since.
            auto work8 = [source, size] { return read_bundle_range(source, 0, size); };
            std::string payload = co_await offload(std::move(work8));
            co_await _put_immutable(target, key, std::move(payload), digest);
            co_return;
        }
        auto work9 = [journal_directory] { files::create_private_directories(journal_directory); };
        co_await offload(std::move(work9));
        auto work10 = [&journal] { return journal.prepare(); };
        ssh::UploadResumeState state = co_await offload(std::move(work10));
        // An upload this attempt has just created holds no parts: listing it
        // would cost a request a file, and fail every file on the stores
        // that offer no ListParts.
        const bool created_now = !state.session_id;
        if (!state.session_id) {
            // The digest is attached on creation because completing an upload cannot add metadata;
            // the verification at the end reads it back.
            auto work11 = [s3, bucket, key, digest] {
                return s3->create_multipart_upload(bucket, key, {{std::string(stage_layout::METADATA_SHA256_KEY), digest}});
            };
            std::string upload_id = co_await offload(std::move(work11));
            // Journaled before the first part is sent, so that a later attempt can continue this
            // upload.
            auto work12 = [&journal, upload_id] { return journal.set_session(upload_id); };
            state = co_await offload(std::move(work12));
        }
        // Covers both a session read from the journal and one just stored.
        if (!state.session_id || state.session_id->empty())
            throw RuntimeError("S3 multipart upload session is unavailable");
        const std::string upload_id = *state.session_id;

        // No value means that the service has dropped the upload; an empty map means that it
        // exists and holds no parts yet.
        std::optional<std::map<int, S3Part>> listed;
        if (created_now) {
            listed.emplace();
        } else {
            try {
                listed = co_await _list_multipart_parts(target, key, upload_id);
            } catch (const std::exception& error) {
                // Other failures are passed on with the journal left as it is, so the next attempt
                // can still resume the upload.
                if (provider_failure(error) != ProviderFailure::upload_gone) throw;
            }
        }
        if (!listed) {
            // The upload was aborted or expired: start afresh.
            auto work13 = [&journal] { journal.finish(); };
            co_await offload(std::move(work13));
            continue;
        }

        PartLanes lanes;
        lanes.s3 = s3;
        lanes.bucket = bucket;
        lanes.key = key;
        lanes.upload_id = upload_id;
        lanes.source = source;
        lanes.size = size;
        lanes.held = &*listed;
        lanes.journal = &journal;
        std::vector<asio::awaitable<bool>> running;
        // A file with fewer parts than lanes is fine: with two parts, the third and fourth lanes
        // find nothing to take and end at once.
        for (std::size_t n = 0; n < PARTS_AT_ONCE; ++n) running.push_back(completion_of(part_lane(lanes)));
        // Waits for every lane even after one has failed, because the others still use lanes, the
        // journal and the listed parts, which belong to this pass of the loop.
        const std::vector<Outcome<bool>> outcomes = co_await each_to_its_end(std::move(running));
        std::exception_ptr failure;
        // Keeps the first failure in lane order, which need not be the first in time.
        for (const auto& outcome : outcomes)
            if (outcome.failure && !failure) failure = outcome.failure;
        std::vector<S3Part> completion;
        for (auto& [number, part] : lanes.completion) completion.push_back(std::move(part));

        // Parts are hashed, then sent from the file: a file changed in
        // between has a part refused for its checksum, which is the change
        // and is reported as such.
        auto work17 = [source] {
            return std::pair{bundle_file_size(source), sha256_file(source)};
        };
        auto [size_now, digest_now] = co_await offload(std::move(work17));
        // Accepted parts do not prove the whole file: one changed after its digest was taken but
        // before its parts were hashed uploads without complaint, yet would be stored under the
        // old digest.
        const bool changed = size_now != size || digest_now != text::ascii_lower(digest);
        // The file is unchanged, so the parts already sent stay useful: upload and journal are
        // left in place for a later attempt to resume.
        if (failure && !changed) std::rethrow_exception(failure);
        if (changed) {
            // The abort comes before the journal is closed. If it fails, the journal still holds
            // the upload id.
            auto work18 = [s3, bucket, key, upload_id] { s3->abort_multipart_upload(bucket, key, upload_id); };
            co_await offload(std::move(work18));
            auto work19 = [&journal] { journal.finish(); };
            co_await offload(std::move(work19));
            throw ValueError("bundle file changed during S3 multipart staging");
        }
        // An existing key is tolerated here because the head check that follows decides whether
        // its content is the right one.
        auto work20 = [s3, bucket, key, upload_id, completion] {
            try {
                s3->complete_multipart_upload(bucket, key, upload_id, completion, true);
            } catch (const std::exception& error) {
                // An earlier attempt may have completed the key.
                if (provider_failure(error) != ProviderFailure::exists) throw;
            }
        };
        co_await offload(std::move(work20));
        // False means that the key is missing right after completion; wrong content throws inside
        // the call.
        if (!co_await _head_verified(target, key, size, digest))
            throw ValueError("completed S3 multipart object could not be verified");
        // Closed only after the object has been verified, so a failure in any earlier step leaves
        // the journal for the next attempt.
        auto work21 = [&journal] { journal.finish(); };
        co_await offload(std::move(work21));
        co_return;
    }
}

asio::awaitable<CloudStage> AwsS3Workspace::stage_bundle(JobBundle bundle, ManagedProfileConfig managed,
                                                         Uuid stage_id) {
    const auto* found = std::get_if<AwsBatchProfileConfig>(&managed);
    if (!found) throw ValueError("the S3 workspace needs an AWS Batch profile");
    const AwsBatchProfileConfig profile = *found;
    const Target where = target(profile);

    // Runs before the first upload, so a bundle with a mismatched manifest puts nothing into S3.
    auto work22 = [bundle] { return check_bundle(bundle, "bundle manifest checksum mismatch before S3 staging"); };
    const CheckedBundle checked = co_await offload(std::move(work22));
    const fs::path& root = checked.root;
    const std::vector<BundleFile>& walked = checked.files;
    const std::string prefix = stage_prefix(profile, stage_id);
    // Lies beside the bundle root, not inside it, so that journals do not turn up among the
    // bundle's own files.
    const fs::path journals = root.parent_path() / std::string(UPLOAD_JOURNAL_DIRECTORY);
    std::vector<StagedFile> staged;
    for (const auto& file : walked) {
        auto work24 = [path = file.absolute] { return sha256_file(path); };
        std::string digest = co_await offload(std::move(work24));
        // The same digest goes into the index and onto the object, so the two agree for each file.
        staged.push_back({file.path, file.size, digest});
        co_await _put_immutable_file(where, bundle_object_name(prefix, file.path), file.absolute, digest, journals);
    }
    std::string index = stage_index_bytes(bundle.id, stage_id, text::ascii_lower(bundle.manifest_sha256), staged);
    // Has to be computed before the next statement moves the index bytes away.
    std::string index_digest = sha256_hex(index);
    // The index is stored after all files, so its presence shows that the files it lists were
    // uploaded. Staging different content under the same stage id fails here at the latest, as the
    // key is immutable.
    co_await _put_immutable(where, stage_index_object_name(prefix), std::move(index), index_digest);
    // Reached only after everything was stored; a failed staging does not register its stage.
    stages_[stage_id] = profile;
    co_return CloudStage{stage_id, bundle.id, stage_uri(profile, stage_id), bundle.manifest_sha256};
}

// Returns a reference into stages_. Callers copy the profile before their first await, since a
// cleanup running meanwhile may erase the entry.
const AwsBatchProfileConfig& AwsS3Workspace::_profile_for(const CloudStage& stage) const {
    auto it = stages_.find(stage.id);
    if (it != stages_.end()) return it->second;
    std::string_view rest(stage.uri);
    if (!rest.starts_with("s3://") || rest.substr(5).find('/') == std::string_view::npos)
        throw ValueError("invalid S3 stage URI");
    throw LookupError("S3 stage context is unavailable; restore it before transfer");
}

// Registers a stage that this object did not stage itself, for example after a restart, as stages_
// lives in memory. The URI is derived again from the profile and must equal the stage's own, so a
// profile that leads elsewhere is refused.
void AwsS3Workspace::restore_stage(const CloudStage& stage, const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<AwsBatchProfileConfig>(&managed);
    if (!profile || stage_uri(*profile, stage.id) != stage.uri)
        throw ValueError("S3 stage URI does not match the compute profile");
    stages_[stage.id] = *profile;
}

// Returns names relative to the prefix, sorted and without duplicates thanks to the set.
asio::awaitable<std::vector<std::string>> AwsS3Workspace::_list_output_names(const Target& target,
                                                                             std::string prefix) const {
    std::set<std::string> names;
    std::optional<std::string> token;
    auto s3 = target.s3;
    auto bucket = target.bucket;
    while (true) {
        auto work25 = [s3, bucket, prefix, token] { return s3->list_objects_v2(bucket, prefix, token); };
        S3ObjectsPage page = co_await offload(std::move(work25));
        for (const auto& key : page.keys) {
            // A key equal to the prefix is a folder placeholder with an empty name. Otherwise the
            // prefix is cut off: with "p/outputs/", the key "p/outputs/a/b.txt" gives "a/b.txt".
            if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
            std::string name = key.substr(prefix.size());
            check_object_name(name);
            names.insert(name);
        }
        if (!page.is_truncated) break;
        // Going on without a token would request the first page again, and returning now would
        // pass off a partial list as complete.
        if (!page.next_continuation_token)
            throw RuntimeError("S3 listing was truncated without a continuation token");
        token = page.next_continuation_token;
    }
    co_return std::vector<std::string>(names.begin(), names.end());
}

// Downloads the chosen or listed outputs one after another and gathers the outcomes in one result.
// The first exception ends the call; files fetched before it stay in the destination.
asio::awaitable<SyncResult> AwsS3Workspace::fetch_files(CloudStage stage, ArtifactSelection selection,
                                                        fs::path destination) {
    const AwsBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    const std::string prefix = stage_prefix(profile, stage.id) + "/outputs/";
    std::vector<std::string> names;
    if (selection.include_all) {
        names = co_await _list_output_names(where, prefix);
    } else {
        // Chosen names are not compared with a listing, so one without an object fails later, at
        // its head request.
        for (const auto& name : selection.logical_names) {
            check_object_name(name);
            names.push_back(name);
        }
    }
    SyncResult result;
    if (names.empty()) co_return result;

    // The directory has to exist before canonical can resolve it. With nothing to fetch, the
    // return above leaves the disk untouched.
    fs::create_directories(destination);
    const fs::path root = fs::canonical(destination);
    auto s3 = where.s3;
    auto bucket = where.bucket;
    for (const auto& name : names) {
        const fs::path target_path = checked_artifact_target(root, name);
        const std::string key = prefix + name;
        auto work26 = [s3, bucket, key] { return s3->head_object(bucket, key); };
        S3Head head = co_await offload(std::move(work26));
        std::string digest = metadata_digest(head);
        // The download is verified against this digest, so an object without one is refused before
        // any byte is fetched.
        if (!is_lower_hex64(digest)) throw ValueError("S3 output is missing a valid Quvela checksum: " + name);
        const ssh::ResumableDownload download(target_path, ssh::TransferIdentity("s3://" + bucket.name + "/" + key,
                                                                                 head.content_length.value_or(-1),
                                                                                 digest));
        // As a coroutine lambda it reads its captures from the closure, which must therefore
        // outlive every awaitable it returns.
        ssh::FetchRange reader = [s3, bucket, key](std::int64_t offset,
                                                   std::int64_t count) -> asio::awaitable<std::string> {
            // HTTP ranges include their last byte: offset 0 and count 10 give "bytes=0-9". The
            // count must be at least 1.
            std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + count - 1);
            // One byte over the asked length shows an over-long answer.
            auto work27 = [s3, bucket, key, range, count] {
                return s3->get_object(bucket, key, range, nullptr, static_cast<std::size_t>(count) + 1);
            };
            co_return co_await offload(std::move(work27));
        };
        const std::string checksum_failure = "S3 artifact checksum verification failed: " + name;
        co_await ssh::fetch_into_result(download, std::move(reader), CHUNK, checksum_failure, result);
    }
    co_return result;
}

// Returns false when the stage could not be removed completely. The profile stays registered in
// that case, so the call can be repeated.
asio::awaitable<bool> AwsS3Workspace::cleanup_stage(CloudStage stage) {
    const AwsBatchProfileConfig profile = _profile_for(stage);
    const Target where = target(profile);
    // The closing slash keeps the listing from matching a neighbour that merely begins alike, as
    // "x/1" would match "x/10".
    const std::string prefix = stage_prefix(profile, stage.id) + "/";
    auto s3 = where.s3;
    auto bucket = where.bucket;
    std::vector<std::string> keys;
    std::optional<std::string> token;
    while (true) {
        auto work28 = [s3, bucket, prefix, token] { return s3->list_objects_v2(bucket, prefix, token); };
        S3ObjectsPage page = co_await offload(std::move(work28));
        for (const auto& key : page.keys) {
            // All keys are collected and checked before the first delete, so a stray key stops the
            // cleanup with nothing removed.
            if (!key.starts_with(prefix)) throw ValueError("S3 cleanup listing escaped the stage prefix");
            keys.push_back(key);
        }
        if (!page.is_truncated) break;
        if (!page.next_continuation_token) co_return false;
        token = page.next_continuation_token;
    }
    // With a batch size of 1000, 2500 keys would go out as 1000, 1000 and 500. An empty stage
    // skips the loop and counts as cleaned.
    for (std::size_t start = 0; start < keys.size(); start += S3_DELETE_BATCH) {
        std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                       keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + S3_DELETE_BATCH)));
        auto work29 = [s3, bucket, batch] { return s3->delete_objects(bucket, batch); };
        auto errors = co_await offload(std::move(work29));
        // Batches deleted before this one stay deleted; a repeated call lists what is left and
        // continues from there.
        if (!errors.empty()) co_return false;
    }
    // From here on the stage is unknown, and another fetch or cleanup needs restore_stage first.
    stages_.erase(stage.id);
    co_return true;
}

}  // namespace quvela::compute::cloud::aws
