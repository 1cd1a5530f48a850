// Wall time of the tiny protein molecular-dynamics run on GROMACS as a job
// bundle runs it (the compiled configuration and generated entry script, the
// workflow script with preparation, analysis, report, provenance and result
// manifest), beside the same GROMACS steps run directly by `gmx` on the same
// prepared structure with the same parameter files, in the same run. The
// ratio is the overhead of everything around the engine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "domain/records.hpp"
#include "json.hpp"
#include "workflows/config_builders.hpp"
#include "workflows/entry_templates.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;

const fs::path kSource = QUVELA_SOURCE_DIR;

int run(const std::vector<std::string>& arguments, const fs::path& cwd, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_text = arguments;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1",
                                      "GMX_MAXBACKUP=-1", "MPLCONFIGDIR=" + (cwd / ".matplotlib").string()};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return 127;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

const std::vector<std::string> kRuntime{
    "quvela/security.py", "quvela/report_safety.py", "execution/utils.py", "scripts/__init__.py",
    "scripts/workflows/__init__.py", "scripts/workflows/basic_md.py", "scripts/core/__init__.py",
    "scripts/core/structure_prep.py", "scripts/engines/__init__.py", "scripts/engines/gromacs_runner.py",
    "scripts/engines/openmm_runner.py", "scripts/analysis/__init__.py", "scripts/analysis/structural.py",
    "scripts/utils/__init__.py", "scripts/utils/report_gen.py"};

constexpr const char* kSeal = R"PY(
import hashlib, json, os, sys
root = sys.argv[1]
def record(path):
    data = open(os.path.join(root, path), "rb").read()
    return {"path": path, "sha256": hashlib.sha256(data).hexdigest(), "size_bytes": len(data)}
raw = open(os.path.join(root, "run-spec.json"), "rb").read()
spec = json.loads(raw)
item = "inputs/structure/met-enkephalin.pdb"
data = open(os.path.join(root, item), "rb").read()
manifest = {"bundle_id": spec["id"], "checkpoint_policy": spec["checkpoint_policy"],
    "command": {"arguments": ["workflow/entrypoint.py"], "environment": {}, "executable": "python3"},
    "environment": spec["environment"], "expected_outputs": ["result-manifest.json"],
    "inputs": [{"bundle_path": item, "logical_name": "structure", "sha256": hashlib.sha256(data).hexdigest(),
                "size_bytes": len(data), "source_uri": spec["inputs"][0]["uri"]}],
    "quvela_version": "0.1.0", "resources": spec["resources"], "run_spec_id": spec["id"],
    "run_spec_sha256": hashlib.sha256(raw).hexdigest(), "runtime": [record(p) for p in sys.argv[2].split(",")],
    "schema_version": "1.0",
    "workflow": {"id": spec["workflow_id"], "mode": spec["mode"], "version": spec["workflow_version"]}}
open(os.path.join(root, "manifest.json"), "wb").write(
    json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
)PY";

// A compiled bundle of the tiny run: 100 equilibration and 400 production steps.
fs::path make_bundle(const fs::path& root) {
    const fs::path fixture = kSource / "tests/fixtures/protein/met-enkephalin.pdb";
    domain::RunSpec spec;
    spec.project_id = Uuid::parse_or_throw("2f1c8a0e-5d6b-4c1a-9e3f-7a8b9c0d1e2f");
    spec.workflow_id = "protein.basic_md";
    spec.workflow_version = "0.1.0";
    domain::InputRef input;
    input.logical_name = "structure";
    input.uri = "file://" + fixture.string();
    spec.inputs.push_back(input);
    spec.parameters = parse_json(R"({"engine": "gromacs", "duration_ns": 0.0008, "equilibration_ns": 0.0002})");
    spec.random_seed = 4242;
    for (const char* d : {"inputs/structure", "workflow", "outputs", "environment"}) fs::create_directories(root / d);
    fs::copy_file(fixture, root / "inputs/structure/met-enkephalin.pdb");
    write_file(root / "run-spec.json", write_json(domain::to_json(spec), JsonFormat::canonical_utf8()));
    const Json config = workflows::compile_workflow_config(
        spec, {{"structure", "inputs/structure/met-enkephalin.pdb"}});
    write_file(root / "workflow/config.json", write_json(config, JsonFormat::canonical_utf8()));
    write_file(root / "workflow/entrypoint.py",
               workflows::render_entry_script("protein.basic_md", "real", "scripts/workflows/basic_md.py"));
    std::string list = "workflow/config.json,workflow/entrypoint.py";
    for (std::size_t i = 0; i < kRuntime.size(); ++i) {
        if (i == 2) {
            fs::copy_file(kSource / "resources/quvela/workflows/provenance.py", root / "workflow/provenance.py");
            list += ",workflow/provenance.py";
        }
        fs::create_directories((root / kRuntime[i]).parent_path());
        fs::copy_file(kSource / "resources" / kRuntime[i], root / kRuntime[i]);
        list += "," + kRuntime[i];
    }
    run({"/usr/bin/python3", "-c", kSeal, root.string(), list}, root, root.parent_path() / "seal.log");
    return root;
}

// The GROMACS commands of the workflow, replayed on its prepared structure
// and its parameter files.
constexpr const char* kDirect = R"SH(
set -e
cp "$1"/01_preparation/prepared.pdb "$1"/01_preparation/*.mdp .
gmx pdb2gmx -f prepared.pdb -o processed.gro -p topol.top -i posre.itp -ff amber99sb-ildn -water tip3p -ignh
gmx editconf -f processed.gro -o boxed.gro -c -d 1.0 -bt dodecahedron
gmx solvate -cp boxed.gro -cs spc216.gro -o solvated.gro -p topol.top
gmx grompp -f ions.mdp -c solvated.gro -p topol.top -o ions.tpr -maxwarn 1
echo SOL | gmx genion -s ions.tpr -o ionized.gro -p topol.top -pname NA -nname CL -neutral -seed 4242
gmx grompp -f em.mdp -c ionized.gro -p topol.top -o em.tpr
gmx mdrun -deffnm em -ntmpi 1 -pin off
gmx grompp -f nvt.mdp -c em.gro -r em.gro -p topol.top -o nvt.tpr
gmx mdrun -deffnm nvt -ntmpi 1 -pin off
cp "$1"/02_simulation/prod.mdp .
gmx grompp -f prod.mdp -c nvt.gro -t nvt.cpt -p topol.top -o prod.tpr
gmx mdrun -deffnm prod -ntmpi 1 -pin off -cpt -1
)SH";

struct Workspace {
    fs::path root;
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "quvela-bench-md-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
    ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

int counter = 0;
double direct_seconds = 0;  // mean wall time of the direct gmx replay

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BundleRun(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = make_bundle(workspace().root / ("bundle-" + std::to_string(counter++)));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const int status = run({"/usr/bin/python3", "workflow/entrypoint.py"}, root, root.string() + ".log");
        if (status != 0) {
            state.SkipWithError(("the bundle run failed (status " + std::to_string(status) +
                                 "; GROMACS may refuse this CPU, see the log)").c_str());
            return;
        }
        total += seconds_since(start);
    }
    if (direct_seconds > 0) state.counters["x_direct_gmx"] = total / state.iterations() / direct_seconds;
}

void BM_DirectGmx(benchmark::State& state) {
    // The bundle run's outputs give the prepared structure and parameter files.
    const fs::path reference = make_bundle(workspace().root / "reference");
    if (run({"/usr/bin/python3", "workflow/entrypoint.py"}, reference, reference.string() + ".log") != 0) {
        state.SkipWithError("the reference bundle run failed; GROMACS may refuse this CPU");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path directory = workspace().root / ("direct-" + std::to_string(counter++));
        fs::create_directories(directory);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (run({"/bin/bash", "-c", kDirect, "direct", (reference / "outputs").string()}, directory,
                directory.string() + ".log") != 0) {
            state.SkipWithError("direct gmx run failed");
            return;
        }
        total += seconds_since(start);
    }
    direct_seconds = total / state.iterations();
}

BENCHMARK(BM_DirectGmx)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BundleRun)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
