#include "api/artifact_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/file_uri.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/guards.hpp"
#include "persistence/repository.hpp"
#include "core/text.hpp"
#include "api/route_helpers.hpp"

namespace quvela::api {

namespace fs = std::filesystem;
using namespace domain;

namespace {

constexpr std::size_t CHUNK_BYTES = SHA256_CHUNK_BYTES;

[[noreturn]] void unsafe() { throw HttpError(409, "Artifact path is unsafe."); }
[[noreturn]] void gone() { throw HttpError(410, "Artifact file is no longer available."); }

// Reads the descriptor from its start; the file offset is never used, so
// the same descriptor can be read again for sending.
DescriptorDigest measure(int fd) {
    try {
        return sha256_descriptor(fd, {}, CHUNK_BYTES);
    } catch (const FileError&) {
        throw FileError("cannot read the artifact");
    }
}

// Whether the descriptor still shows the file as it was before its digest
// was taken: an in-place write after the check changes its modification
// time, a cut or an addition its size.
bool unchanged_since(int fd, const struct stat& before) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_size == before.st_size && now.st_ino == before.st_ino &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

std::string download_name(const Artifact& artifact) {
    std::string_view name = artifact.logical_name;
    std::size_t slash = name.rfind('/');
    std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    return last.empty() ? "artifact-" + artifact.id.str() : last;
}

// The media type comes from the job's result manifest: one that could break
// the header block is sent as plain bytes instead.
std::string header_safe_media_type(const std::optional<std::string>& media_type) {
    if (!media_type || media_type->empty()) return "application/octet-stream";
    for (unsigned char c : *media_type)
        if (c < 0x20 || c == 0x7f) return "application/octet-stream";
    return *media_type;
}

// Where the open descriptor really is, as the kernel names it.
std::optional<fs::path> descriptor_path(int fd) {
    std::error_code ec;
    fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return where;
}

}  // namespace

asio::awaitable<HttpResponse> download_artifact(const AppState& state, Uuid job_id, Uuid artifact_id) {
    Job job = job_or_404(state, job_id);
    std::optional<Artifact> found;
    for (Artifact& artifact : state.repository->list_artifacts(job.id))
        if (artifact.id == artifact_id) found = std::move(artifact);
    if (!found) throw HttpError(404, "Artifact not found.");
    const Artifact artifact = std::move(*found);

    if (artifact.sync_state != ArtifactSyncState::verified || !artifact.local_uri || artifact.local_uri->empty())
        throw HttpError(409, "Artifact is not locally available and checksum verified.");
    if (!is_file_uri(*artifact.local_uri))
        throw HttpError(409, "Artifact does not have a local file location.");
    fs::path path;
    try {
        path = file_uri_to_path(*artifact.local_uri);
    } catch (const Error&) {
        throw HttpError(409, "Artifact does not have a safe local file location.");
    }

    const fs::path root = resolve_path(state.artifact_root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unsafe();
    try {
        resolved_within(root, path);
    } catch (const PathOutsideRootError&) {
        unsafe();
    }

    // O_NONBLOCK: opening a FIFO planted here must not stall the loop.
    auto fd = std::make_shared<files::Fd>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!*fd) {
        if (errno == ELOOP) unsafe();  // a link swapped in after the check above
        gone();
    }
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) gone();
    // A directory on the way may have been swapped for a link since the
    // check by path; the descriptor's own location settles it.
    std::optional<fs::path> opened = descriptor_path(fd->get());
    if (!opened) unsafe();
    try {
        resolved_within(root, *opened);
    } catch (const PathOutsideRootError&) {
        unsafe();
    }

    auto work = [fd] { return measure(fd->get()); };
    DescriptorDigest measured = co_await offload(std::move(work));
    if (measured.size != artifact.size_bytes ||
        !text::constant_time_equal(measured.sha256, text::ascii_lower(artifact.sha256)))
        throw HttpError(409, "Artifact no longer matches its verified checksum.");

    HttpResponse response;
    response.set_header("Content-Type", header_safe_media_type(artifact.media_type));
    response.set_header("Content-Disposition", "attachment; filename=\"" + download_name(artifact) + "\"");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy",
                        "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.set_header("Cross-Origin-Resource-Policy", "same-origin");
    // Sent by the kernel from the descriptor that was checked; the last byte
    // only while the file still looks as it did before its digest.
    FileBody body;
    body.fd = fd->get();
    body.size = measured.size;
    body.unchanged = [fd, checked = st] { return unchanged_since(fd->get(), checked); };
    body.owner = std::move(fd);
    response.file = std::move(body);
    co_return response;
}

}  // namespace quvela::api
