// What capability discovery learns of any SSH host, workstation or login
// node alike: its operating system (uname), its accelerators (nvidia-smi -L),
// the engines on its PATH (which, by the engine table) and the scientific
// Python modules its python3 imports (the capability probe).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"
#include "portable/json.hpp"

namespace quvela::compute::ssh {

// uname -srm, stripped and cut to the snapshot's 255 code points; a failed
// command fails discovery.
boost::asio::awaitable<std::string> host_operating_system(const SshRunner& runner,
                                                          SshConnectionConfig connection);

// How an accelerator line is kept: as printed (without a line end), or
// stripped of surrounding white space.
enum class AcceleratorLines { as_printed, trimmed };
// The non-blank lines of nvidia-smi -L; none when it fails or is missing.
boost::asio::awaitable<std::vector<std::string>> host_accelerators(const SshRunner& runner,
                                                                   SshConnectionConfig connection,
                                                                   AcceleratorLines lines);

// The engine key to the first path `which` prints for its program, in the
// engine table's order, with key + "_version" beside a program whose version
// discovery reads (Vina, Open Babel) when it reports one, then the probe's
// modules when a python was found.
boost::asio::awaitable<Json> host_engines(const SshRunner& runner, SshConnectionConfig connection);

}  // namespace quvela::compute::ssh
