#include "compute/local/supervisor_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.hpp"
#include "files.hpp"
#include "fs_guards.hpp"
#include "time.hpp"

namespace quvela::compute::local {

namespace fs = std::filesystem;

std::string supervisor_json_text(const Json& value) { return write_json(value, JsonFormat::canonical_ascii()); }

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw FileError(what + " " + path.string() + ": " + std::strerror(errno));
}
}  // namespace

void write_status_file(const fs::path& stage_dir, const Json& status) {
    fs::path target = stage_dir / STATUS_FILE;
    fs::path temporary = stage_dir / ("." + std::string(STATUS_FILE) + "." + std::to_string(::getpid()) + ".tmp");
    std::string text = supervisor_json_text(status);
    files::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) fail("cannot write", temporary);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            errno = error;
            fail("cannot write", temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("cannot sync", temporary);
    }
    fd = files::Fd();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("cannot replace", target);
    }
}

Json status_json(const StatusRecord& r) {
    JsonObject out;
    out.emplace_back("schema_version", Json(std::string(SUPERVISOR_SCHEMA_VERSION)));
    out.emplace_back("provider_job_id", Json(r.provider_job_id));
    out.emplace_back("state", Json(r.state));
    out.emplace_back("provider_state", Json(r.provider_state));
    out.emplace_back("exit_code", r.exit_code ? Json(*r.exit_code) : Json());
    out.emplace_back("supervisor_pid", Json(r.supervisor_pid));
    out.emplace_back("child_pid", r.child_pid ? Json(*r.child_pid) : Json());
    out.emplace_back("updated_at", Json(utc_now().isoformat()));
    if (r.message) out.emplace_back("message", Json(*r.message));
    auto ticks = [](const std::optional<std::uint64_t>& value) {
        return value ? Json(static_cast<std::int64_t>(*value)) : Json();
    };
    out.emplace_back("supervisor_start_ticks", ticks(process_start_ticks(r.supervisor_pid)));
    out.emplace_back("child_start_ticks", ticks(r.child_pid ? process_start_ticks(*r.child_pid) : std::nullopt));
    if (std::string boot = current_boot_id(); !boot.empty()) out.emplace_back("boot_id", Json(std::move(boot)));
    return Json(std::move(out));
}

}  // namespace quvela::compute::local
