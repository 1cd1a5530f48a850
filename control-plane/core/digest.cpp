/*
 * Feeds a file's bytes to a SHA-256 state one chunk at a time, so memory use depends on the chunk
 * size and not on the file. Both public functions share one read loop and differ in how they read.
 */
#include "core/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela {

namespace {

// `positional` reads with pread from the start and leaves the descriptor's
// offset alone; otherwise plain reads from where the descriptor stands, which
// also serve a pipe.
DescriptorDigest digest_descriptor(int fd, const std::filesystem::path& path, std::size_t chunk_bytes,
                                   bool positional) {
    if (chunk_bytes == 0) throw ArgumentError("chunk size must be positive");
    std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
    Sha256 digest;
    DescriptorDigest out;
    for (;;) {
        // The count of bytes so far is also the next pread offset, so it must grow by exactly what
        // was read.
        const ssize_t n = positional ? ::pread(fd, buffer.get(), chunk_bytes, out.size)
                                     : ::read(fd, buffer.get(), chunk_bytes);
        if (n < 0) {
            // An interrupted read delivered nothing, so digest and size still agree and the same
            // read is repeated.
            if (errno == EINTR) continue;
            throw errno_error("cannot read", path, errno);
        }
        if (n == 0) break;
        digest.update(buffer.get(), static_cast<std::size_t>(n));
        out.size += n;
    }
    out.sha256 = digest.hex();
    return out;
}

}  // namespace

DescriptorDigest sha256_descriptor(int fd, const std::filesystem::path& path, std::size_t chunk_bytes) {
    return digest_descriptor(fd, path, chunk_bytes, true);
}

std::string sha256_file(const std::filesystem::path& path, std::size_t chunk_bytes) {
    // Checked before opening, so a zero chunk size is an ArgumentError even when the file does not
    // exist.
    if (chunk_bytes == 0) throw ArgumentError("chunk size must be positive");
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw errno_error("cannot open", path, errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Plain reads, because the path may name a pipe, on which pread fails.
    return digest_descriptor(fd.get(), path, chunk_bytes, false).sha256;
}

}  // namespace quvela
