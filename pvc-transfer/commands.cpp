/*
 * Moves job bundles onto a mounted volume and results off it, keeping each finished stage
 * immutable. A receive unpacks into a scratch directory beside the target, checks the manifest,
 * adds an integrity marker and renames the tree into place, so a stage's name appears only with
 * its whole content. When size and digest are given, the archive gathers in a partial file under a
 * state directory, and receive_status reports that file's size as the offset reached. send packs
 * selected files in temporary space and streams them; cleanup removes the stage, its leftovers and
 * its upload state.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "portable/base64.hpp"
#include "transfer/archive.hpp"
#include "transfer/transfer_io.hpp"
#include "transfer/volume_state.hpp"

namespace quvela::pvc {

namespace fs = std::filesystem;
using namespace quvela::transfer;

namespace {

// Markers are a few hundred bytes; anything far larger is no marker.
constexpr std::size_t MARKER_LIMIT = 1048576;

// A file that yields no text and one that is not JSON give the same empty result; the callers turn
// it into a refusal.
std::optional<Json> read_json(const fs::path& path) {
    const auto text = read_small_file(path, MARKER_LIMIT);
    if (!text) return std::nullopt;
    try {
        return worker::parse_json_text(*text);
    } catch (const worker::WorkerError&) {
        return std::nullopt;
    }
}

bool manifest_holds(const fs::path& stage, const std::string& manifest_sha256) {
    const auto digest = regular_file_sha256(stage / "manifest.json");
    return digest && *digest == manifest_sha256;
}

// A directory removed with everything in it when the command ends, however.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const fs::path& template_path) {
        std::string name = template_path.string();
        if (!::mkdtemp(name.data())) fail_os("mkdtemp", errno);
        path_ = name;
    }
    ~ScratchDirectory() {
        // A destructor may run during unwinding, so a failed removal is dropped instead of thrown;
        // what a receive leaves behind this way is taken by the next remove_receive_leftovers.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool is_receive_leftover(std::string_view name, std::string_view stage_id) {
    // For the stage id "abc", head is 19 + 3 + 1 = 23, so the name must have 29 characters with
    // '-' at index 22. The exact length keeps stage "abc" from claiming the directories of stage
    // "abc-d".
    const std::size_t head = RECEIVE_PREFIX.size() + stage_id.size() + 1;
    if (name.size() != head + 6 || name.substr(0, RECEIVE_PREFIX.size()) != RECEIVE_PREFIX ||
        name.substr(RECEIVE_PREFIX.size(), stage_id.size()) != stage_id || name[head - 1] != '-')
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// The working directories of earlier receives of this stage that never
// ended (their helper Pod was deleted under them): only one receive of a
// stage runs at a time, so none of them is in use.
void remove_receive_leftovers(const fs::path& target) {
    const fs::path parent = target.parent_path();
    const std::string stage_id = target.filename().string();
    std::vector<std::string> leftovers = directory_names(parent).value_or(std::vector<std::string>{});
    std::erase_if(leftovers, [&](const std::string& name) { return !is_receive_leftover(name, stage_id); });
    for (const auto& name : leftovers) {
        const auto st = lstat_path(parent / name);
        // lstat does not follow links, so a link or plain file with a fitting name is left alone.
        if (!st || !S_ISDIR(st->st_mode)) continue;
        std::error_code error;
        fs::remove_all(parent / name, error);
        if (error) fail_os("remove", error.value());
    }
}

// Tells whether the stage is complete or how large its partial upload is. The leftover removal is
// kept out of it because receive calls it while its own scratch directory exists, which that
// removal would delete.
ReceiveStatus status_of(const fs::path& root, const std::string& subpath, const fs::path& target,
                        const std::string& manifest, std::int64_t archive_size, const std::string& archive_sha256) {
    const std::string digest = lower_ascii(archive_sha256);
    if (exists_nofollow(target)) {
        const auto marker = read_json(target / STAGE_MARKER_NAME);
        if (!marker) refuse("existing PVC stage is missing its integrity marker");
        if (!marker_matches(*marker, stage_marker(archive_size, digest, manifest)))
            refuse("immutable PVC stage already exists with different content");
        if (!manifest_holds(target, manifest)) refuse("existing PVC stage manifest failed verification");
        // The stage has just been verified, so whatever an interrupted receive left of this upload
        // is dropped, and the full size is returned as the offset.
        const UploadStatePaths paths = upload_state_paths(root, subpath, archive_size, digest);
        remove_file_if_present(paths.partial);
        remove_file_if_present(paths.marker);
        return {true, archive_size};
    }
    const UploadStatePaths paths = upload_state_paths(root, subpath, archive_size, digest);
    // mkdir also gives EEXIST for a symbolic link, hence the link check that follows.
    if (::mkdir(paths.state_root.c_str(), 0700) != 0 && errno != EEXIST) fail_os("mkdir", errno);
    if (is_link_at(paths.state_root)) refuse("PVC upload state escapes the mounted workspace");
    if (is_link_at(paths.partial) || is_link_at(paths.marker)) refuse("PVC upload state cannot be symbolic");
    // The marker ties the partial to its size, digest, manifest and subpath. One that does not
    // match is refused, so the bytes of one upload are not continued by another.
    const std::string expected = upload_marker(archive_size, digest, manifest, subpath);
    if (exists_nofollow(paths.marker)) {
        const auto marker = read_json(paths.marker);
        if (!marker) refuse("PVC upload state marker is invalid");
        if (!marker_matches(*marker, expected)) refuse("PVC upload state identity does not match");
    } else {
        write_upload_marker(paths, expected);
    }
    const auto partial = lstat_path(paths.partial);
    // No partial yet means offset 0. A full one gives archive_size with complete still false,
    // because the stage has yet to be unpacked.
    const std::int64_t offset = partial ? partial->st_size : 0;
    if (offset > archive_size) refuse("PVC upload partial exceeds its declared size");
    return {false, offset};
}

// Every regular file below the stage, as its relative path, not entering
// linked directories and leaving out the helper's own names (which no
// extraction would take back).
std::vector<std::string> every_stage_file(const fs::path& stage) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(stage); it != fs::recursive_directory_iterator(); ++it) {
        check_interruption();
        if (it->path().filename().string().rfind(RESERVED_PREFIX, 0) == 0) {
            // Without this, the files below a reserved directory would still be listed.
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so links to files need a test of their own.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        names.push_back(it->path().lexically_relative(stage).generic_string());
        if (names.size() > MAX_FILES) break;  // refused as too large by the archive
    }
    return names;
}

std::vector<std::string> selected_names(const fs::path& stage, const std::string& selection) {
    std::string padded = selection;
    // The selection may come without base64 padding: 6 characters get two '=', 8 get none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    const auto decoded = base64_decode(padded, Base64Alphabet::url);
    if (!decoded) refuse("PVC artifact selection is invalid");
    Json parsed;
    try {
        parsed = worker::parse_json_text(*decoded);
    } catch (const worker::WorkerError&) {
        refuse("PVC artifact selection is invalid");
    }
    if (!parsed.is_object()) refuse("PVC artifact selection must be an object");
    const Json* include_all = parsed.find("include_all");
    // Only a boolean true selects everything, and logical_names is then not looked at.
    if (include_all && include_all->is_bool() && include_all->as_bool())
        return every_stage_file(stage);
    const Json* listed = parsed.find("logical_names");
    if (!listed || !listed->is_array()) refuse("PVC artifact selection names are missing");
    std::vector<std::string> names;
    for (const auto& item : listed->as_array()) {
        if (!item.is_string()) check_safe_relative("");
        names.push_back(item.as_string());
        check_safe_relative(names.back());
    }
    return names;
}

fs::path temporary_space() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp");
}

}  // namespace

ReceiveStatus receive_status(const fs::path& root, const std::string& subpath, const std::string& manifest_sha256,
                             std::int64_t archive_size, const std::string& archive_sha256) {
    const fs::path target = contained(root, subpath);
    // This would take the scratch directory of a running receive of the same stage, so the two
    // must not overlap.
    remove_receive_leftovers(target);
    return status_of(root, subpath, target, lower_ascii(manifest_sha256), archive_size, archive_sha256);
}

bool receive(const fs::path& root, const std::string& subpath, const std::string& manifest_sha256,
             std::optional<std::int64_t> archive_size, const std::optional<std::string>& archive_sha256,
             LineReader& input) {
    const fs::path target = contained(root, subpath);
    const std::string manifest = lower_ascii(manifest_sha256);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) fail_os("mkdir", error.value());
    // Must come before the scratch directory is made, whose own name fits the leftover pattern.
    remove_receive_leftovers(target);
    // On the volume beside the stage: the finished tree takes its place in
    // one rename within one filesystem.
    const ScratchDirectory scratch(target.parent_path() /
                                   (std::string(RECEIVE_PREFIX) + target.filename().string() + "-XXXXXX"));

    std::optional<UploadStatePaths> state;
    fs::path archive;
    ArchiveDigest received;
    // The partial is used only when both values are given; with either one missing, the archive
    // goes to scratch and is gone when the command ends.
    if (archive_size && archive_sha256) {
        // A stage already in place ends the command before any input is read.
        if (status_of(root, subpath, target, manifest, *archive_size, *archive_sha256).complete) return true;
        state = upload_state_paths(root, subpath, *archive_size, *archive_sha256);
        archive = state->partial;
        received = read_stream_archive(input, archive, {archive_size, archive_sha256, false});
    } else {
        archive = scratch.path() / "bundle.tar.gz";
        received = read_stream_archive(input, archive, {std::nullopt, std::nullopt, true});
    }

    const fs::path extracted = scratch.path() / "extracted";
    extract_archive(archive, extracted);
    // Checked before the marker is written, so no tree with a wrong manifest is renamed into
    // place.
    if (!manifest_holds(extracted, manifest)) refuse("PVC bundle manifest checksum mismatch");
    const std::string marker = stage_marker(received.size, received.sha256, manifest);
    // Without size and digest this is the first look at the target, since the marker to compare
    // needs the digest of the received archive.
    if (exists_nofollow(target)) {
        const auto existing = read_json(target / STAGE_MARKER_NAME);
        if (!existing) refuse("existing PVC stage is missing its integrity marker");
        if (manifest_holds(target, manifest) && marker_matches(*existing, marker)) return true;
        refuse("immutable PVC stage already exists with different content");
    }
    write_new_file(extracted / STAGE_MARKER_NAME, marker);
    {
        // The stage is whole on the volume before its name appears.
        const Fd tree = open_file(extracted, O_RDONLY | O_DIRECTORY);
        if (::syncfs(tree.get()) != 0) fail_os("syncfs", errno);
    }
    // RENAME_NOREPLACE makes the test and the rename one step: a stage that appeared since the
    // check above is refused, not replaced.
    if (::renameat2(AT_FDCWD, extracted.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY) refuse("immutable PVC stage already exists with different content");
        fail_os("rename", errno);
    }
    sync_directory(target.parent_path());
    // The upload state goes last: a failure before the rename leaves the partial for another try.
    if (state) {
        remove_file_if_present(state->partial);
        remove_file_if_present(state->marker);
    }
    return false;
}

void send(const fs::path& root, const std::string& subpath, const std::string& selection, LineWriter& output) {
    const fs::path stage = contained(root, subpath);
    const auto st = lstat_path(stage);
    if (!st || !S_ISDIR(st->st_mode)) refuse("PVC stage does not exist");
    const std::vector<std::string> names = selected_names(stage, selection);
    const ScratchDirectory scratch(temporary_space() / "quvela-pvc-send-XXXXXX");
    const fs::path archive = scratch.path() / "outputs.tar.gz";
    // The whole archive is built before the first line goes out, so a failure while packing sends
    // no part of it.
    create_archive(stage, names, archive);
    write_stream_archive(archive, output, 0);
}

void cleanup(const fs::path& root, const std::string& subpath) {
    const fs::path target = contained(root, subpath);
    remove_receive_leftovers(target);
    // A missing stage is no error: its upload state may still have to go, and the command can be
    // repeated.
    if (const auto st = lstat_path(target)) {
        if (!S_ISDIR(st->st_mode)) refuse("PVC cleanup target is not a regular directory");
        std::error_code error;
        fs::remove_all(target, error);
        if (error) fail_os("remove", error.value());
    }
    const fs::path state_root = resolve_existing(root) / UPLOAD_STATE_DIRECTORY;
    const auto state = lstat_path(state_root);
    if (!state || !S_ISDIR(state->st_mode)) return;
    // State paths are derived with the archive's size and digest, which cleanup is not given, so
    // the owner is looked up inside each marker.
    std::vector<std::string> markers = directory_names(state_root).value_or(std::vector<std::string>{});
    std::erase_if(markers, [](std::string_view name) {
        return name.size() <= 5 || name.front() == '.' || name.substr(name.size() - 5) != ".json";
    });
    std::sort(markers.begin(), markers.end());
    for (const auto& name : markers) {
        const fs::path marker_path = state_root / name;
        if (is_link_at(marker_path)) refuse("PVC upload state cannot be symbolic");
        const auto marker = read_json(marker_path);
        if (!marker || !marker->is_object()) refuse("PVC upload state marker is invalid");
        const Json* owner = marker->find("subpath");
        if (!owner || !owner->is_string() || owner->as_string() != subpath) continue;
        // "abc.json" goes with "abc.partial". The marker is removed last: should the first removal
        // fail, the next cleanup still finds the partial through it.
        remove_file_if_present(state_root / (name.substr(0, name.size() - 5) + ".partial"));
        remove_file_if_present(marker_path);
    }
}

}  // namespace quvela::pvc
