#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "uuid.hpp"

namespace quvela::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& path, int error) {
    throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a regular file for reading without following a link at the last
// component. O_NONBLOCK keeps a FIFO planted at the path from blocking the
// open; it has no effect on reads of a regular file. Returns -1 with errno
// set (ELOOP for a link, EINVAL for anything not a regular file).
int open_regular(const fs::path& path, bool follow) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = retry_open(path.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

[[noreturn]] void fail_open(const fs::path& path, int error) {
    if (error == ELOOP) throw FileError("refusing to follow symbolic link " + path.string());
    if (error == EINVAL) throw FileError("not a regular file: " + path.string());
    fail("cannot open", path, error);
}

std::string read_all(int fd, const fs::path& path) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return out;
        } else if (errno != EINTR) {
            fail("cannot read", path, errno);
        }
    }
}

void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            throw errno;
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
}

// fsync of a directory is refused by some file systems; that only means the
// rename's durability is theirs to give.
bool sync_error_ignorable(int error) { return error == EINVAL || error == ENOTSUP || error == EROFS; }

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

void write_atomic(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") throw FileError("not a file path: " + path.string());
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");

    Fd dir(retry_open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail("cannot open directory", parent, errno);

    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw FileError("refusing to replace symbolic link " + path.string());

    // The temporary lives in the same directory so that the rename stays on
    // one file system; a random name and O_EXCL mean it is never a file (or a
    // link) that someone else prepared.
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temp = "." + name.string() + "." + Uuid::random_v4().hex() + ".tmp";
        int raw;
        do raw = ::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        while (raw < 0 && errno == EINTR);
        if (raw < 0 && errno != EEXIST) fail("cannot create a temporary file beside", path, errno);
        fd = Fd(raw);
    }
    if (!fd) fail("cannot create a temporary file beside", path, EEXIST);

    try {
        // The mode is set on the descriptor so that the umask cannot widen or
        // narrow it.
        if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) throw errno;
        write_all(fd.get(), content);
        if (options.sync && ::fsync(fd.get()) != 0) throw errno;
        if (::close(fd.release()) != 0) throw errno;
        if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw errno;
    } catch (int error) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        fail("cannot write", path, error);
    }
    if (options.sync && ::fsync(dir.get()) != 0 && !sync_error_ignorable(errno))
        fail("replaced but cannot sync the directory of", path, errno);
}

std::string read_file_nofollow(const fs::path& path) {
    Fd fd(open_regular_nofollow(path));
    return read_all(fd.get(), path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    Fd fd(open_regular(path, false));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        fail_open(path, errno);
    }
    return read_all(fd.get(), path);
}

std::string read_file(const fs::path& path) {
    Fd fd(retry_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail("cannot open", path, errno);
    return read_all(fd.get(), path);
}

int open_regular_nofollow(const fs::path& path) {
    int fd = open_regular(path, false);
    if (fd < 0) fail_open(path, errno);
    // Reads of the caller may block as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void ensure_private_directory(const fs::path& given) {
    // "a/b/" would make lstat resolve a link at b; look at "a/b" itself.
    const fs::path path = given.has_filename() ? given : given.parent_path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) fail("cannot inspect", path, errno);
        if (path.has_parent_path()) {
            std::error_code error;
            fs::create_directories(path.parent_path(), error);
            if (error) fail("cannot create", path.parent_path(), error.value());
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", path, errno);
    }
    // Opened without following a link, so that the mode lands on the
    // directory that was checked and not on whatever a link points to.
    Fd dir(retry_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ELOOP) throw FileError("refusing to follow symbolic link " + path.string());
        if (errno == ENOTDIR) throw FileError("not a directory: " + path.string());
        fail("cannot open", path, errno);
    }
    if (::fchmod(dir.get(), 0700) != 0) fail("cannot set the mode of", path, errno);
}

void sync_directory(const fs::path& path) {
    Fd dir(retry_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail("cannot open directory", path, errno);
    if (::fsync(dir.get()) != 0 && !sync_error_ignorable(errno)) fail("cannot sync", path, errno);
}

// ------------------------------------------------------ partial directories

namespace {

constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// "." + name + "." + 32 lower-case hexadecimal digits + ".partial", for the
// given name or, when it is empty, any non-empty one.
bool is_partial_name(std::string_view entry, std::string_view name) {
    constexpr std::size_t tail = 1 + 32 + PARTIAL_SUFFIX.size();
    if (entry.size() < 1 + tail + (name.empty() ? 1 : name.size()) || entry[0] != '.') return false;
    if (!entry.ends_with(PARTIAL_SUFFIX)) return false;
    const std::string_view middle = entry.substr(1, entry.size() - 1 - tail);
    if (!name.empty() && middle != name) return false;
    const std::string_view random = entry.substr(entry.size() - tail);
    if (random[0] != '.') return false;
    return std::all_of(random.begin() + 1, random.begin() + 33,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

PartialDirectory::PartialDirectory(const fs::path& parent, std::string_view name) {
    for (int attempt = 0;; ++attempt) {
        path_ = parent / ("." + std::string(name) + "." + Uuid::random_v4().hex() + std::string(PARTIAL_SUFFIX));
        if (::mkdir(path_.c_str(), 0700) != 0) fail("cannot create", path_, errno);
        Fd lock(retry_open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock && errno == ENOENT) {
            // A concurrent sweep took it for abandoned before we could open
            // it: start over with a new name.
            if (attempt >= 8) throw RuntimeError("cannot keep an assembly directory: " + path_.string());
            continue;
        }
        bool locked = false;
        while (lock && !(locked = ::flock(lock.get(), LOCK_EX) == 0) && errno == EINTR) {
        }
        if (!locked) {
            const int saved = errno;
            ::rmdir(path_.c_str());
            fail("cannot lock", path_, saved);
        }
        // A concurrent sweep may have taken it for abandoned between mkdir
        // and flock; then it is gone and we start over.
        struct stat held {}, named {};
        if (::fstat(lock.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            lock_ = lock.release();
            return;
        }
        if (attempt >= 8) throw RuntimeError("cannot keep an assembly directory: " + path_.string());
    }
}

PartialDirectory::~PartialDirectory() {
    if (!published_) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    if (lock_ >= 0) ::close(lock_);
}

bool PartialDirectory::publish(const fs::path& target) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EINVAL) {
            // File systems without RENAME_NOREPLACE: a plain rename still
            // refuses a non-empty destination.
            error = ::rename(path_.c_str(), target.c_str()) == 0 ? 0 : errno;
        }
        if (error == EEXIST || error == ENOTEMPTY) {
            errno = error;
            return false;
        }
        if (error != 0) fail("cannot move into place at", target, error);
    }
    published_ = true;
    return true;
}

void remove_abandoned_partials(const fs::path& parent, std::string_view name) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_partial_name(it->path().filename().string(), name)) continue;
        Fd fd(retry_open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live assembly's
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace quvela::files
