#include "compute/resume/verified_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quvela::compute {

namespace fs = std::filesystem;

namespace {

// Removes the temporary unless it was renamed into place.
struct TemporaryGuard {
    fs::path path;
    bool armed = false;
    ~TemporaryGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

}  // namespace

VerifiedCopy copy_verified_file(const fs::path& source_root, const fs::path& destination_root,
                                const fs::path& source, const fs::path& destination,
                                const std::optional<std::string>& expected_sha256) {
    const fs::path resolved_source = resolved_descendant(source_root, source);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(resolved_source, ec)))
        throw FileError("file not found: " + resolved_source.string());

    const fs::path resolved_destination = resolved_descendant(destination_root, destination);
    fs::create_directories(resolved_destination.parent_path());

    TemporaryGuard temporary;
    temporary.path = resolved_destination.parent_path() /
                     ("." + resolved_destination.filename().string() + "." +
                      Uuid::random_v4().hex() + ".partial");

    const std::string expected = expected_sha256 && !expected_sha256->empty()
                                     ? text::ascii_lower(*expected_sha256)
                                     : sha256_file(resolved_source);

    // The temporary's name is random, so whatever is at it after a failed
    // copy is this call's own.
    temporary.armed = true;
    // The digest is taken of each chunk as it is handed to write(), after
    // the write returned it whole, and the temporary is synced before the
    // copy returns: it is the digest of the bytes the temporary holds.
    // Reading the temporary back would read the same bytes from the page
    // cache (the disk is not consulted), so it would check nothing more and
    // cost a second hash of every byte.
    const std::string actual = files::copy_file_hashing(resolved_source, temporary.path, 0666).sha256;
    if (actual != expected)
        throw ChecksumMismatchError("checksum mismatch for " + resolved_source.filename().string() +
                                    ": expected " + expected + ", got " + actual);

    if (::rename(temporary.path.c_str(), resolved_destination.c_str()) != 0)
        throw errno_error("cannot move into place", resolved_destination, errno);
    temporary.armed = false;
    // Until its directory is on disk the rename may not survive a crash, and
    // the job would hold a result the next start cannot find.
    files::sync_directory(resolved_destination.parent_path());

    struct stat st {};
    if (::stat(resolved_destination.c_str(), &st) != 0) throw errno_error("cannot read", resolved_destination, errno);
    return {resolved_destination, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace quvela::compute
