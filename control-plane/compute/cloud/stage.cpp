/*
 * Names the objects of a stage, checks and lists the local bundle to be staged, and writes the
 * index that describes it. check_bundle resolves the root, verifies the manifest's digest and then
 * walks the tree; the range functions read or hash pieces of a file, and hash_bundle covers a
 * whole bundle. Lists and index share the order of bundle_path_less, so equal bundles give equal
 * results whatever order the file system returns. Links are refused in the walk and again when a
 * file is opened. For results coming back, checked_artifact_target picks a path that stays inside
 * the destination.
 */
#include "compute/cloud/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "portable/md5.hpp"

namespace quvela::compute::cloud {

namespace fs = std::filesystem;

void CloudObjectWorkspace::restore_stage(const CloudStage&, const ManagedProfileConfig&) {}

std::string stage_prefix(const ManagedProfileConfig& profile, const Uuid& stage_id) {
    return object_prefix_of(profile) + "/stages/" + stage_id.str();
}

std::string stage_uri(const ManagedProfileConfig& profile, const Uuid& stage_id) {
    const std::string prefix = stage_prefix(profile, stage_id);
    if (const auto* aws = std::get_if<AwsBatchProfileConfig>(&profile)) return "s3://" + aws->s3_bucket + "/" + prefix;
    if (const auto* gcp = std::get_if<GcpBatchProfileConfig>(&profile)) return "gs://" + gcp->gcs_bucket + "/" + prefix;
    // Taken without a test, as the last kind left. A profile of some further kind would throw
    // std::bad_variant_access here instead of getting a wrong URI.
    const auto& azure = std::get<AzureBatchProfileConfig>(profile);
    return azure.blob_account_url + "/" + azure.blob_container + "/" + prefix;
}

std::string bundle_object_name(std::string_view prefix, std::string_view path) {
    return std::string(prefix) + "/bundle/" + std::string(path);
}

// Lies beside bundle/ and not in it, so a bundle file that is itself called stage.json does not
// collide with the index.
std::string stage_index_object_name(std::string_view prefix) { return std::string(prefix) + "/stage.json"; }

std::string output_object_name(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + "/outputs/" + std::string(name);
}

// Orders paths component by component, not as whole strings. "a/b" comes before "a.txt", because
// "a" is less than "a.txt", although '.' is a smaller byte than '/'.
bool bundle_path_less(std::string_view a, std::string_view b) {
    // UTF-8 bytes compare as their code points do.
    for (;;) {
        const auto a_end = a.find('/');
        const auto b_end = b.find('/');
        const std::string_view a_part = a.substr(0, a_end);
        const std::string_view b_part = b.substr(0, b_end);
        if (a_part != b_part) return a_part < b_part;
        // All components so far are equal and at least one path has ended: the shorter one is
        // less. Two equal paths give false, as std::sort requires.
        if (a_end == std::string_view::npos || b_end == std::string_view::npos)
            return a_end == std::string_view::npos && b_end != std::string_view::npos;
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

std::string stage_index_bytes(const Uuid& bundle_id, const Uuid& stage_id, std::string_view manifest_sha256,
                              std::vector<StagedFile> files) {
    // The list is taken by value so that it can be sorted here; with lower-cased digests and
    // canonical JSON, the bytes do not depend on the caller's order or letter case.
    std::sort(files.begin(), files.end(),
              [](const StagedFile& a, const StagedFile& b) { return bundle_path_less(a.path, b.path); });
    JsonArray entries;
    entries.reserve(files.size());
    for (const StagedFile& file : files) {
        // JSON integers are written from a signed 64-bit value, so a larger size would turn
        // negative in the cast below.
        if (file.size > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("cloud bundle file is too large");
        entries.push_back(Json::object({{"path", Json(file.path)},
                                        {"sha256", Json(text::ascii_lower(file.sha256))},
                                        {"size", Json(static_cast<std::int64_t>(file.size))}}));
    }
    const Json index = Json::object({
        {"bundle_id", Json(bundle_id.str())},
        {"files", Json(std::move(entries))},
        {"manifest_sha256", Json(text::ascii_lower(manifest_sha256))},
        {"schema_version", Json(std::string(STAGE_INDEX_SCHEMA_VERSION))},
        {"stage_id", Json(stage_id.str())},
    });
    return write_json(index, JsonFormat::canonical_ascii());
}

namespace {

// Goes down depth first and appends in the order the directory yields, leaving the sorting to
// walk_bundle. The relative path is built with '/' at each level, and an entry of the root has no
// prefix.
void walk(const fs::path& dir, const std::string& relative, std::vector<BundleFile>& out) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) throw FileError("cloud bundle directory could not be read");
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (!text::is_valid_utf8(name)) throw ValueError("cloud bundle contains a file name that is not UTF-8");
        // Looks at the entry itself, without following it; otherwise a link would pass for the
        // file or directory it points to.
        const fs::file_status status = entry.symlink_status(error);
        if (error) throw FileError("cloud bundle file could not be read: " + path);
        if (fs::is_symlink(status)) throw ValueError("cloud bundle contains a symbolic link: " + path);
        if (fs::is_directory(status)) {
            walk(entry.path(), path, out);
        } else if (fs::is_regular_file(status)) {
            const auto size = entry.file_size(error);
            if (error) throw FileError("cloud bundle file could not be read: " + path);
            out.push_back({path, entry.path(), static_cast<std::uint64_t>(size)});
            // The list is shared by all levels of the recursion, so the limit holds for the whole
            // tree and stops a huge one early. Exactly STAGE_INDEX_MAX_FILES files still pass.
            if (out.size() > STAGE_INDEX_MAX_FILES) throw ValueError("cloud bundle holds too many files");
        } else {
            throw ValueError("cloud bundle contains an unsupported file type: " + path);
        }
    }
}

}  // namespace

std::vector<BundleFile> walk_bundle(const fs::path& root) {
    // lstat does not follow a link, so a root that is itself a link to a directory is refused too.
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ValueError("cloud bundle root must be a directory");
    std::vector<BundleFile> files;
    walk(root, "", files);
    std::sort(files.begin(), files.end(),
              [](const BundleFile& a, const BundleFile& b) { return bundle_path_less(a.path, b.path); });
    // Paths are relative to the root, so a manifest.json in a subdirectory does not count.
    if (std::none_of(files.begin(), files.end(), [](const BundleFile& f) { return f.path == "manifest.json"; }))
        throw ValueError("cloud bundle does not contain manifest.json");
    return files;
}

std::vector<StagedFile> hash_bundle(const fs::path& root) {
    std::vector<StagedFile> out;
    for (const BundleFile& file : walk_bundle(root)) {
        // The file may have been replaced since the walk: O_NOFOLLOW makes the open fail if its
        // last component is now a link, and the fstat below checks the very file that gets hashed.
        const int fd = ::open(file.absolute.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw FileError("cloud bundle file could not be opened: " + file.path);
        struct stat st {};
        DescriptorDigest digest;
        try {
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                throw ValueError("cloud bundle file changed while it was staged: " + file.path);
            digest = sha256_descriptor(fd, file.absolute);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        // The size comes from the hashing and not from the walk, so size and digest describe the
        // same read.
        out.push_back({file.path, static_cast<std::uint64_t>(digest.size), digest.sha256});
    }
    return out;
}

std::vector<std::string> _bootstrap_arguments(const StagedJob& staged, const CloudStage& stage,
                                              const std::string& executable,
                                              const std::optional<std::string>& expected_bucket_owner) {
    std::vector<std::string> argv = {executable, "--stage-uri", stage.uri, "--manifest-sha256",
                                     text::ascii_lower(stage.manifest_sha256)};
    if (expected_bucket_owner) {
        argv.emplace_back("--expected-bucket-owner");
        argv.push_back(*expected_bucket_owner);
    }
    // Separates the bootstrap's own options from the job's command, so that a job argument such as
    // --stage-uri is not mistaken for one of them.
    argv.emplace_back("--");
    argv.push_back(staged.command.executable);
    argv.insert(argv.end(), staged.command.arguments.begin(), staged.command.arguments.end());
    return argv;
}

CheckedBundle check_bundle(const JobBundle& bundle, std::string_view mismatch) {
    std::error_code ec;
    CheckedBundle out;
    // Root and manifest are both resolved before they are compared, so a manifest path that leaves
    // the root through a link or ".." shows up as a relative path starting with "..".
    out.root = fs::canonical(bundle.root, ec);
    if (ec) throw ValueError("bundle root does not exist");
    const fs::path manifest = fs::canonical(bundle.manifest_path, ec);
    if (ec) throw ValueError("bundle manifest does not exist");
    const auto relative = manifest.lexically_relative(out.root);
    if (relative.empty() || *relative.begin() == "..") throw ValueError("bundle manifest escapes the bundle root");
    // Checked before the walk, so a wrong manifest is reported first, in the caller's own words.
    if (sha256_file(manifest) != text::ascii_lower(bundle.manifest_sha256)) throw ValueError(std::string(mismatch));
    try {
        out.files = walk_bundle(out.root);
    } catch (const ValueError& error) {
        // Recognises the error by the start of its message in walk; the two texts must be changed
        // together, or callers get the other wording.
        if (std::string_view(error.what()).starts_with("cloud bundle contains a symbolic link"))
            throw ValueError("bundle staging rejects symbolic links");
        throw;
    }
    return out;
}

// Returns exactly `length` bytes or throws; `length` must not be negative, and 0 gives empty text.
std::string read_bundle_range(const fs::path& path, std::int64_t offset, std::int64_t length) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw FileError("cannot open a bundle file for staging");
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so the loop goes on from `done`. A return of 0
        // before the end means that the file is shorter than expected.
        const ssize_t got = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw FileError("a bundle file ended early during staging");
        done += static_cast<std::size_t>(got);
    }
    return out;
}

RangeDigests digest_bundle_range(const fs::path& path, std::int64_t offset, std::int64_t length, bool with_md5) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw FileError("cannot open a bundle file for staging");
    Sha256 sha256;
    std::optional<Md5> md5;
    if (with_md5) md5.emplace();
    // At most one chunk is held in memory, however long the range is.
    std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, SHA256_CHUNK_BYTES)), '\0');
    for (std::int64_t done = 0; done < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), length - done));
        const ssize_t got = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw FileError("a bundle file ended early during staging");
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        sha256.update(piece);
        if (md5) md5->update(piece);
        done += got;
    }
    // The SHA-256 is hexadecimal text but the MD5 is raw bytes, and empty when it was not asked
    // for.
    return {sha256.hex(), md5 ? md5->raw() : std::string()};
}

std::int64_t bundle_file_size(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw FileError("cannot read a bundle file's size for staging");
    return static_cast<std::int64_t>(info.st_size);
}

bool is_lower_hex64(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool normalized_relative_name(std::string_view name) {
    if (name.empty() || name == "." || name.front() == '/' || name.back() == '/' ||
        name.find('\0') != std::string_view::npos)
        return false;
    // Each turn takes one component. "a//b" yields "a" and then an empty component, which is
    // refused, while "a/b" passes both and ends with start at 4, beyond the size of 3.
    for (std::size_t start = 0; start <= name.size();) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

void check_object_name(std::string_view name) {
    if (!normalized_relative_name(name)) throw ValueError("object name must be a normalized relative path");
}

// `root` must already be canonical, because the resolved parent is compared with it as text.
// Missing parent directories are created, but the target itself is not.
fs::path checked_artifact_target(const fs::path& root, std::string_view name) {
    fs::path target_path = root / fs::path(name);
    // A linked directory on the way would carry the new directories
    // and the file out of the destination: refused before any is made.
    fs::path walked = root;
    // Components that do not exist yet are not links, so the check passes over them.
    for (const auto& component : fs::path(name)) {
        walked /= component;
        if (fs::is_symlink(fs::symlink_status(walked)))
            throw ValueError("artifact destination escapes the selected directory");
    }
    files::create_private_directories(target_path.parent_path());
    std::error_code ec;
    // Resolved once more after the directories exist, which catches a link that the first pass did
    // not see. A file directly in the root gives "." here and is accepted.
    const fs::path parent = fs::canonical(target_path.parent_path(), ec);
    auto inside = parent.lexically_relative(root);
    if (fs::is_symlink(fs::symlink_status(target_path)) || ec || inside.empty() || *inside.begin() == "..")
        throw ValueError("artifact destination escapes the selected directory");
    return target_path;
}

}  // namespace quvela::compute::cloud
