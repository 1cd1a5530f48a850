/*
 * Derives where the resumable state of an upload lives, builds and compares the JSON markers, and
 * writes files so that their bytes reach the disk. The paths come from a hash of subpath, size and
 * digest, so the same upload finds its partial archive again and a changed archive gets a fresh
 * one. A marker read back is compared by value with a newly built text, not byte by byte. Failures
 * leave through refuse or fail_os.
 */
#include "transfer/volume_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "portable/sha256.hpp"
#include "transfer/archive.hpp"
#include "transfer/transfer_io.hpp"

namespace quvela::transfer {

namespace fs = std::filesystem;

UploadStatePaths upload_state_paths(const fs::path& root, std::string_view subpath, std::int64_t archive_size,
                                    std::string_view archive_sha256) {
    check_safe_relative(subpath);
    if (archive_size < 0 || archive_size > MAX_ARCHIVE_BYTES) refuse("PVC upload archive size is invalid");
    // Lowercased before hashing, so a digest given in upper case leads to the same key.
    const std::string digest = lower_ascii(archive_sha256);
    if (!is_sha256_hex(digest)) refuse("PVC upload archive checksum is invalid");
    const fs::path resolved_root = resolve_existing(root);
    const fs::path state_root = resolved_root / UPLOAD_STATE_DIRECTORY;
    // A link is refused even if its target lies inside the root.
    if (is_link_at(state_root) || !is_at_or_below(resolve_lenient(state_root), resolved_root))
        refuse("PVC upload state escapes the mounted workspace");
    // The NUL bytes keep field borders in the hash: without them, subpath "a1" with size 2 and "a"
    // with size 12 would both begin "a12" and share a key.
    std::string identity(subpath);
    identity.push_back('\0');
    identity += std::to_string(archive_size);
    identity.push_back('\0');
    identity += digest;
    const std::string key = sha256_hex(identity);
    return {state_root, state_root / (key + ".partial"), state_root / (key + ".json"), state_root / (key + ".tmp")};
}

std::string stage_marker(std::int64_t archive_size, std::string_view archive_sha256, std::string_view manifest_sha256) {
    return R"({"archive_sha256":)" + json_string(lower_ascii(archive_sha256)) + R"(,"archive_size":)" +
           std::to_string(archive_size) + R"(,"manifest_sha256":)" + json_string(lower_ascii(manifest_sha256)) +
           R"(,"schema_version":)" + json_string(SCHEMA_VERSION) + "}";
}

std::string upload_marker(std::int64_t archive_size, std::string_view archive_sha256, std::string_view manifest_sha256,
                          std::string_view subpath) {
    std::string marker = stage_marker(archive_size, archive_sha256, manifest_sha256);
    // Drops the closing brace to append one more member; "subpath" sorts after "schema_version",
    // so the keys stay sorted.
    marker.pop_back();
    return marker + R"(,"subpath":)" + json_string(subpath) + "}";
}

bool marker_matches(const Json& marker, const std::string& expected) {
    const Json wanted = worker::parse_json_text(expected);
    if (!marker.is_object()) return false;
    const auto& members = marker.as_object();
    const auto& wanted_members = wanted.as_object();
    // Equal counts, with each wanted key found below, rule out extra members.
    if (members.size() != wanted_members.size()) return false;
    for (const auto& [key, value] : wanted_members) {
        const Json* actual = marker.find(key);
        if (!actual) return false;
        if (value.is_string()) {
            if (!actual->is_string() || actual->as_string() != value.as_string()) return false;
        } else {
            // Any wanted value that is not a string is compared as an integer, which fits
            // archive_size; another type would need its own branch.
            if (!actual->is_int64() || actual->as_int64() != value.as_int64()) return false;
        }
    }
    return true;
}

void write_upload_marker(const UploadStatePaths& paths, std::string_view content) {
    Fd fd = try_open(paths.temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) {
        if (errno == ELOOP) refuse("PVC upload state cannot be symbolic");
        fail_os("open", errno);
    }
    // The mode given to open applies only to a new file and is cut by the umask; a leftover .tmp
    // would keep its old mode.
    if (::fchmod(fd.get(), 0600) != 0) fail_os("chmod", errno);
    write_all(fd.get(), content);
    // Synced before the rename, so a crash cannot leave the marker name on unwritten content.
    if (::fsync(fd.get()) != 0) fail_os("sync", errno);
    fd = Fd();
    if (::rename(paths.temporary.c_str(), paths.marker.c_str()) != 0) fail_os("rename", errno);
    // Makes the rename itself durable.
    sync_directory(paths.state_root);
}

void write_new_file(const fs::path& path, std::string_view content) {
    // O_EXCL makes an existing path an error instead of overwriting it.
    const Fd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    write_all(fd.get(), content);
    if (::fsync(fd.get()) != 0) fail_os("sync", errno);
}

}  // namespace quvela::transfer
