/*
 * Keeps job bundles and their outputs in Cloud Storage under one prefix per stage. Staging checks
 * and hashes the bundle, writes each file as an object carrying its SHA-256 in metadata, writes
 * the index after them, and then records the profile in stages_. Fetching and cleanup look the
 * profile up there, so a stage must first have been staged or restored through the same workspace
 * object. Objects are created but not overwritten: meeting an existing one is success if size and
 * digest agree and an error if they differ, which lets an interrupted staging be repeated.
 * Blocking file and storage calls go through offload, with their inputs captured by value.
 */
#include "compute/cloud/gcp/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/async.hpp"
#include "compute/cloud/gcp/errors.hpp"
#include "compute/resume/journals.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "portable/base64.hpp"
#include "portable/md5.hpp"
#include "portable/stage_layout.hpp"
#include "sigv4.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::gcp {
namespace fs = std::filesystem;
namespace {

// Serves both as the read size for hashing and as the largest file sent in a single upload; larger
// files are staged as components and composed.
constexpr std::int64_t CHUNK = ssh::DEFAULT_TRANSFER_CHUNK_BYTES;
const std::string METADATA_KEY(stage_layout::METADATA_SHA256_KEY);
constexpr const char* DIFFERENT_CONTENT = "immutable GCS stage key already exists with different content";

// A missing entry gives an empty string, which equals no real digest, so an object without one
// fails the comparisons below instead of passing unnoticed.
std::string metadata_digest(const GcsObject& object) {
    auto it = object.metadata.find(METADATA_KEY);
    return it == object.metadata.end() ? std::string() : text::ascii_lower(it->second);
}

// The SHA-256 (and the MD5 the upload is checked by) of `length` bytes from
// `offset`, read at most 8 MiB at a time.
struct RangeDigest {
    std::string sha256;
    std::string md5_base64;
};
// Hashes one range of the file for both digests in a single pass. O_NOFOLLOW makes the open fail
// if the last part of the path is a symbolic link.
RangeDigest _chunk_digest(const fs::path& path, std::int64_t offset, std::int64_t length) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw FileError("cannot open bundle file for GCS staging");
    Sha256 sha;
    Md5 md5;
    std::string piece;
    std::int64_t done = 0;
    while (done < length) {
        // The last piece is cut to what remains: a 20 MiB range is read as 8, 8 and 4 MiB.
        piece.resize(static_cast<std::size_t>(std::min(CHUNK, length - done)));
        std::size_t filled = 0;
        while (filled < piece.size()) {
            // pread may return fewer bytes than asked, so the inner loop goes on until the piece
            // is full; the position adds the range start, the finished pieces and the filled part
            // of this one.
            ssize_t got = ::pread(fd.get(), piece.data() + filled, piece.size() - filled,
                                  static_cast<off_t>(offset + done + static_cast<std::int64_t>(filled)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw FileError("cannot read bundle file for GCS staging");
            // End of file inside the range means the file became shorter after its size was taken,
            // so no digest is returned for it.
            if (got == 0) throw ValueError("bundle file ended during GCS chunk hashing");
            filled += static_cast<std::size_t>(got);
        }
        sha.update(piece);
        md5.update(piece);
        done += static_cast<std::int64_t>(piece.size());
    }
    return {sha.hex(), quvela::base64_encode(md5.raw())};
}

}  // namespace

// Picks a component size that keeps the component count within the compose limit. The first
// division rounds up, and aligning upwards can only lower the count. If the limit is 32, a 1 GiB
// file needs 32 MiB components, while a 100 MiB file would need little over 3 MiB and so gets the
// CHUNK minimum.
std::int64_t gcs_component_size(std::int64_t size) {
    const std::int64_t spread = (size + GCS_COMPOSE_LIMIT - 1) / GCS_COMPOSE_LIMIT;
    const std::int64_t wanted = std::max(CHUNK, spread);
    return (wanted + GCS_COMPONENT_ALIGNMENT - 1) / GCS_COMPONENT_ALIGNMENT * GCS_COMPONENT_ALIGNMENT;
}

// The digest is part of the prefix, so components of different contents for one key stay apart,
// and listing the prefix finds only those of this content.
std::string gcs_component_prefix(std::string_view key, std::string_view digest) {
    return std::string(key) + std::string(GCS_PARTS_INFIX) + std::string(digest);
}

// Numbers are padded to eight digits, so component 1 ends in "/00000001" and names sort in file
// order. The buffer has room for any 64-bit value.
std::string gcs_component_name(std::string_view key, std::string_view digest, std::int64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(number));
    return gcs_component_prefix(key, digest) + "/" + digits;
}

GcsWorkspace::GcsWorkspace(std::shared_ptr<GcpClientFactory> factory) : factory_(std::move(factory)) {}

// Creates a small object, or accepts one already there with the same size and digest. The
// comparison uses the stored metadata and does not download the content.
asio::awaitable<void> GcsWorkspace::_put_immutable(const GcpBatchProfileConfig& profile, std::string key,
                                                   std::string payload, std::string digest,
                                                   std::optional<std::string> content_type) const {
    auto storage = factory_->storage(profile);
    const std::string bucket = profile.gcs_bucket;
    // Taken before the payload is moved into the closure, because the comparison at the end still
    // needs it.
    const std::int64_t length = static_cast<std::int64_t>(payload.size());
    auto work1 = [storage, bucket, key, digest, content_type, payload = std::move(payload)]() {
        // A generation match of 0 lets the insert succeed only while no live object has this name,
        // so two writers cannot replace each other's object.
        GcsUpload upload{.name = key,
                         .body = payload,
                         .md5_base64 = md5_base64(payload),
                         .metadata = {{METADATA_KEY, digest}},
                         .content_type = content_type,
                         .if_generation_match = 0};
        try {
            storage->insert(bucket, upload);
            return false;
        } catch (const std::exception& error) {
            // Only the "exists" failure becomes a result; every other one is passed on to the
            // caller.
            if (provider_failure(error) == ProviderFailure::exists) return true;
            throw;
        }
    };
    const bool exists = co_await offload(std::move(work1));
    if (!exists) co_return;
    auto work2 = [storage, bucket, key] { return storage->get_metadata(bucket, key); };
    const GcsObject held = co_await offload(std::move(work2));
    if (metadata_digest(held) != text::ascii_lower(digest) || held.size != length) throw ValueError(DIFFERENT_CONTENT);
}

// Has three outcomes: an absent object gives an empty Presence, a matching one gives its
// generation, and one with another size or digest throws. Callers can therefore read "not present"
// as free to upload.
asio::awaitable<GcsWorkspace::Presence> GcsWorkspace::_blob_verified(const GcpBatchProfileConfig& profile,
                                                                    std::string key, std::int64_t size,
                                                                    std::string digest) const {
    auto storage = factory_->storage(profile);
    const std::string bucket = profile.gcs_bucket;
    auto work3 = [storage, bucket, key]() -> std::optional<GcsObject> {
        try {
            return storage->get_metadata(bucket, key);
        } catch (const std::exception& error) {
            if (provider_failure(error) == ProviderFailure::not_found) return std::nullopt;
            throw;
        }
    };
    const std::optional<GcsObject> held = co_await offload(std::move(work3));
    if (!held) co_return Presence{};
    if (held->size != size || metadata_digest(*held) != text::ascii_lower(digest)) throw ValueError(DIFFERENT_CONTENT);
    co_return Presence{true, held->generation};
}

// Stages one file so that it can be resumed. It returns early if the object is already there,
// sends a file of up to CHUNK bytes in one insert, and otherwise uploads components, composes them
// and removes them. The digest must be that of the whole file.
asio::awaitable<void> GcsWorkspace::_put_immutable_file(const GcpBatchProfileConfig& profile, std::string key,
                                                        fs::path source, std::string digest) const {
    auto storage = factory_->storage(profile);
    const std::string bucket = profile.gcs_bucket;
    auto work4 = [source] { return bundle_file_size(source); };
    const std::int64_t size = co_await offload(std::move(work4));
    if ((co_await _blob_verified(profile, key, size, digest)).present) {
        // Smaller files never had components, so the listing is skipped for them.
        if (size > CHUNK) {
            // Components an interrupted write left beside the object.
            for (const auto& leftover : co_await _list_all(profile, gcs_component_prefix(key, digest))) {
                auto work5 = [storage, bucket, name = leftover.name] { storage->remove(bucket, name, std::nullopt); };
                co_await offload(std::move(work5));
            }
        }
        co_return;
    }
    if (size <= CHUNK) {
        auto work6 = [source, size, digest] {
            // The transfer checksum is of the bytes read now: bytes that are
            // no longer the walk's must not go out under its digest.
            std::string bytes = files::read_file_if_exists(source).value_or("");
            if (static_cast<std::int64_t>(bytes.size()) != size || sha256_hex(bytes) != text::ascii_lower(digest))
                throw ValueError("bundle file changed during GCS staging");
            return bytes;
        };
        std::string payload = co_await offload(std::move(work6));
        // The object may have appeared since the check above; the insert's precondition and
        // comparison settle that case.
        co_await _put_immutable(profile, key, std::move(payload), digest, std::nullopt);
        co_return;
    }

    // If components come out at 8 MiB, a 20 MiB file gives numbers 1 to 3 at offsets 0, 8 and 16
    // MiB, the last one 4 MiB long. The size depends only on the file size, so a repeat looks for
    // the same ranges under the same names.
    const std::int64_t component = gcs_component_size(size);
    std::vector<GcsComposeSource> sources;
    std::vector<std::optional<std::int64_t>> generations;
    for (std::int64_t offset = 0, number = 1; offset < size; offset += component, ++number) {
        const std::int64_t length = std::min(component, size - offset);
        auto work7 = [source, offset, length] { return _chunk_digest(source, offset, length); };
        const RangeDigest part = co_await offload(std::move(work7));
        const std::string name = gcs_component_name(key, digest, number);
        // A component left by an earlier attempt is reused if it matches, so a repeat uploads only
        // what is missing.
        Presence held = co_await _blob_verified(profile, name, length, part.sha256);
        if (!held.present) {
            // The body is a range of the file and not the bytes just hashed. The MD5 from the
            // hashing goes with it, so Cloud Storage rejects the upload if the range has changed
            // in between.
            auto work8 = [storage, bucket, name, source, offset, length, part] {
                GcsUpload upload{.name = name,
                                 .body = https::FileRange(source, static_cast<std::uint64_t>(offset),
                                                          static_cast<std::uint64_t>(length)),
                                 .md5_base64 = part.md5_base64,
                                 .metadata = {{METADATA_KEY, part.sha256}},
                                 .content_type = std::nullopt,
                                 .if_generation_match = 0};
                try {
                    storage->insert(bucket, upload);
                } catch (const std::exception& error) {
                    // A repeat of an upload whose answer was lost meets the
                    // component it wrote: the check below settles it.
                    if (provider_failure(error) != ProviderFailure::exists) throw;
                }
            };
            co_await offload(std::move(work8));
            // Looked up again to confirm the stored digest and to learn the generation that the
            // compose will name.
            held = co_await _blob_verified(profile, name, length, part.sha256);
            if (!held.present) throw ValueError("uploaded GCS component could not be verified");
        }
        // The order of this list is the order of the bytes in the composed object. The 0 only
        // fills the place of an unknown generation; the check after the loop throws before it
        // could reach the compose.
        sources.push_back({name, held.generation.value_or(0)});
        generations.push_back(held.generation);
    }

    // Components were hashed one by one at different moments, and the composed object's metadata
    // takes the digest as given. Hashing the whole file again ties the parts to that digest before
    // it is attached.
    auto work9 = [source] { return std::pair{bundle_file_size(source), sha256_file(source)}; };
    const auto [size_now, digest_now] = co_await offload(std::move(work9));
    if (size_now != size || digest_now != text::ascii_lower(digest))
        throw ValueError("bundle file changed during GCS component staging");
    for (const auto& generation : generations)
        if (!generation) throw ValueError("GCS component generation is unavailable");

    auto work10 = [storage, bucket, key, sources, digest] {
        try {
            storage->compose(bucket, key, sources, {{METADATA_KEY, digest}}, 0);
        } catch (const std::exception& error) {
            // An earlier attempt may have composed the object.
            if (provider_failure(error) != ProviderFailure::exists) throw;
        }
    };
    co_await offload(std::move(work10));
    // Must come before the removals: until the whole object is confirmed, the components are what
    // a repeat would resume from.
    if (!(co_await _blob_verified(profile, key, size, digest)).present)
        throw ValueError("composed GCS stage object could not be verified");
    for (const auto& part : sources) {
        auto work11 = [storage, bucket, name = part.name] {
            try {
                storage->remove(bucket, name, std::nullopt);
            } catch (const std::exception& error) {
                // A component that is already gone is the wanted result, so only other failures
                // stop the staging.
                if (provider_failure(error) != ProviderFailure::not_found) throw;
            }
        };
        co_await offload(std::move(work11));
    }
}

// Collects all pages of a listing into one vector, in a single offloaded call.
asio::awaitable<std::vector<GcsObject>> GcsWorkspace::_list_all(const GcpBatchProfileConfig& profile,
                                                                std::string prefix) const {
    // The factory's cache was filled on the loop; the lookup here is from
    // the worker thread.
    factory_->storage(profile);
    auto work12 = [factory = factory_, profile, prefix] {
        auto storage = factory->storage(profile);
        std::vector<GcsObject> all;
        std::optional<std::string> token;
        while (true) {
            GcsObjectsPage page = storage->list(profile.gcs_bucket, prefix, token);
            for (auto& item : page.items) all.push_back(std::move(item));
            if (!page.next_page_token) break;
            // The same token twice would fetch the same page forever, so it is an error.
            if (page.next_page_token == token) throw RuntimeError("GCS listing did not advance");
            token = page.next_page_token;
        }
        return all;
    };
    co_return co_await offload(std::move(work12));
}

// Stages a whole bundle and returns the handle for later calls. Repeating it with the same stage
// id after a failure is allowed: files already stored are verified and skipped.
asio::awaitable<CloudStage> GcsWorkspace::stage_bundle(JobBundle bundle, ManagedProfileConfig managed, Uuid stage_id) {
    const auto* found = std::get_if<GcpBatchProfileConfig>(&managed);
    if (!found) throw ValueError("the GCS workspace needs a Google Cloud Batch profile");
    const GcpBatchProfileConfig profile = *found;

    auto checking = [bundle] { return check_bundle(bundle, "bundle manifest checksum mismatch before GCS staging"); };
    const CheckedBundle checked = co_await offload(std::move(checking));
    const std::string prefix = stage_prefix(profile, stage_id);
    std::vector<StagedFile> staged;
    for (const auto& file : checked.files) {
        // This digest goes into both the object's metadata and the index, so the two agree.
        auto work15 = [path = file.absolute] { return sha256_file(path); };
        const std::string digest = co_await offload(std::move(work15));
        staged.push_back({file.path, file.size, digest});
        co_await _put_immutable_file(profile, bundle_object_name(prefix, file.path), file.absolute, digest);
    }
    // Written after the files, so an index in the bucket means that each file it lists was stored
    // and verified. Staging again under the same id fails if it produces different index bytes.
    std::string index = stage_index_bytes(bundle.id, stage_id, text::ascii_lower(bundle.manifest_sha256), staged);
    const std::string index_digest = sha256_hex(index);
    co_await _put_immutable(profile, stage_index_object_name(prefix), std::move(index), index_digest,
                            std::string("application/json"));
    // Recorded only once everything is stored, so a staging that throws adds no entry.
    stages_[stage_id] = profile;
    co_return CloudStage{stage_id, bundle.id, stage_uri(profile, stage_id), bundle.manifest_sha256};
}

// Returns a reference into stages_. The coroutines here copy it at once, since the entry may be
// replaced or erased while they are suspended.
const GcpBatchProfileConfig& GcsWorkspace::_profile_for(const CloudStage& stage) const {
    auto it = stages_.find(stage.id);
    if (it == stages_.end()) throw LookupError("GCS stage context is unavailable; restore it before transfer");
    return it->second;
}

// Brings back the context of a stage that this workspace object did not create. The URI is rebuilt
// from the profile and must equal the stage's own, so a profile that leads to another place is
// refused. An existing entry is replaced.
void GcsWorkspace::restore_stage(const CloudStage& stage, const ManagedProfileConfig& managed) {
    const auto* profile = std::get_if<GcpBatchProfileConfig>(&managed);
    if (!profile || stage_uri(*profile, stage.id) != stage.uri)
        throw ValueError("GCS stage URI does not match the compute profile");
    stages_[stage.id] = *profile;
}

// Downloads the chosen outputs one after another into the destination. A selected name with no
// object makes the metadata lookup throw, which ends the fetch with the earlier files already
// written.
asio::awaitable<SyncResult> GcsWorkspace::fetch_files(CloudStage stage, ArtifactSelection selection,
                                                      fs::path destination) {
    const GcpBatchProfileConfig profile = _profile_for(stage);
    const std::string prefix = stage_prefix(profile, stage.id) + "/outputs/";
    // The set drops duplicate names and gives a fixed, sorted order.
    std::set<std::string> names;
    if (selection.include_all) {
        for (const auto& object : co_await _list_all(profile, prefix)) {
            // Skips an object named exactly like the prefix, which would leave an empty name.
            // Otherwise the rest is the logical name, so ".../outputs/nested/data.txt" gives
            // "nested/data.txt".
            if (!object.name.starts_with(prefix) || object.name.size() == prefix.size()) continue;
            std::string name = object.name.substr(prefix.size());
            check_object_name(name);
            names.insert(std::move(name));
        }
    } else {
        for (const auto& name : selection.logical_names) {
            check_object_name(name);
            names.insert(name);
        }
    }
    fs::create_directories(destination);
    // canonical needs an existing path, so the directory is created first. Each target is then
    // checked against this resolved root.
    const fs::path root = fs::canonical(destination);
    SyncResult result;
    auto storage = factory_->storage(profile);
    const std::string bucket = profile.gcs_bucket;
    for (const auto& name : names) {
        const fs::path target_path = checked_artifact_target(root, name);
        const std::string key = prefix + name;
        auto work16 = [storage, bucket, key] { return storage->get_metadata(bucket, key); };
        const GcsObject held = co_await offload(std::move(work16));
        const std::string digest = metadata_digest(held);
        // The download is verified against this digest, so an output without a full SHA-256 is
        // refused before any bytes are fetched.
        if (!is_lower_hex64(digest)) throw ValueError("GCS output is missing a valid Quvela checksum: " + name);
        const std::optional<std::int64_t> generation = held.generation;
        // The generation is part of the transfer identity, so an output written again under the
        // same name, say generation 8 after 7, counts as a different source.
        const std::string source = "gs://" + bucket + "/" + key + "#generation=" +
                                   (generation ? std::to_string(*generation) : std::string("unknown"));
        // A size of -1 stands for one that the metadata did not give.
        const ssh::ResumableDownload download(target_path,
                                              ssh::TransferIdentity(source, held.size.value_or(-1), digest));
        // Each range names the generation seen in the metadata, so when it is known, the pieces of
        // one file cannot mix two versions of the object.
        ssh::FetchRange reader = [storage, bucket, key, generation](std::int64_t offset,
                                                                    std::int64_t count) -> asio::awaitable<std::string> {
            auto work17 = [storage, bucket, key, generation, offset, count] {
                return storage->read_range(bucket, key, offset, count, generation);
            };
            co_return co_await offload(std::move(work17));
        };
        const std::string checksum_failure = "GCS artifact checksum verification failed: " + name;
        co_await ssh::fetch_into_result(download, std::move(reader), ssh::DEFAULT_TRANSFER_CHUNK_BYTES, checksum_failure, result);
    }
    co_return result;
}

// Removes everything under the stage prefix: bundle files, index, outputs and leftover components.
// It returns false at the first object that cannot be removed and keeps the stage entry, so the
// call can be repeated. An empty listing counts as success.
asio::awaitable<bool> GcsWorkspace::cleanup_stage(CloudStage stage) {
    const GcpBatchProfileConfig profile = _profile_for(stage);
    // The closing slash keeps out a stage whose prefix merely begins with the same text.
    const std::string prefix = stage_prefix(profile, stage.id) + "/";
    const std::vector<GcsObject> listed = co_await _list_all(profile, prefix);
    auto storage = factory_->storage(profile);
    const std::string bucket = profile.gcs_bucket;
    for (const auto& object : listed) {
        if (!object.name.starts_with(prefix)) throw ValueError("GCS cleanup listing escaped the stage prefix");
        auto work18 = [storage, bucket, object] {
            try {
                // Passing the listed generation ties the removal to the version that was listed.
                storage->remove(bucket, object.name, object.generation);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        if (!co_await offload(std::move(work18))) co_return false;
    }
    // Reached only when every removal succeeded. From here on, fetching or cleaning this stage
    // throws LookupError until it is restored.
    stages_.erase(stage.id);
    co_return true;
}

}  // namespace quvela::compute::cloud::gcp
