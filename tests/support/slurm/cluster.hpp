// A real single-node Slurm cluster for the scheduler tests: munged,
// slurmctld and slurmd (Debian's) started as direct children in a temporary
// state directory with their own key, ports and cluster name, and a private
// sshd whose remote commands see its SLURM_CONF. Every process it started is
// stopped by id; nothing of the machine's own Slurm or munge is touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/ssh/sshd.hpp"

namespace quvela::testing {

struct SlurmClusterOptions {
    // How long slurmctld keeps a finished job before it purges it (and with
    // no accounting, forgets it): Slurm's default.
    int min_job_age_seconds = 300;
};

class SlurmCluster {
public:
    explicit SlurmCluster(SlurmClusterOptions options = {});
    ~SlurmCluster();
    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    const std::filesystem::path& directory() const { return dir_; }
    std::filesystem::path conf_path() const { return dir_ / "slurm.conf"; }
    const std::string& node() const { return node_; }
    const std::string& cluster_name() const { return cluster_; }
    const std::string& partition() const { return partition_; }
    // The login host: remote commands run as quvtest with SLURM_CONF set.
    PrivateSshd& sshd() { return *sshd_; }

    // An sacct for profiles' sacct_command: this cluster has no accounting
    // daemon (the real sacct refuses), so it answers as sacct --parsable2
    // JobIDRaw,State,ExitCode would, from slurmctld's job completion log.
    std::filesystem::path accounting_program() const;

    // A Slurm client command run here as root against this cluster.
    process::Completed client(const std::string& program, std::vector<std::string> arguments) const;
    // The jobs slurmctld knows, one "ID|STATE" line each (all states).
    std::vector<std::string> jobs() const;

    // The controller stopped (as on a cluster whose slurmctld is down) and
    // started again from its saved state; jobs keep running on the node
    // meanwhile.
    void stop_controller();
    void start_controller();
    // The node daemon held (SIGSTOP) and let go again: a job that the
    // controller was told to kill stays COMPLETING meanwhile.
    void hold_node_daemon();
    void release_node_daemon();

private:
    void start();
    void stop();
    process::Child spawn_daemon(const std::string& name, std::vector<std::string> argv);

    std::filesystem::path dir_;
    std::string node_;
    std::string cluster_;
    std::string partition_ = "quvq";
    process::Child munged_;
    process::Child slurmctld_;
    process::Child slurmd_;
    std::unique_ptr<PrivateSshd> sshd_;
    int ctld_port_ = 0;
    SlurmClusterOptions options_;
};

// One cluster for the whole test binary, started at first use and stopped
// when the tests end.
SlurmCluster& shared_slurm_cluster();

}  // namespace quvela::testing
