// The job entry script `run.sh` that every SSH-family backend runs on the
// host: module loads, the bundle command's exported environment, and one
// exec of the job's command, wrapped by the environment mode (conda run or
// an apptainer container). The scheduler backends embed its body in their
// job files, so its lines are fixed here once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compute/protocol/contract.hpp"

namespace quvela::compute::ssh {

// The words joined by single spaces, each quoted for a POSIX shell as a
// remote command argument is (shell_quote).
std::string shell_command_line(const std::vector<std::string>& words);

// The job's words: the bundle command's executable and arguments, inside
// "conda run --no-capture-output -n ENV" or "apptainer exec [--nv] IMAGE"
// as the environment mode asks.
std::vector<std::string> ssh_job_words(const JobBundle& bundle);

// The text of run.sh. ValueError "module name contains unsupported
// characters: '...'" for a module name outside the loadable shape, and for
// an environment name a shell cannot export.
std::string render_ssh_run_script(const JobBundle& bundle);

}  // namespace quvela::compute::ssh
