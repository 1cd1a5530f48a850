/*
 * Turns a blocking file copy into an awaitable one. copy_verified packs copies of both roots, the
 * paths and the expected digest into a closure that does not refer back to the object, and offload
 * runs it on the worker pool. The coroutine then resumes with the finished SyncResult. The roots
 * are set in the constructor and only read afterwards.
 */
#include "compute/resume/local_filesystem_transport.hpp"

#include "core/async.hpp"
#include "compute/resume/verified_copy.hpp"
#include "core/fs_guards.hpp"

namespace quvela::compute {

LocalFilesystemTransport::LocalFilesystemTransport(const Roots& roots)
    : source_root_(resolve_path(roots.source_root)), destination_root_(resolve_path(roots.destination_root)) {}

asio::awaitable<SyncResult> LocalFilesystemTransport::copy_verified(std::filesystem::path source,
                                                                    std::filesystem::path destination,
                                                                    std::optional<std::string> expected_sha256) {
    // Named, not a temporary: see async.hpp.
    auto work = [source_root = source_root_, destination_root = destination_root_,
                                source = std::move(source), destination = std::move(destination),
                                expected = std::move(expected_sha256)] {
        VerifiedCopy copy = copy_verified_file(source_root, destination_root, source, destination, expected);
        SyncResult result;
        result.transferred = {copy.destination.string()};
        // Reached only when copy_verified_file returned; a digest mismatch throws there, so no
        // result with verified left false comes from here.
        result.verified = true;
        result.bytes_transferred = static_cast<std::int64_t>(copy.bytes);
        return result;
    };
    co_return co_await offload(std::move(work));
}

}  // namespace quvela::compute
