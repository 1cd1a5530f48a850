/*
 * Writes a download to a hidden temporary file and gives it its visible name once its bytes are
 * synced. The calls go in the order open, write, close_synced, publish, and each needs the one
 * before it to have succeeded. fd_ and part_ record what is still to be cleaned up: discard, which
 * the destructor also runs, closes the one and unlinks the other if they are set. Errors travel in
 * errno, so cleanup steps take care not to overwrite it.
 */
#include "download_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace quvela::desktop {

namespace fs = std::filesystem;

std::string safe_download_name(std::string_view suggested) {
    // Taking the last component drops any directories, so "../../etc/passwd" becomes "passwd",
    // while "dir/" has an empty last component and becomes "download".
    std::string name = fs::path(std::string(suggested)).filename().string();
    if (name.empty() || name == "." || name == ".." || name.front() == '.') name = "download" + name;
    return name;
}

fs::path free_download_target(const fs::path& folder, const std::string& name, int from) {
    fs::path target = folder / name;
    const fs::path stem = fs::path(name).stem(), extension = fs::path(name).extension();
    // symlink_status does not follow links, so a dangling link also counts as taken. The answer
    // can be outdated by the time it is used, which is why publish still handles a name that
    // exists.
    for (int n = from; fs::exists(fs::symlink_status(target)); ++n)
        target = folder / (stem.string() + " (" + std::to_string(n) + ")" + extension.string());
    return target;
}

bool directory_sync_unsupported(int error) {
    // ENOTSUP and EOPNOTSUPP are one value on Linux, not everywhere.
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EROFS;
}

DownloadFile::DownloadFile(fs::path folder, std::string name, SyncCall sync)
    : folder_(std::move(folder)), name_(std::move(name)), sync_(sync ? sync : ::fsync) {}

DownloadFile::~DownloadFile() { discard(); }

bool DownloadFile::sync(int fd) const { return sync_(fd) == 0; }

bool DownloadFile::open() {
    std::random_device random;
    // Only a name collision is worth another random name; a different error, such as a missing
    // folder, ends the loop at once.
    for (int n = 0; fd_ < 0 && n < 100; ++n) {
        part_ = folder_ / ("." + name_ + "." + std::to_string(random()) + ".part");
        do fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    // After a failure the last name tried may belong to somebody else's file, so it is forgotten
    // before discard could unlink it.
    if (fd_ < 0) part_.clear();
    return fd_ >= 0;
}

bool DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write just moves the start forward: after 4 of 10 bytes the next round writes
        // the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool DownloadFile::close_synced() {
    const bool synced = sync(fd_);
    // Saved because close may change errno, and the sync error is the one to report.
    const int sync_error = errno;
    const bool closed = ::close(fd_) == 0;
    // Reset even when close fails: Linux has released the descriptor by then, and closing the
    // number again could hit a file opened since.
    fd_ = -1;
    if (!synced) errno = sync_error;
    return synced && closed;
}

std::optional<fs::path> DownloadFile::publish() {
    // link() never replaces an existing file: a name taken meanwhile moves
    // on to the next free one.
    fs::path target;
    for (int n = 1;; ++n) {
        target = free_download_target(folder_, name_, n);
        if (::link(part_.c_str(), target.c_str()) == 0) break;
        // part_ stays set on this path, so discard still removes the temporary.
        if (errno != EEXIST) return std::nullopt;
    }
    ::unlink(part_.c_str());
    // The temporary name is gone, so a later discard has nothing to unlink.
    part_.clear();
    int dir;
    // The file's own sync does not cover its new directory entry; the folder must be synced for
    // the name to survive a crash.
    do dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return std::nullopt;
    const bool folder_synced = sync(dir) || directory_sync_unsupported(errno);
    const int error = errno;
    ::close(dir);
    if (!folder_synced) {
        errno = error;
        return std::nullopt;
    }
    return target;
}

// May be called repeatedly, as both members are reset. Restoring errno lets the caller still read
// why an earlier step failed after the cleanup has run.
void DownloadFile::discard() {
    const int saved = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
    errno = saved;
}

}  // namespace quvela::desktop
