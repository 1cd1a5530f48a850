// The detached local supervisor (`quvela-control-plane --local-supervisor
// STAGE_DIR`): runs a job's command as its child in a process group of its
// own, journals the child's output and state changes, publishes its status,
// honours a cancel request, and exits with the child's code (125 when it
// fails itself, 2 for a usage error).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace quvela::compute::local {

inline constexpr int SUPERVISOR_FAILURE_STATUS = 125;
inline constexpr int SUPERVISOR_USAGE_STATUS = 2;
// A longer output line becomes several events, so that a program printing
// progress with "\r" and never "\n" cannot grow one line without bound.
inline constexpr std::size_t MAX_OUTPUT_LINE_BYTES = 8192;
// Lines read but not yet journaled; when full, the child's pipe pushes back.
inline constexpr std::size_t OUTPUT_QUEUE_CAPACITY = 1024;

// Runs the stage directory's command to its end; returns its exit code (the
// negated signal number when a signal ended it). Throws on a failure of its
// own.
int supervise(const std::filesystem::path& stage_dir);

// `args` are the arguments after `--local-supervisor`.
int supervisor_main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace quvela::compute::local
