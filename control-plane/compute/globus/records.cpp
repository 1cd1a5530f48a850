// The one unit where the Globus area's records are read, checked and
// written, with the request fingerprint and the record store.
#include "compute/globus/records.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/time.hpp"
#include "domain/record_impl.hpp"
#include "portable/json.hpp"

// These instantiations pair with the extern template declarations at the end of the header. Other
// units link against them and do not need record_impl.hpp, so a new record type needs a line in
// both places.
template struct quvela::domain::RecordIo<quvela::compute::globus::GlobusTransferRequest>;
template struct quvela::domain::RecordIo<quvela::compute::globus::GlobusTransferRecord>;

namespace quvela::compute::globus {

namespace fs = std::filesystem;

// Splits at each slash and rebuilds the path from the parts worth keeping. For example,
// "/incoming//a/./out.csv" gives "incoming", "", "a", "." and "out.csv", and comes out as
// "/incoming/a/out.csv".
std::string normalize_globus_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        throw ValueError("Globus paths must be absolute POSIX paths");
    std::string out;
    std::size_t start = 1;
    // The bound includes size() so that the end of the text is handled like a slash. A trailing
    // slash yields one last empty part, which is skipped, and "/" alone leaves `out` empty and is
    // returned as "/".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        // Refused even where it would stay harmless, as in "/a/../b", so that no path changes its
        // meaning by being resolved.
        if (part == "..") throw ValueError("Globus paths must be normalized and cannot traverse");
        if (part.empty() || part == ".") continue;
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

namespace checks {

// Rewrites the value in place, so different spellings of one path end up as the same text and give
// the same fingerprint.
void globus_path(std::string& value) { value = normalize_globus_path(value); }

void lower_sha256(std::string& value) {
    bool ok = value.size() == 64;
    for (char c : value) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) throw ValueError("sha256 must be 64 hexadecimal digits");
    // Lowering comes after the check, so a rejected value is left unchanged. Digests that differ
    // only in case become equal.
    for (char& c : value)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
}

void utc_iso_text(std::string& value) {
    const Time time = Time::parse(value);
    // Both conditions are needed: the offset must be zero and also be spelled "+00:00", so a time
    // ending in "Z" is refused. Stored times thus share one form of offset.
    if (time.offset_minutes() != std::optional<int>(0) || !value.ends_with("+00:00"))
        throw ValueError("time must be ISO 8601 UTC text with a +00:00 offset");
}

void transfer_request_collections_differ(const GlobusTransferRequest& request) {
    if (request.source_collection == request.destination_collection)
        throw ValueError("source and destination Globus collections must differ");
}

void transfer_record_task_id(const GlobusTransferRecord& record) {
    // Only a submitted transfer has a state beyond "submitting".
    if (!record.task_id && record.state != TransferState::submitting)
        throw ValueError("a submitted Globus transfer record must carry its task ID");
}

}  // namespace checks

// The keys and the canonical format are part of the identity. Changing either gives every request
// a new digest, and records already on disk would no longer match.
std::string fingerprint(const GlobusTransferRequest& request) {
    const Json canonical = Json::object({
        {"destination_collection", Json(request.destination_collection.str())},
        {"destination_path", Json(request.destination_path)},
        {"encrypt_data", Json(request.encrypt_data)},
        {"sha256", Json(request.sha256)},
        {"size_bytes", Json(request.size_bytes)},
        {"source_collection", Json(request.source_collection.str())},
        {"source_path", Json(request.source_path)},
    });
    return sha256_hex(write_json(canonical, JsonFormat::canonical_ascii()));
}

// The states left over are submitting and active, in which the outcome is still open.
bool is_final(TransferState state) {
    return state == TransferState::succeeded || state == TransferState::failed || state == TransferState::canceled;
}

// The home is expanded before links are resolved, since "~" would otherwise be taken as an
// ordinary folder name.
GlobusTransferStore::GlobusTransferStore(const fs::path& root) : root_(resolve_path(expand_user(root))) {
    files::create_private_directories(root_);
}

fs::path GlobusTransferStore::record_path(const Uuid& transfer_id) const { return root_ / (transfer_id.str() + ".json"); }

std::optional<GlobusTransferRecord> GlobusTransferStore::load(const Uuid& transfer_id) const {
    const std::optional<std::string> bytes = files::read_file_if_exists(record_path(transfer_id));
    if (!bytes) return std::nullopt;
    GlobusTransferRecord record = domain::read_text<GlobusTransferRecord>(*bytes);
    // The ID inside the file must agree with the one in its name, which catches a record copied or
    // renamed to another transfer's file.
    if (record.transfer_id != transfer_id) throw ValueError("Globus transfer record belongs to another transfer");
    return record;
}

void GlobusTransferStore::save(const GlobusTransferRecord& record) const {
    // The text is built completely before the write begins, so an error while building it leaves
    // the previous record untouched.
    files::write_atomic(record_path(record.transfer_id), domain::to_json_text(domain::build(record)));
}

bool GlobusTransferStore::create(const GlobusTransferRecord& record) const {
    // The existence test and the write are one step. A load followed by a save would let two
    // callers both find nothing and overwrite each other.
    return files::write_atomic_new(record_path(record.transfer_id), domain::to_json_text(domain::build(record)));
}

}  // namespace quvela::compute::globus
