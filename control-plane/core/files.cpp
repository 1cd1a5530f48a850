#include "core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/uuid.hpp"

namespace quvela::files {

namespace fs = std::filesystem;

namespace {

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
    throw errno_error("cannot open", path, error);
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
            throw errno_error("cannot read", path, errno);
        }
    }
}

}  // namespace

bool directory_sync_unsupported(int error) {
    // ENOTSUP and EOPNOTSUPP are one value on Linux, not everywhere.
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EROFS;
}

int write_all_or_error(int fd, std::string_view content) noexcept {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

void write_all(int fd, std::string_view content, const fs::path& path) {
    if (const int error = write_all_or_error(fd, content)) throw errno_error("cannot write", path, error);
}

void TreeSync::add_file(int fd, const fs::path& path) {
    // Only a start: the sync below waits for it and reports what failed.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    files_.push_back(path);
}

void TreeSync::add_directory(const fs::path& path) { directories_.push_back(path); }

void TreeSync::sync() {
    for (const fs::path& path : files_) {
        Fd fd(retry_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd) throw errno_error("cannot open", path, errno);
        if (::fsync(fd.get()) != 0) throw errno_error("cannot sync", path, errno);
    }
    for (const fs::path& path : directories_) sync_directory(path);
    files_.clear();
    directories_.clear();
}

bool write_exclusive(const fs::path& path, std::string_view content, unsigned mode, TreeSync* batch) {
    Fd fd(retry_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                     static_cast<mode_t>(mode)));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw errno_error("cannot create", path, errno);
    }
    write_all(fd.get(), content, path);
    if (batch)
        batch->add_file(fd.get(), path);
    else if (::fsync(fd.get()) != 0)
        throw errno_error("cannot sync", path, errno);
    return true;
}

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

namespace {

// The temporary sibling, written and synced, then renamed over the target or,
// with `replace` false, linked in place only when nothing is there.
bool write_whole(const fs::path& path, std::string_view content, const AtomicWriteOptions& options, bool replace) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") throw FileError("not a file path: " + path.string());
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");

    Fd dir(retry_open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw errno_error("cannot open directory", parent, errno);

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
        do raw = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          options.umask ? static_cast<mode_t>(options.mode) : 0600);
        while (raw < 0 && errno == EINTR);
        if (raw < 0 && errno != EEXIST) throw errno_error("cannot create a temporary file beside", path, errno);
        fd = Fd(raw);
    }
    if (!fd) throw errno_error("cannot create a temporary file beside", path, EEXIST);

    try {
        // The mode is set on the descriptor so that the umask cannot widen or
        // narrow it.
        if (!options.umask && ::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) throw errno;
        if (const int error = write_all_or_error(fd.get(), content)) throw error;
        if (options.sync && ::fsync(fd.get()) != 0) throw errno;
        if (::close(fd.release()) != 0) throw errno;
        if (replace) {
            if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw errno;
        } else {
            // link(2) never replaces: the first of two writers wins whole.
            if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) {
                const int error = errno;
                ::unlinkat(dir.get(), temp.c_str(), 0);
                if (error == EEXIST) return false;
                throw error;
            }
            ::unlinkat(dir.get(), temp.c_str(), 0);
        }
    } catch (int error) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw errno_error("cannot write", path, error);
    }
    if (options.sync && ::fsync(dir.get()) != 0 && !directory_sync_unsupported(errno))
        throw errno_error("replaced but cannot sync the directory of", path, errno);
    return true;
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
    write_whole(path, content, options, true);
}

bool write_atomic_new(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
    return write_whole(path, content, options, false);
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
    if (!fd) throw errno_error("cannot open", path, errno);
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

void create_private_directories(const fs::path& given, bool tighten_existing) {
    // "a/b/" would make lstat resolve a link at b; look at "a/b" itself.
    const fs::path path = given.has_filename() ? given : given.parent_path();
    if (path.empty()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throw FileError("refusing to follow symbolic link " + path.string());
        if (!S_ISDIR(st.st_mode)) throw FileError("not a directory: " + path.string());
        if (!tighten_existing) return;
    } else {
        if (errno != ENOENT) throw errno_error("cannot inspect", path, errno);
        if (path.has_parent_path() && path.parent_path() != path) create_private_directories(path.parent_path());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw errno_error("cannot create", path, errno);
    }
    // mkdir's mode passes through the umask, which a stricter one than 0077
    // would leave the owner locked out by. Opened without following a link,
    // so that the mode lands on the directory that was checked.
    Fd dir(retry_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ELOOP) throw FileError("refusing to follow symbolic link " + path.string());
        if (errno == ENOTDIR) throw FileError("not a directory: " + path.string());
        throw errno_error("cannot open", path, errno);
    }
    if (::fchmod(dir.get(), 0700) != 0) throw errno_error("cannot set the mode of", path, errno);
}

void sync_directory(const fs::path& given) {
    const fs::path path = given.empty() ? fs::path(".") : given;
    Fd dir(retry_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw errno_error("cannot open directory", path, errno);
    if (::fsync(dir.get()) != 0 && !directory_sync_unsupported(errno)) throw errno_error("cannot sync", path, errno);
}

CopiedFile copy_file_hashing(const fs::path& source, const fs::path& destination, std::optional<unsigned> mode,
                             TreeSync* batch) {
    Fd in(open_regular_nofollow(source));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) throw errno_error("cannot stat", source, errno);
    // Without a mode the copy is created private and given the source's mode
    // once it is whole, so that the umask cannot change it.
    Fd out(retry_open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      static_cast<mode_t>(mode.value_or(0600))));
    if (!out) throw errno_error("cannot create", destination, errno);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buffer(new char[SHA256_CHUNK_BYTES]);
    Sha256 digest;
    CopiedFile copied;
    copied.path = destination.filename().string();
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.get(), SHA256_CHUNK_BYTES);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw errno_error("cannot read", source, errno);
        }
        if (got == 0) break;
        digest.update(buffer.get(), static_cast<std::size_t>(got));
        write_all(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(got)), destination);
        copied.size += got;
    }
    if (!mode && ::fchmod(out.get(), info.st_mode & 07777) != 0) throw errno_error("cannot set the mode of", destination, errno);
    if (batch)
        batch->add_file(out.get(), destination);
    else if (::fsync(out.get()) != 0)
        throw errno_error("cannot sync", destination, errno);
    copied.sha256 = digest.hex();
    return copied;
}

namespace {

void copy_tree_into(const fs::path& from, const fs::path& to, const std::string& prefix,
                    std::vector<CopiedFile>& copied, TreeSync& batch) {
    // In name order, so that what is copied first and any failure reported do
    // not depend on directory order.
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        const fs::path target = to / name;
        if (entry.is_symlink()) throw UnsafeSymlinkError("bundle contains a symbolic link: " + entry.path().string());
        if (entry.is_directory()) {
            fs::create_directory(target);
            copy_tree_into(entry.path(), target, prefix + name + "/", copied, batch);
        } else if (entry.is_regular_file()) {
            CopiedFile file = copy_file_hashing(entry.path(), target, std::nullopt, &batch);
            file.path = prefix + name;
            copied.push_back(std::move(file));
        } else {
            throw FileError("bundle holds something other than files: " + entry.path().string());
        }
    }
    batch.add_directory(to);
}

}  // namespace

std::vector<CopiedFile> copy_tree_synced(const fs::path& from, const fs::path& to) {
    std::vector<CopiedFile> copied;
    fs::create_directory(to);
    TreeSync batch;
    copy_tree_into(from, to, "", copied, batch);
    batch.sync();
    return copied;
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
        if (::mkdir(path_.c_str(), 0700) != 0) throw errno_error("cannot create", path_, errno);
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
            throw errno_error("cannot lock", path_, saved);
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
    if (!rename_into_place(target)) return false;
    published_ = true;
    sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return true;
}

bool PartialDirectory::rename_into_place(const fs::path& target) {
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
        if (error != 0) throw errno_error("cannot move into place at", target, error);
    }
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
