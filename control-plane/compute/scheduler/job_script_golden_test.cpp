// Every file a scheduler or SSH backend writes into a stage directory beside
// the bundle (job scripts, submit guards, the workstation's launcher and
// control document, run.sh), rendered for two small fixed bundles and
// compared byte for byte with the files under testdata/golden/. A change in
// any of these bytes changes what runs on a cluster: it must show here.
//
// Set QUVELA_WRITE_JOB_SCRIPT_GOLDENS=1 to rewrite the golden files after a
// change that is meant to alter them, and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute/scheduler/dialects.hpp"
#include "compute/scheduler/pbs.hpp"
#include "compute/scheduler/queue_scheduler.hpp"
#include "compute/scheduler/slurm.hpp"
#include "compute/ssh/run_script.hpp"
#include "compute/ssh/workstation.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

const fs::path GOLDEN = fs::path(QUVELA_SOURCE_DIR) / "control-plane/compute/scheduler/testdata/golden";

bool rewriting() {
    const char* write = std::getenv("QUVELA_WRITE_JOB_SCRIPT_GOLDENS");
    return write && std::string(write) == "1";
}

// The plain bundle asks for the defaults; the full one for every directive a
// profile or a request can add (GPUs, modules, a container, more than a day,
// environment values that need quoting) and holds the optional directories
// HTCondor names among its inputs.
JobBundle fixture_bundle(const fs::path& root, bool full) {
    JobBundle b;
    b.run_spec_id = Uuid::parse_or_throw("0123abcd-0000-4000-8000-000000000001");
    b.id = b.run_spec_id;
    b.attempt_id = Uuid::parse_or_throw("0123abcd-0000-4000-8000-0000000000a7");
    b.root = root.string();
    b.manifest_path = (root / "manifest.json").string();
    b.manifest_sha256 = std::string(64, 'a');
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py", "--label", "it's a test"};
    fs::create_directories(root / "workflow");
    if (!full) return b;
    fs::create_directories(root / "execution");
    fs::create_directories(root / "quvela");
    b.command.environment = Json::object({{"QUVELA_MODE", Json("demo mode")}, {"EMPTY", Json("")}});
    b.resources.cpus = 4;
    b.resources.memory_gib = 10.5;
    b.resources.gpus = 2;
    b.resources.walltime_minutes = 6000;
    b.environment.mode = domain::EnvironmentMode::container;
    b.environment.modules = {"gromacs/2023.1", "cuda/12.2"};
    b.environment.container_image = "registry.example/md";
    b.environment.container_digest = "sha256:d";
    return b;
}

template <class Config>
Config login(Config c) {
    c.host = "login.example";
    c.remote_root = "/scratch/quvela";
    return c;
}

SlurmProfileConfig slurm_config(bool full) {
    SlurmProfileConfig c = login(SlurmProfileConfig{});
    if (!full) return c;
    c.account = "chem01";
    c.partition = "gpu";
    c.qos = "high";
    c.reservation = "maint-1";
    c.constraint = "a100";
    c.gpu_resource = "gpu:a100";
    c.sbatch_command = "/opt/slurm/bin/sbatch";
    return c;
}

PbsProfileConfig pbs_config(bool full) {
    PbsProfileConfig c = login(PbsProfileConfig{});
    if (!full) return c;
    c.project = "chem01";
    c.queue = "workq";
    c.place = "scatter";
    c.qsub_command = "/opt/pbs/bin/qsub";
    return c;
}

QueueSchedulerProfileConfig queue_config(bool full) {
    QueueSchedulerProfileConfig c = login(QueueSchedulerProfileConfig{});
    if (!full) return c;
    c.queue = "gpu.q";
    c.project = "chem-42";
    c.accounting_group = "group_chem.alice";
    c.parallel_environment = "threads";
    c.gpu_resource = "nvidia_gpu";
    return c;
}

struct StageFile {
    std::string name;
    std::string bytes;
};

// A scheduler's configuration as its profile stores it.
Json scheduler_config(ComputeBackendType type, bool full) {
    if (type == ComputeBackendType::slurm) return domain::to_json(slurm_config(full));
    if (type == ComputeBackendType::pbs) return domain::to_json(pbs_config(full));
    return domain::to_json(queue_config(full));
}

// The files a backend adds to a stage, by the names it gives them: each
// scheduler's from its dialect, read from the configuration as its backend
// reads a profile's.
std::vector<StageFile> stage_files(const std::optional<ComputeBackendType>& scheduler, const JobBundle& b,
                                   bool full) {
    std::vector<StageFile> files;
    if (scheduler) {
        const std::unique_ptr<SchedulerDialect> dialect = make_dialect(*scheduler);
        const auto settings = dialect->read_settings(scheduler_config(*scheduler, full));
        for (auto& [name, bytes] : dialect->job_files(b, *settings)) files.push_back({name, std::move(bytes)});
        return files;
    }
    // The workstation's adapter files.
    const Uuid profile_id = Uuid::parse_or_throw("0123abcd-0000-4000-8000-0000000000bb");
    const std::string job_id = ssh::ssh_provider_job_id(ssh::ssh_stage_id(b, profile_id));
    return {{"run.sh", ssh::render_workstation_run_script(b)},
            {std::string(ssh::SSH_CONTROL_FILE), ssh::render_ssh_control_document(job_id)},
            {std::string(ssh::SSH_LAUNCH_SCRIPT),
             ssh::render_ssh_launch_script(job_id, full ? "/opt/python 3/bin/python3" : "python3")}};
}

std::set<std::string> golden_names(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(JobScriptGoldens, EveryStageFileMatchesItsGolden) {
    qt::TempDir dir;
    std::vector<std::pair<std::string, std::optional<ComputeBackendType>>> backends;
    for (const ComputeBackendType type : SCHEDULER_TYPES) backends.emplace_back(domain::to_text(type), type);
    backends.emplace_back("ssh", std::nullopt);
    for (const auto& [backend, scheduler] : backends) {
        for (const bool full : {false, true}) {
            const std::string variant = backend + (full ? "-full" : "-plain");
            const JobBundle b = fixture_bundle(dir.path() / variant, full);
            const std::vector<StageFile> files = stage_files(scheduler, b, full);
            std::set<std::string> names;
            for (const StageFile& file : files) {
                SCOPED_TRACE(variant + "/" + file.name);
                names.insert(file.name);
                const fs::path golden = GOLDEN / variant / file.name;
                if (rewriting()) {
                    fs::create_directories(golden.parent_path());
                    std::ofstream(golden, std::ios::binary | std::ios::trunc) << file.bytes;
                    continue;
                }
                ASSERT_TRUE(fs::is_regular_file(golden)) << "no golden file " << golden;
                EXPECT_EQ(file.bytes, files::read_file(golden));
            }
            // A file the backend no longer stages (or one it stages twice) shows too.
            EXPECT_EQ(names.size(), files.size()) << variant;
            if (!rewriting()) EXPECT_EQ(names, golden_names(GOLDEN / variant)) << variant;
        }
    }
    if (rewriting()) GTEST_SKIP() << "rewrote " << GOLDEN;
}

// What a profile form stores: each scheduler profile record as written, its
// fields in their order with every field present, for the default and the
// full configuration.
TEST(JobScriptGoldens, ProfileRecordsAreWrittenAsBefore) {
    std::vector<std::pair<std::string, Json>> records;
    for (const bool full : {false, true}) {
        const std::string variant = full ? "full" : "plain";
        SlurmProfileConfig slurm = slurm_config(full);
        PbsProfileConfig pbs = pbs_config(full);
        QueueSchedulerProfileConfig queue = queue_config(full);
        if (full) {
            slurm.poll_interval_seconds = pbs.poll_interval_seconds = queue.poll_interval_seconds = 0.5;
            slurm.cancel_timeout_seconds = pbs.cancel_timeout_seconds = queue.cancel_timeout_seconds = 90;
        }
        records.emplace_back("slurm-" + variant, domain::to_json(slurm));
        records.emplace_back("pbs-" + variant, domain::to_json(pbs));
        records.emplace_back("queue-" + variant, domain::to_json(queue));
    }
    for (const auto& [name, record] : records) {
        SCOPED_TRACE(name);
        const fs::path golden = GOLDEN / "records" / (name + ".json");
        const std::string bytes = write_json(record, JsonFormat::indent2()) + "\n";
        if (rewriting()) {
            fs::create_directories(golden.parent_path());
            std::ofstream(golden, std::ios::binary | std::ios::trunc) << bytes;
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(golden)) << "no golden file " << golden;
        EXPECT_EQ(bytes, files::read_file(golden));
    }
    if (rewriting()) GTEST_SKIP() << "rewrote " << GOLDEN;
}

}  // namespace
}  // namespace quvela::compute::scheduler
