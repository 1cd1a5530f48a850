/*
 * Copies one regular file from below a source root to a path below a destination root, changing
 * the destination only once the copied bytes match a SHA-256 digest. The bytes go to a temporary
 * beside the destination, which is flushed, hashed from its path and only then renamed into place.
 * A failure before that rename leaves any earlier destination file as it was, and TemporaryGuard
 * unlinks the temporary as the exception passes.
 */
#include "verified_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "errors.hpp"
#include "files.hpp"
#include "fs_guards.hpp"
#include "uuid.hpp"

namespace quvela::compute {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Reads errno, so call it directly after the failed system call, before other code can change the
// value.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}

// Removes the temporary unless it was renamed into place.
struct TemporaryGuard {
    fs::path path;
    bool armed = false;
    ~TemporaryGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        // One write may take fewer bytes than asked: if 4 of 10 are taken, data moves on by 4 and
        // the loop goes round for the other 6.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

VerifiedCopy copy_verified_file(const fs::path& source_root, const fs::path& destination_root,
                                const fs::path& source, const fs::path& destination,
                                const std::optional<std::string>& expected_sha256) {
    const fs::path resolved_source = resolved_descendant(source_root, source);
    std::error_code ec;
    // With an error_code a missing path yields a file type instead of an exception, so missing
    // files and directories end in the same message.
    if (!fs::is_regular_file(fs::symlink_status(resolved_source, ec)))
        throw FileError("file not found: " + resolved_source.string());

    const fs::path resolved_destination = resolved_descendant(destination_root, destination);
    fs::create_directories(resolved_destination.parent_path());

    TemporaryGuard temporary;
    // Sharing the destination's directory keeps the rename within one directory, and the random
    // part keeps concurrent copies to one destination apart.
    temporary.path = resolved_destination.parent_path() /
                     ("." + resolved_destination.filename().string() + "." +
                      Uuid::random_v4().hex() + ".partial");

    // An absent or empty digest means the source is hashed before the copy, so the temporary is
    // still compared with a separate read.
    const std::string expected = expected_sha256 && !expected_sha256->empty()
                                     ? lower_ascii(*expected_sha256)
                                     : sha256_file(resolved_source);

    {
        files::Fd in(::open(resolved_source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) fail("cannot open", resolved_source);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) fail("cannot read", resolved_source);
        if (!S_ISREG(st.st_mode)) throw FileError("file not found: " + resolved_source.string());
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        files::Fd out(::open(temporary.path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) fail("cannot create", temporary.path);
        // Armed only once O_EXCL has created the file, so a failed open never unlinks a file this
        // call did not make.
        temporary.armed = true;

        std::unique_ptr<char[]> buffer(new char[SHA256_CHUNK_BYTES]);
        for (;;) {
            ssize_t n = ::read(in.get(), buffer.get(), SHA256_CHUNK_BYTES);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read", resolved_source);
            }
            if (n == 0) break;
            write_all(out.get(), buffer.get(), static_cast<std::size_t>(n), temporary.path);
        }
        // The contents are flushed before the rename gives them their final name.
        if (::fsync(out.get()) != 0) fail("cannot sync", temporary.path);
        if (::close(out.release()) != 0) fail("cannot close", temporary.path);
    }

    const std::string actual = sha256_file(temporary.path);
    if (actual != expected)
        throw ChecksumMismatchError("checksum mismatch for " + resolved_source.filename().string() +
                                    ": expected " + expected + ", got " + actual);

    if (::rename(temporary.path.c_str(), resolved_destination.c_str()) != 0)
        fail("cannot move into place", resolved_destination);
    temporary.armed = false;

    struct stat st {};
    if (::stat(resolved_destination.c_str(), &st) != 0) fail("cannot read", resolved_destination);
    return {resolved_destination, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace quvela::compute
