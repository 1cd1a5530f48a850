// The files through which the control plane and a detached local supervisor
// talk: their fixed names in the stage directory and how each is written.
// Nothing else passes between the two processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "portable/json.hpp"

namespace quvela::compute::local {

inline constexpr std::string_view CONTROL_FILE = ".quvela-local-control.json";
inline constexpr std::string_view LAUNCH_LOCK_FILE = ".quvela-local-launch.lock";
inline constexpr std::string_view STATUS_FILE = ".quvela-local-status.json";
inline constexpr std::string_view EVENTS_FILE = ".quvela-local-events.jsonl";
inline constexpr std::string_view CANCEL_FILE = ".quvela-local-cancel.request";

inline constexpr std::string_view SUPERVISOR_SCHEMA_VERSION = "1.0";
inline constexpr std::string_view PROVIDER_JOB_PREFIX = "local-";
// A job message is cut to this many characters after redaction.
inline constexpr std::size_t MAX_EVENT_MESSAGE_CHARACTERS = 10000;

// Compact, sorted keys, every non-ASCII character escaped, no final line feed.
std::string supervisor_json_text(const Json& value);

// Replaces the status file whole (files::write_atomic). The file gets the
// process's default permissions.
void write_status_file(const std::filesystem::path& stage_dir, const Json& status);

struct StatusRecord {
    std::string provider_job_id;
    std::string state;           // a JobState value
    std::string provider_state;  // upper case
    std::optional<std::int64_t> exit_code;
    std::int64_t supervisor_pid = 0;
    std::optional<std::int64_t> child_pid;
    std::optional<std::string> message;  // only on a supervisor failure
};
// The status record as the supervisor publishes it, stamped now. Beside the
// pids it records what tells the supervisor and its child from later
// processes that reuse their ids, and that no setting of the wall clock
// moves: their starts in clock ticks since boot (`supervisor_start_ticks`,
// `child_start_ticks`, null when unknown) and the `boot_id`. Statuses of
// older supervisors lack them; readers judge those by other means.
Json status_json(const StatusRecord& record);

}  // namespace quvela::compute::local
