/*
 * Builds the supervisor's status record as JSON and puts it in the stage directory. A StatusRecord
 * goes through status_json, whose result the caller hands to write_status_file, which turns it
 * into text with supervisor_json_text and replaces the status file.
 */
#include "compute/local/supervisor_files.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/time.hpp"

namespace quvela::compute::local {

namespace fs = std::filesystem;

std::string supervisor_json_text(const Json& value) { return write_json(value, JsonFormat::canonical_ascii()); }

void write_status_file(const fs::path& stage_dir, const Json& status) {
    // The umask is taken off 0666: under a umask of 022 the file ends up as 0644.
    files::write_atomic(stage_dir / STATUS_FILE, supervisor_json_text(status), {.mode = 0666, .umask = true});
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
    // An unknown start keeps its key with null, whereas a missing message or boot id leaves its
    // key out.
    auto ticks = [](const std::optional<std::uint64_t>& value) {
        return value ? Json(static_cast<std::int64_t>(*value)) : Json();
    };
    out.emplace_back("supervisor_start_ticks", ticks(process_start_ticks(r.supervisor_pid)));
    out.emplace_back("child_start_ticks", ticks(r.child_pid ? process_start_ticks(*r.child_pid) : std::nullopt));
    if (std::string boot = current_boot_id(); !boot.empty()) out.emplace_back("boot_id", Json(std::move(boot)));
    return Json(std::move(out));
}

}  // namespace quvela::compute::local
