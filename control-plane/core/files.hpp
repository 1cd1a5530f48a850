// Files that another process or a later start reads are replaced whole:
// written to an exclusively created temporary sibling, synced, renamed over
// the target, and the directory synced. Opens that must not follow symbolic
// links use O_NOFOLLOW and check what they opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace quvela::files {

struct AtomicWriteOptions {
    unsigned mode = 0600;
    bool sync = true;  // fsync the file and its directory
    // The mode as open(2) gives it, masked by the umask, instead of exactly.
    bool umask = false;
};

// Replace `path` with `content` in one rename. Refuses a target that is a
// symbolic link. Throws FileError; on failure the temporary is removed and the
// target is unchanged.
void write_atomic(const std::filesystem::path& path, std::string_view content,
                  const AtomicWriteOptions& options = {});

// As write_atomic, but the whole file appears at `path` only when nothing is
// there yet (a link included): false, with nothing changed, otherwise.
bool write_atomic_new(const std::filesystem::path& path, std::string_view content,
                      const AtomicWriteOptions& options = {});

// Read a whole regular file without following a symbolic link at its last
// component. Throws FileError (a missing file included).
std::string read_file_nofollow(const std::filesystem::path& path);
// As above, but nullopt for a missing file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// Read a whole file (links followed).
std::string read_file(const std::filesystem::path& path);

// Open for reading without following links; returns the descriptor. Throws
// FileError when the path is a link or not a regular file.
int open_regular_nofollow(const std::filesystem::path& path);

// Writes all of `content`, through short writes and interruptions. Throws
// FileError naming `path`.
void write_all(int fd, std::string_view content, const std::filesystem::path& path);
// As above for callers that word the failure themselves: 0, or the errno
// value of the write that failed.
int write_all_or_error(int fd, std::string_view content) noexcept;

// The syncs of a tree assembled before one rename publishes it, made
// together just before the rename: each file's writeback starts when it is
// written, and then every file and every directory is synced once. The file
// system then commits its journal about once for the tree instead of once per
// entry. Nothing of the tree may be published before sync() returned.
class TreeSync {
public:
    // `fd`, open on `path`, holds all the file's bytes.
    void add_file(int fd, const std::filesystem::path& path);
    // Directories in the order they are to be synced (entries before the
    // directory that holds them).
    void add_directory(const std::filesystem::path& path);
    // Every file, then every directory, synced; FileError naming the first
    // that fails (a file that cannot be opened again included).
    void sync();

private:
    std::vector<std::filesystem::path> files_;
    std::vector<std::filesystem::path> directories_;
};

// Creates `path`, which must not exist yet (a link there counts as existing),
// with `mode` as open(2) gives it (the umask applies), writes `content` and
// syncs the file, or leaves its sync to `batch`. False, with nothing written,
// when something is already at `path`; FileError for any other failure.
bool write_exclusive(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600,
                     TreeSync* batch = nullptr);

// Creates a directory and any missing parents, each one it creates with mode
// 0700 whatever the umask. An existing directory is kept as it is, or given
// 0700 too with `tighten_existing`. A symbolic link or anything but a
// directory where one is missing or at the last component is a FileError.
void create_private_directories(const std::filesystem::path& path, bool tighten_existing = false);

// Whether an fsync of a directory failed with `error` only because its file
// system cannot sync directories (the rename's durability is then the file
// system's to give): EINVAL, ENOTSUP/EOPNOTSUPP and EROFS.
bool directory_sync_unsupported(int error);

// fsync a directory. A directory that cannot be opened, or an fsync that
// fails for any reason but directory_sync_unsupported, is a FileError: a
// rename it was to make durable may not survive a crash.
void sync_directory(const std::filesystem::path& path);

// One file copied: its path below the copied root ("/"-separated), size and
// the SHA-256 of the bytes read while copying.
struct CopiedFile {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
};

// Copies a regular file (a link at `source` refused) into a new file at
// `destination`, hashing what it reads, and syncs the copy (or leaves its
// sync to `batch`). The copy gets `mode` as open(2) gives it (the umask
// applies) or, when nothing is given, exactly the source's mode.
CopiedFile copy_file_hashing(const std::filesystem::path& source, const std::filesystem::path& destination,
                             std::optional<unsigned> mode = std::nullopt, TreeSync* batch = nullptr);

// Copies the tree below `from` into `to` (created when missing): every file
// with its mode, and then every file and every directory synced (as one
// TreeSync), so that a rename that publishes `to` afterwards publishes a tree
// that is on disk. A symbolic link
// anywhere is an UnsafeSymlinkError, anything but files and directories a
// FileError. Returns the files in the order they were copied.
std::vector<CopiedFile> copy_tree_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// A hidden directory "." + name + "." + 32 random hexadecimal digits +
// ".partial" (mode 0700) in `parent`, where a tree is assembled before one
// rename publishes it whole. The object holds an exclusive lock on the
// directory for as long as it lives, so a partial directory whose lock can be
// taken was left by a process that died (locks end with their process), and
// remove_abandoned_partials may sweep it. Destroyed unpublished, it removes
// the directory with everything in it.
class PartialDirectory {
public:
    PartialDirectory(const std::filesystem::path& parent, std::string_view name);
    ~PartialDirectory();
    PartialDirectory(const PartialDirectory&) = delete;
    PartialDirectory& operator=(const PartialDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // One atomic rename that never replaces anything already at `target`,
    // then the target's directory synced: false (errno EEXIST or ENOTEMPTY)
    // when something is there, FileError for any other failure. A sync that
    // fails after the rename is a FileError too, with the directory left in
    // place at `target`.
    bool publish(const std::filesystem::path& target);

private:
    bool rename_into_place(const std::filesystem::path& target);

    std::filesystem::path path_;
    int lock_ = -1;
    bool published_ = false;
};

// Removes every partial directory of `name` in `parent` (of any name when
// `name` is empty) that no live PartialDirectory holds. Errors are ignored:
// a sweep that fails is tried again at the next one.
void remove_abandoned_partials(const std::filesystem::path& parent, std::string_view name = {});

// RAII descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace quvela::files
