// A real single-host Grid Engine for the scheduler tests: Debian's
// sge_qmaster and sge_execd started as direct children in a temporary
// SGE_ROOT with their own cell, ports, spool and tracking group ids, one
// queue (quv.q) with the parallel environment "smp", and a private sshd
// whose remote commands see this cell and find its client commands. Every
// process it started is stopped by id; the machine's own Grid Engine cell
// is never touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/ssh/sshd.hpp"

namespace quvela::testing {

class GridEngineCluster {
public:
    GridEngineCluster();
    ~GridEngineCluster();
    GridEngineCluster(const GridEngineCluster&) = delete;
    GridEngineCluster& operator=(const GridEngineCluster&) = delete;

    const std::filesystem::path& directory() const { return dir_; }
    const std::string& host() const { return host_; }
    const std::string& queue() const { return queue_; }
    // The login host: remote commands run as quvtest inside this cell.
    PrivateSshd& sshd() { return *sshd_; }
    // Where the client commands are (qsub, qstat, qacct, qdel, qrls ...).
    static std::filesystem::path client_directory() { return "/usr/lib/gridengine"; }

    // A client command run here as root (a manager of the cell).
    process::Completed client(const std::string& program, std::vector<std::string> arguments) const;

    // The execution daemon held (SIGSTOP) and let go again: a job deleted
    // meanwhile stays listed in its deleting state (dr).
    void hold_execution_daemon();
    void release_execution_daemon();

private:
    void start();
    void stop();
    process::Environment cell_environment() const;
    process::Completed run_as_admin(const std::string& program, std::vector<std::string> arguments) const;
    process::Child spawn_daemon(const std::string& name);

    std::filesystem::path dir_;
    std::string host_;
    std::string queue_ = "quv.q";
    int qmaster_port_ = 0;
    int execd_port_ = 0;
    process::Child qmaster_;
    process::Child execd_;
    std::unique_ptr<PrivateSshd> sshd_;
};

// One cell for the whole test binary, started at first use and stopped when
// the tests end.
GridEngineCluster& shared_grid_engine();

}  // namespace quvela::testing
