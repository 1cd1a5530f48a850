// The stage procedure of the worker: the stage URI forms, the checks of the
// stage index and of the result manifest, the downloads, the command and the
// uploads, over one object-store interface that each store implements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/json.hpp"

namespace quvela::worker {

inline constexpr std::size_t STAGE_INDEX_LIMIT = 16777216;
inline constexpr std::size_t INVENTORY_LIMIT = 100000;

enum class StoreKind { s3, gcs, azure_blob };

struct StageLocation {
    StoreKind kind = StoreKind::s3;
    std::string bucket;       // the S3 or Cloud Storage bucket, or the Blob container
    std::string prefix;       // the object prefix of the stage
    std::string account_url;  // Blob: "https://" and the lower-cased host
    // S3: the account that must own the bucket, checked by S3 on every call.
    std::optional<std::string> expected_bucket_owner;
};

// The URI's store by its form; WorkerError (REFUSED) with the form's message.
StageLocation parse_stage_uri(const std::string& uri);
// Non-empty, not ".", not absolute, no ".." or NUL, equal to its normalized
// form; else "cloud object path must be normalized and relative".
void check_normalized_relative(std::string_view path);

// A digest value: text, lower-cased, 64 hexadecimal digits; else LABEL
// " must be a hexadecimal SHA-256 digest".
std::string digest_value(const Json* value, const std::string& label);
std::string digest_text(const std::string& value, const std::string& label);
// A whole number of at least 0 and not a boolean; else LABEL " must be a
// non-negative integer".
std::int64_t size_value(const Json* value, const std::string& label);

struct IndexEntry {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
};
std::vector<IndexEntry> _validated_stage_index(const Json& index, const std::string& expected_manifest);

struct ResultArtifact {
    std::string path;
    std::filesystem::path file;
    std::int64_t size = 0;
    std::string sha256;
};
struct ValidatedResult {
    std::filesystem::path manifest;
    std::vector<ResultArtifact> artifacts;
};
ValidatedResult _validated_result_manifest(const std::filesystem::path& workdir);

// What the procedure needs of one object store.
struct ObjectFacts {
    std::int64_t size = -1;  // -1: not reported
    std::optional<std::string> sha256_metadata;
};
class ObjectStore {
public:
    virtual ~ObjectStore() = default;
    // The index's size as the store reports it, when it does.
    virtual std::optional<std::int64_t> index_size(const std::string& name) = 0;
    // At most `limit` bytes of the object.
    virtual std::string read_limited(const std::string& name, std::size_t limit) = 0;
    virtual ObjectFacts facts(const std::string& name) = 0;
    virtual void download(const std::string& name, const std::filesystem::path& to) = 0;
    virtual void upload(const std::string& name, const std::filesystem::path& from, const std::string& sha256) = 0;
};

// The store's own words in the procedure's labels and messages.
struct StoreTexts {
    std::string metadata_label;     // "S3 metadata checksum for "
    std::string metadata_mismatch;  // "S3 metadata checksum does not match the stage index: "
    std::string size_mismatch;      // "S3 object size does not match the stage index: "
    std::string download_failed;    // "downloaded S3 object failed checksum verification: "
    std::string upload_unverified;  // "uploaded S3 artifact could not be verified: "
};
StoreTexts s3_texts();
StoreTexts gcs_texts();
StoreTexts blob_texts();

// Runs the stage: its exit status (the command's own, 256 minus a signal's
// number, or 0); WorkerError for every refusal.
int execute_stage(ObjectStore& store, const StoreTexts& texts, const StageLocation& location,
                  const std::string& manifest_sha256, const std::vector<std::string>& command);

// The environment names and credential-like keys the control plane keeps
// from its children, judged with Python's strip, lower and upper.
bool sensitive_environment_key(std::string_view key);
// The child's environment: this process's without credential-like entries.
std::vector<std::string> sanitized_environment();

std::string sha256_of_file(const std::filesystem::path& path, std::int64_t* size = nullptr);

}  // namespace quvela::worker
