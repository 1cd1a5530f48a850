// The real-mode workflow scripts on the real engines, each in a bundle laid
// out as the bundle builder lays it out and started as a backend starts it
// (Debian's python3 running workflow/entrypoint.py in the bundle root): the
// GROMACS production killed in the middle and resumed from its checkpoint,
// and the refusals of inputs that the scripts cannot use. The successful
// runs of each workflow go through the control plane in the end-to-end
// tests.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "domain/records.hpp"
#include "portable/json.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/runs.hpp"
#include "workflows/bundle_builder.hpp"
#include "workflows/config_builders.hpp"
#include "workflows/entry_templates.hpp"
#include "workflows/provenance.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quvela::testing::TempDir;

const fs::path SOURCE = QUVELA_SOURCE_DIR;
const fs::path FIXTURES = SOURCE / "tests" / "fixtures";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using quvela::testing::write_file;

// Writes manifest.json over the bundle's run specification, inputs and
// runtime files, in the builder's canonical form.
constexpr const char* SEAL_BUNDLE = R"PY(
import hashlib, json, os, sys
root, runtime, inputs = sys.argv[1], sys.argv[2].split(","), json.loads(sys.argv[3])
def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
def record(path):
    data = open(os.path.join(root, path), "rb").read()
    return {"path": path, "sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
for item in inputs:
    data = open(os.path.join(root, item["bundle_path"]), "rb").read()
    item["sha256"], item["size_bytes"] = hashlib.sha256(data).hexdigest(), len(data)
run_spec_bytes = open(os.path.join(root, "run-spec.json"), "rb").read()
run_spec = json.loads(run_spec_bytes)
manifest = {
    "bundle_id": run_spec["id"], "checkpoint_policy": run_spec["checkpoint_policy"],
    "command": {"arguments": ["workflow/entrypoint.py"], "environment": {}, "executable": "python3"},
    "environment": run_spec["environment"], "expected_outputs": ["result-manifest.json"], "inputs": inputs,
    "quvela_version": "0.1.0", "resources": run_spec["resources"], "run_spec_id": run_spec["id"],
    "run_spec_sha256": hashlib.sha256(run_spec_bytes).hexdigest(),
    "runtime": [record(p) for p in runtime], "schema_version": "1.0",
    "workflow": {"id": run_spec["workflow_id"], "mode": run_spec["mode"], "version": run_spec["workflow_version"]},
}
open(os.path.join(root, "manifest.json"), "wb").write(canonical(manifest))
)PY";

// A compiled real-mode bundle of one run.
class ScienceBundle {
public:
    ScienceBundle(const fs::path& root, std::string workflow, std::string parameters,
                  std::vector<std::pair<std::string, fs::path>> inputs = {},
                  std::optional<std::int64_t> checkpoint_minutes = std::nullopt,
                  std::optional<std::int64_t> seed = 4242)
        : root_(root), workflow_(std::move(workflow)) {
        testing::Inputs refs;
        for (const auto& [name, file] : inputs) refs.push_back({name, "file://" + file.string()});
        run_ = testing::make_run(workflow_, parameters, refs);
        run_.random_seed = seed;
        if (checkpoint_minutes) {
            run_.checkpoint_policy.mode = domain::CheckpointMode::periodic;
            run_.checkpoint_policy.interval_minutes = checkpoint_minutes;
        }
        for (const char* d : {"inputs", "workflow", "outputs", "environment"}) fs::create_directories(root_ / d);
        write_file(root_ / "run-spec.json", write_json(run_json(), JsonFormat::canonical_utf8()));
        std::map<std::string, std::string> staged;
        JsonArray records;
        for (const auto& [name, file] : inputs) {
            const std::string bundle_path = "inputs/" + name + "/" + file.filename().string();
            fs::create_directories(root_ / "inputs" / name);
            fs::copy_file(file, root_ / bundle_path);
            staged[name] = bundle_path;
            records.push_back(Json::object({{"bundle_path", bundle_path},
                                            {"logical_name", name},
                                            {"source_uri", "file://" + file.string()}}));
        }
        write_file(root_ / "workflow/config.json",
                   write_json(compile_workflow_config(run_, staged), JsonFormat::canonical_utf8()));
        const std::string script = default_registry().get(workflow_).entrypoint.value_or("");
        write_file(root_ / "workflow/entrypoint.py", render_entry_script(workflow_, "real", script));
        std::vector<std::string> runtime{"workflow/config.json", "workflow/entrypoint.py"};
        const fs::path resources = quvela::testing::resource_dir();
        for (const std::string& resource : workflow_runtime_files(workflow_)) {
            const std::string path =
                resource == PROVENANCE_RESOURCE ? std::string(PROVENANCE_BUNDLE_PATH) : resource;
            fs::create_directories((root_ / path).parent_path());
            fs::copy_file(resources / resource, root_ / path);
            runtime.push_back(path);
        }
        std::string list;
        for (const auto& p : runtime) list += (list.empty() ? "" : ",") + p;
        quvela::testing::python_output(SEAL_BUNDLE, "",
                                       {root_.string(), list, write_json(Json(records), JsonFormat::compact_utf8())});
    }

    const fs::path& root() const { return root_; }
    Json run_json() const { return domain::to_json(run_); }

private:
    fs::path root_;
    std::string workflow_;
    domain::RunSpec run_;
};

struct Started {
    pid_t pid = -1;
    fs::path out, err;
};

// Starts the bundle command in the bundle root with a plain environment (no
// PYTHONPATH: a bundle must carry everything it imports). Unless told
// otherwise the engines get one OpenMP thread each, which keeps CI's two
// cores shared fairly between tests.
Started start_bundle(const fs::path& root, const std::vector<std::string>& extra_env = {},
                     bool one_openmp_thread = true) {
    Started started;
    const fs::path logs = root.parent_path() / (root.filename().string() + ".logs");
    fs::create_directories(logs);
    started.out = logs / "stdout";
    started.err = logs / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> argv_text{"/usr/bin/python3", "workflow/entrypoint.py"};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1",
                                      "MPLCONFIGDIR=" + (logs / "matplotlib").string()};
    if (one_openmp_thread) env_text.emplace_back("OMP_NUM_THREADS=1");
    if (const char* home = std::getenv("HOME")) env_text.push_back(std::string("HOME=") + home);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(rc));
    return started;
}

struct Finished {
    int exit_code = -1;
    std::string err;
};

Finished wait_bundle(const Started& started) {
    int status = 0;
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(started.err)};
}

Finished run_bundle(const fs::path& root, const std::vector<std::string>& extra_env = {},
                    bool one_openmp_thread = true) {
    return wait_bundle(start_bundle(root, extra_env, one_openmp_thread));
}

// The step GROMACS recorded in a checkpoint file, read by the gmx that the
// workflow's runner chooses on this machine.
std::optional<std::int64_t> checkpoint_step(const fs::path& checkpoint) {
    const auto result = quvela::testing::run_python(R"PY(
import os, re, subprocess, sys
sys.path.insert(0, sys.argv[2])
from scripts.engines import gromacs_runner
gmx, _ = gromacs_runner._gmx()
out = subprocess.run([gmx, "dump", "-cp", sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
found = re.search(rb"^\s*step\s*=\s*(\d+)\s*$", out, re.M)
print(found.group(1).decode() if found else "")
)PY",
                                                    "", {checkpoint.string(), quvela::testing::resource_dir()});
    std::string text = result.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return std::stoll(text);
}

// The production mdrun among the processes: its working directory is the
// run's simulation folder.
std::optional<pid_t> production_mdrun(const fs::path& simulation) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
        if (ec || cwd != fs::canonical(simulation)) continue;
        const std::string command = slurp(entry.path() / "cmdline");
        if (command.find(std::string("mdrun\0", 6)) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

// What the orchestrator stages for a retry: a copy of the compiled bundle
// with the captured candidates and resume.json under recovery/, and the
// manifest carrying the resume record.
constexpr const char* RECOVERY_BUNDLE = R"PY(
import hashlib, json, os, shutil, sys
pristine, failed, target = sys.argv[1:4]
shutil.copytree(pristine, target)
os.makedirs(os.path.join(target, "recovery"))
def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
candidates = []
for label, name in (("production-current", "prod.cpt"), ("production-previous", "prod_prev.cpt")):
    source = os.path.join(failed, "outputs", "02_simulation", name)
    if not os.path.isfile(source):
        continue
    n = len(candidates) + 1
    shutil.copyfile(source, os.path.join(target, "recovery", "candidate-%d.cpt" % n))
    shutil.copyfile(os.path.join(failed, "outputs", "02_simulation", "prod.tpr"),
                    os.path.join(target, "recovery", "candidate-%d.tpr" % n))
    candidates.append({
        "priority": n, "label": label, "checkpoint_artifact_id": "00000000-0000-4000-8000-00000000000%d" % n,
        "checkpoint_path": "recovery/candidate-%d.cpt" % n,
        "checkpoint_sha256": digest(os.path.join(target, "recovery", "candidate-%d.cpt" % n)),
        "run_input_artifact_id": "00000000-0000-4000-8000-00000000001%d" % n,
        "run_input_path": "recovery/candidate-%d.tpr" % n,
        "run_input_sha256": digest(os.path.join(target, "recovery", "candidate-%d.tpr" % n)),
    })
resume = {"schema_version": "1.0", "engine": "gromacs", "source_attempt_id": "11111111-1111-4111-8111-111111111111",
          "lineage_artifact_id": "22222222-2222-4222-8222-222222222222", "lineage_sha256": "0" * 64,
          "candidates": candidates}
def write(path, value):
    open(path, "wb").write(json.dumps(value, sort_keys=True, separators=(",", ":")).encode("ascii") + b"\n")
write(os.path.join(target, "recovery", "resume.json"), resume)
manifest = json.load(open(os.path.join(target, "manifest.json")))
manifest["recovery"] = resume
write(os.path.join(target, "manifest.json"), manifest)
print(len(candidates))
)PY";

TEST(RealWorkflows, KilledGromacsProductionResumesFromItsCheckpoint) {
    TempDir dir;
    const fs::path peptide = FIXTURES / "protein" / "met-enkephalin.pdb";
    // 20000 production steps; checkpoints every few hundred milliseconds so
    // that a kill soon after the first one leaves most of the run undone.
    ScienceBundle pristine(dir.path() / "pristine", "protein.basic_md",
                           R"({"duration_ns": 0.04, "equilibration_ns": 0.0002, "engine": "gromacs"})",
                           {{"structure", peptide}}, 1);
    fs::copy(pristine.root(), dir.path() / "attempt1", fs::copy_options::recursive);
    const std::vector<std::string> env{"QUVELA_GROMACS_CHECKPOINT_MINUTES=0.005"};
    const Started first = start_bundle(dir.path() / "attempt1", env);
    const fs::path simulation = dir.path() / "attempt1" / "outputs" / "02_simulation";
    std::optional<std::int64_t> step;
    std::optional<pid_t> mdrun;
    const quvela::testing::Deadline deadline(std::chrono::minutes(8));
    while (!deadline.passed()) {
        int status = 0;
        if (waitpid(first.pid, &status, WNOHANG) == first.pid)
            FAIL() << "the run ended before a checkpoint could be interrupted: " << slurp(first.err);
        if (fs::exists(simulation / "prod_prev.cpt") && (step = checkpoint_step(simulation / "prod.cpt")) &&
            *step > 0 && (mdrun = production_mdrun(simulation))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(mdrun.has_value()) << "no production checkpoint appeared";
    ASSERT_EQ(kill(*mdrun, SIGKILL), 0);
    const Finished failed = wait_bundle(first);
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_THAT(failed.err, HasSubstr("mdrun was ended by signal 9"));
    EXPECT_FALSE(fs::exists(dir.path() / "attempt1" / "result-manifest.json"));
    const std::optional<std::int64_t> captured = checkpoint_step(simulation / "prod.cpt");
    ASSERT_TRUE(captured.has_value());
    ASSERT_LT(*captured, 20000);

    const fs::path retry = dir.path() / "attempt2";
    EXPECT_EQ(quvela::testing::python_output(
                  RECOVERY_BUNDLE, "", {pristine.root().string(), (dir.path() / "attempt1").string(), retry.string()}),
              "2\n");
    const Finished resumed = run_bundle(retry);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const Json manifest = parse_json(slurp(retry / "result-manifest.json"));
    EXPECT_NO_THROW(validate_result_provenance(manifest.at("provenance"), pristine.run_json()));
    const Json simulation_record = parse_json(slurp(retry / "outputs/pipeline_summary.json")).at("simulation");
    EXPECT_TRUE(simulation_record.at("resumed").as_bool());
    EXPECT_EQ(simulation_record.at("resume_candidate_label").as_string(), "production-current");
    EXPECT_EQ(simulation_record.at("resume_checkpoint_sha256").as_string(),
              sha256_file(retry / "recovery/candidate-1.cpt"));
    EXPECT_EQ(simulation_record.at("rejected_resume_candidates").as_array().size(), 0u);
    // The step count continues from the checkpoint instead of starting over.
    EXPECT_EQ(simulation_record.at("first_step").as_int64(), *captured);
    EXPECT_EQ(simulation_record.at("final_step").as_int64(), 20000);
    EXPECT_TRUE(fs::exists(retry / "outputs/02_simulation/prod.part0002.xtc"));
    // Its progress starts where the checkpoint left off and ends on the whole run.
    const std::string said = slurp(retry.parent_path() / (retry.filename().string() + ".logs") / "stdout");
    EXPECT_THAT(said, HasSubstr("Production: started at step " + std::to_string(*captured) + " of 20000 (40.0 ps)\n"));
    EXPECT_THAT(said, HasSubstr("Production: step 20000 of 20000 (100.0%), 40.0 of 40.0 ps, "));
}

// CPUs this process may run on, as the scripts count them.
int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// Holds this thread (and the programs it starts) to at most `most` of the
// CPUs it may run on, until the scope ends.
class CpuLimit {
public:
    explicit CpuLimit(int most) {
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < most; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &fewer);
            ++kept;
        }
        limited_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~CpuLimit() {
        if (limited_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    CpuLimit(const CpuLimit&) = delete;
    CpuLimit& operator=(const CpuLimit&) = delete;

private:
    cpu_set_t saved_{};
    bool limited_ = false;
};

TEST(RealWorkflows, EachEngineHonoursTheThreadSettingsAUserOrSchedulerGives) {
    // mdrun refuses an -ntomp that differs from an inherited OMP_NUM_THREADS;
    // each run must take the setting it is given and say what it used: for
    // GROMACS the count mdrun reports in its log.
    //
    // GROMACS mdruns of minimisation, NVT and NPT equilibration and
    // production alike.
    //
    // The runs are held to three CPUs, as under taskset: a run without a
    // setting takes every CPU it may use, and on a many-core machine, with
    // the rest of the suite running beside it, eight spinning OpenMP threads
    // made this test the whole suite's length (1,137 s at -j 12 on 8 cores,
    // 205 s at -j 3 on 2) and starved the browser suites.
    const CpuLimit limit(3);
    const int cpus = affinity_cpus();
    struct Case {
        std::string name;
        std::vector<std::string> env;
        bool inherit_one = false;
        int threads = 0;  // 0: the run is refused
        std::string setting;
    };
    const std::vector<Case> cases{
        {"unset", {}, false, std::min(cpus, 16), "available CPUs"},
        {"one", {"OMP_NUM_THREADS=1"}, false, 1, "OMP_NUM_THREADS"},
        {"four", {"OMP_NUM_THREADS=4"}, false, 4, "OMP_NUM_THREADS"},
        {"slurm", {"SLURM_CPUS_PER_TASK=2"}, false, std::min(cpus, 2), "SLURM_CPUS_PER_TASK"},
        {"grid engine beyond the CPUs here", {"NSLOTS=512"}, false, std::min(cpus, 512), "NSLOTS"},
        // What the local backend hands a job: its run's CPU cores, above a
        // scheduler's count and held to the CPUs here (three of them).
        {"the run's cores", {"QUVELA_CPUS=4", "SLURM_CPUS_PER_TASK=2"}, false, std::min(cpus, 4), "QUVELA_CPUS"},
        {"not a number", {"OMP_NUM_THREADS=all"}, false, 0, ""},
    };
    TempDir dir;
    for (const char* engine : {"gromacs", "openmm"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine) + ", " + c.name);
            const fs::path root = dir.path() / (std::string(engine) + "-" + std::to_string(&c - cases.data()));
            ScienceBundle bundle(root, "protein.basic_md",
                                 std::string(R"({"duration_ns": 0.0002, "equilibration_ns": 0.0002, "engine": ")") +
                                     engine + R"(", "skip_analysis": true, "skip_report": true})",
                                 {{"structure", FIXTURES / "protein" / "met-enkephalin.pdb"}});
            const Finished ran = run_bundle(root, c.env, c.inherit_one);
            if (c.threads == 0) {
                EXPECT_EQ(ran.exit_code, 5) << ran.err;
                EXPECT_THAT(ran.err, HasSubstr("OMP_NUM_THREADS is set to 'all', which is not a positive number of threads"));
                EXPECT_FALSE(fs::exists(root / "result-manifest.json"));
                continue;
            }
            ASSERT_EQ(ran.exit_code, 0) << ran.err;
            const Json simulation = parse_json(slurp(root / "outputs/pipeline_summary.json")).at("simulation");
            EXPECT_EQ(simulation.at("name").as_string(), engine);
            EXPECT_EQ(simulation.at("threads").as_int64(), c.threads) << write_json(simulation);
            EXPECT_EQ(simulation.at("thread_setting").as_string(), c.setting);
            EXPECT_EQ(simulation.at("final_step").as_int64(), 100);
            if (std::string(engine) != "gromacs") continue;
            // Every mdrun takes the count, minimisation and equilibration too.
            for (const char* log : {"01_preparation/em.log", "01_preparation/nvt.log", "01_preparation/npt.log",
                                    "02_simulation/prod.log"})
                EXPECT_THAT(slurp(root / "outputs" / log),
                            HasSubstr(" -ntomp " + std::to_string(c.threads) + " -pin off "))
                    << log;
        }
    }
}

TEST(RealWorkflows, OpenMmRunRefusesARecoveryBundle) {
    // Checkpoint recovery is a GROMACS feature; an OpenMM run handed one
    // fails before it computes anything.
    TempDir dir;
    ScienceBundle bundle(dir.path() / "b", "protein.basic_md", R"({"engine": "openmm"})",
                         {{"structure", FIXTURES / "protein" / "met-enkephalin.pdb"}});
    write_file(bundle.root() / "recovery/resume.json", R"({"schema_version":"1.0","engine":"gromacs","candidates":[]})");
    const Finished ran = run_bundle(bundle.root());
    EXPECT_EQ(ran.exit_code, 5);
    EXPECT_THAT(ran.err, HasSubstr("only GROMACS runs resume from checkpoints"));
    EXPECT_FALSE(fs::exists(bundle.root() / "result-manifest.json"));
}

TEST(RealWorkflows, TrajectoryAnalysisRefusesAnEmptyFrameWindow) {
    TempDir dir;
    const fs::path fixtures = FIXTURES / "trajectory";
    ScienceBundle bundle(dir.path() / "b", "analysis.trajectory", R"({"start_frame": 500})",
                         {{"topology", fixtures / "met-enkephalin.pdb"}, {"trajectory", fixtures / "met-enkephalin.xtc"}},
                         std::nullopt, std::nullopt);
    const Finished ran = run_bundle(bundle.root());
    EXPECT_EQ(ran.exit_code, 5);
    EXPECT_THAT(ran.err, HasSubstr("selects no frames of the 25-frame trajectory"));
    EXPECT_FALSE(fs::exists(bundle.root() / "outputs/trajectory_analysis.json"));
}

TEST(RealWorkflows, XtbRefusesFramesWithDifferentAtoms) {
    TempDir dir;
    write_file(dir.path() / "bad.xyz", "1\na\nO 0 0 0\n1\nb\nN 0 0 0\n");
    ScienceBundle bundle(dir.path() / "b", "chemistry.qmmm", "{}", {{"frames", dir.path() / "bad.xyz"}},
                         std::nullopt, std::nullopt);
    const Finished ran = run_bundle(bundle.root());
    EXPECT_EQ(ran.exit_code, 5);
    EXPECT_THAT(ran.err, HasSubstr("frame 2 does not list the same atoms in the same order as frame 1"));
}

}  // namespace
}  // namespace quvela::workflows
