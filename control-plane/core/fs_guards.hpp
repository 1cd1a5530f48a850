// Guards for files the control plane reads or writes on behalf of a job:
// confinement of paths to a configured root, refusal of symbolic links in
// bundles, a liveness check that never signals
// the process it asks about, and what tells one process from a later one that
// reuses its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace quvela {

// A path resolves outside its root, or equals the root where a strict child
// is required.
QUVELA_ERROR_KIND(PathOutsideRootError, ValueError);
// A bundle root is, or contains, a symbolic link.
QUVELA_ERROR_KIND(UnsafeSymlinkError, ValueError);
// A verified copy produced a different SHA-256 from the one expected.
QUVELA_ERROR_KIND(ChecksumMismatchError, ValueError);

// A leading "~" or "~user" component replaced by that home directory, as
// Python's Path.expanduser does; other paths are returned unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The absolute path with symbolic links followed as far as it exists and the
// rest normalised lexically (Python's Path.resolve()).
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The resolved candidate when it is the root or lies below it; otherwise
// PathOutsideRootError naming the candidate as given.
std::filesystem::path resolved_within(const std::filesystem::path& root,
                                      const std::filesystem::path& candidate);
// As resolved_within, but the candidate must lie strictly below the root.
std::filesystem::path resolved_descendant(const std::filesystem::path& root,
                                          const std::filesystem::path& candidate);

// Fails with UnsafeSymlinkError when the root is a link or anything below it
// is (linked directories are not entered). Entries are visited in name order
// so the reported link does not depend on directory order.
void reject_symlinks(const std::filesystem::path& root);

// True when the id names a live process (one that exists but belongs to
// another user counts as alive). Ids of 1 or less are never alive.
bool process_exists(std::int64_t pid);

// The start of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat). Unlike a wall-clock time it never moves when the clock
// is set, so with the boot id it names one process for good. Nothing when
// the id names no process, or only one that has ended and awaits its reaping.
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);
// This boot's id (/proc/sys/kernel/random/boot_id); empty when unknown.
std::string current_boot_id();

}  // namespace quvela
