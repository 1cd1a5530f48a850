// The shared backend contract for the scheduler backend in each dialect, over
// its peer: Slurm and Grid Engine on their real single-node clusters, PBS,
// LSF and HTCondor on our fakes of their commands, all behind a private sshd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "compute/scheduler/dialects.hpp"
#include "compute/ssh/workspace.hpp"
#include "support/compute/backend_contract_suite.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/lsf_condor/fakes.hpp"
#include "support/pbs/pbs_fake.hpp"
#include "support/sge/cluster.hpp"
#include "support/slurm/cluster.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// Written by the finishing job and expected back by the suite. The job's manifest names
// outputs/result.txt by hand, so a changed path must be changed there too.
const std::vector<std::pair<std::string, std::string>> OUTPUTS = {{"outputs/result.txt", "finished on the cluster"}};

// The scheduler backend in one scheduler's dialect, and its peer. `extra`
// adds the scheduler's own settings to the login ones; `wrong` is a setting
// its profile refuses.
class SchedulerHarness : public testing::BackendHarness {
public:
    SchedulerHarness(ComputeBackendType type, qt::PrivateSshd& sshd, Json extra, std::string wrong)
        : type_(type), sshd_(sshd), wrong_(std::move(wrong)) {
        // A virtual call in a constructor runs this class's own version. It reads type_ and sshd_,
        // which the initializer list has set by now.
        restart();
        Json config = Json::object({
            {"host", Json("127.0.0.1")},
            {"user", Json("quvtest")},
            {"port", Json(static_cast<std::int64_t>(sshd.port()))},
            {"remote_root", Json(sshd.remote_root().string())},
            {"known_hosts_file", Json(sshd.known_hosts().string())},
            {"connect_timeout_seconds", Json(std::int64_t{120})},
            {"poll_interval_seconds", Json(0.2)},
            {"cancel_timeout_seconds", Json(60.0)},
        });
        // Slurm adds its sacct command here and PBS the paths of its three fake commands; the
        // other three schedulers add nothing.
        for (const auto& [key, value] : extra.as_object()) config = config.with(key, value);
        profile_.name = "contract " + std::string(domain::to_text(type));
        profile_.backend_type = type;
        profile_.config = config;
        // Built once and handed out as copies, so the calls of a test share one profile; its id
        // goes into stage ids and idempotency keys.
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return type_; }
    ComputeBackend& backend() override { return *backend_; }
    // Stands for a control plane that starts afresh: the new backend remembers no jobs, while the
    // profile and the server with its stages stay. References taken from backend() before the call
    // dangle after it.
    void restart() override {
        auto runner = std::make_shared<ssh::OpenSshRunner>(sshd_.ssh_program().string());
        auto workspace = std::make_shared<ssh::OpenSshWorkspace>(runner, sshd_.sftp_program().string());
        backend_ = std::make_unique<SchedulerBackend>(make_dialect(type_), runner, workspace);
    }
    domain::ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<domain::ComputeProfile, std::string>> misconfigured_profile() override {
        domain::ComputeProfile p = profile_;
        // The space breaks the shape the records demand of such a setting, so validation must name
        // that field, for Slurm config.partition.
        p.config = p.config.with(wrong_, Json("two words"));
        return std::pair{p, "config." + wrong_};
    }
    JobBundle finishing_bundle() override {
        std::string script = "import json, os\n";
        for (const auto& [name, content] : OUTPUTS) {
            // The folder is made first because open() does not create it. A name without a folder
            // would fail here, as makedirs refuses an empty path.
            script += "os.makedirs(os.path.dirname('" + name + "'), exist_ok=True)\n";
            // The JSON form of the text serves as a Python string literal, quotes included.
            script += "open('" + name + "', 'w').write(" + write_json(Json(content)) + ")\n";
        }
        // The manifest goes last, so its presence means the outputs are complete; SchedulerBackend
        // relies on that order for a job its scheduler no longer lists.
        script += "json.dump({'artifacts': ['outputs/result.txt']}, open('result-manifest.json', 'w'))\n";
        return laid_out(testing::script_bundle(dir_ / "bundles", script));
    }
    // Sixty seconds leave time to see the job running and cancel it. The flush sends its line out
    // before the sleep instead of holding it in Python's buffer.
    JobBundle long_running_bundle() override {
        return laid_out(
            testing::script_bundle(dir_ / "bundles", "import time\nprint('working', flush=True)\ntime.sleep(60)\n"));
    }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return OUTPUTS; }
    // The polling base reports the changes it sees.
    bool replays_events() const override { return false; }
    // The polling base reads a submission's remote root when a call needs it.
    bool restore_reads_metadata() const override { return false; }

private:
    // The folders a workflow bundle has (HTCondor transfers them by name).
    static JobBundle laid_out(JobBundle b) {
        for (const char* directory : {"scripts", "inputs", "environment", "outputs"})
            fs::create_directories(fs::path(b.root) / directory);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the bundle is returned.
        std::ofstream(fs::path(b.root) / "run-spec.json") << "{}";
        return b;
    }

    ComputeBackendType type_;
    qt::PrivateSshd& sshd_;
    std::string wrong_;
    qt::TempDir dir_;
    std::unique_ptr<SchedulerBackend> backend_;
    domain::ComputeProfile profile_;
};

// A harness that keeps a fake of the scheduler's commands installed while it lives.
template <class Fake>
class FakedHarness : public SchedulerHarness {
public:
    // The base is built first, so extra reads the fake while the parameter still owns it; after
    // that it moves into fake_. On destruction fake_ goes before the base and its backend.
    FakedHarness(ComputeBackendType type, qt::PrivateSshd& sshd, std::unique_ptr<Fake> fake,
                 const std::function<Json(const Fake&)>& extra, std::string wrong)
        : SchedulerHarness(type, sshd, extra(*fake), std::move(wrong)), fake_(std::move(fake)) {}

private:
    std::unique_ptr<Fake> fake_;
};

// Runs on the real cluster, so no fake is kept; the profile points at the cluster's own accounting
// program.
std::unique_ptr<testing::BackendHarness> slurm_harness(asio::io_context&) {
    qt::SlurmCluster& cluster = qt::shared_slurm_cluster();
    return std::make_unique<SchedulerHarness>(
        ComputeBackendType::slurm, cluster.sshd(),
        Json::object({{"sacct_command", Json(cluster.accounting_program().string())}}), "partition");
}

std::unique_ptr<testing::BackendHarness> pbs_harness(asio::io_context&) {
    qt::PrivateSshd& sshd = qt::shared_sshd();
    return std::make_unique<FakedHarness<qt::PbsFake>>(
        ComputeBackendType::pbs, sshd, std::make_unique<qt::PbsFake>(sshd),
        [](const qt::PbsFake& pbs) {
            return Json::object({{"qsub_command", Json(pbs.qsub().string())},
                                 {"qstat_command", Json(pbs.qstat().string())},
                                 {"qdel_command", Json(pbs.qdel().string())}});
        },
        "queue");
}

// No command settings are added, so the profile leaves the command names at their defaults.
std::unique_ptr<testing::BackendHarness> lsf_harness(asio::io_context&) {
    qt::PrivateSshd& sshd = qt::shared_sshd();
    return std::make_unique<FakedHarness<qt::SchedulerFake>>(
        ComputeBackendType::lsf, sshd, std::make_unique<qt::SchedulerFake>(qt::install_lsf_fake(sshd)),
        [](const qt::SchedulerFake&) { return Json::object(); }, "queue");
}

std::unique_ptr<testing::BackendHarness> sge_harness(asio::io_context&) {
    return std::make_unique<SchedulerHarness>(ComputeBackendType::sge, qt::shared_grid_engine().sshd(),
                                                             Json::object(), "queue");
}

// HTCondor's refused setting is accounting_group, where the others use queue or partition.
std::unique_ptr<testing::BackendHarness> htcondor_harness(asio::io_context&) {
    qt::PrivateSshd& sshd = qt::shared_sshd();
    return std::make_unique<FakedHarness<qt::SchedulerFake>>(
        ComputeBackendType::htcondor, sshd, std::make_unique<qt::SchedulerFake>(qt::install_condor_fake(sshd)),
        [](const qt::SchedulerFake&) { return Json::object(); }, "accounting_group");
}

using testing::BackendContract;
using testing::BackendContractParam;
// The harness functions are stored, not called, so registering the suite starts no cluster.
INSTANTIATE_TEST_SUITE_P(Schedulers, BackendContract,
                         ::testing::Values(BackendContractParam{"slurm", slurm_harness},
                                           BackendContractParam{"pbs", pbs_harness},
                                           BackendContractParam{"lsf", lsf_harness},
                                           BackendContractParam{"sge", sge_harness},
                                           BackendContractParam{"htcondor", htcondor_harness}),
                         BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute::scheduler
