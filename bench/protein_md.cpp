// Wall time of the tiny protein molecular-dynamics run through the control
// plane (job created and submitted over HTTP, bundle build, staging, the
// detached supervisor, the workflow script with preparation, analysis, plots,
// report and provenance, then artifact fetch and verification), beside the
// same engine steps run directly on the same prepared structure in the same
// run: GROMACS by `gmx` with the run's own parameter files, OpenMM by a
// short Python program making the same calls. The ratio is the overhead of
// everything around the engine.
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
#include <memory>
#include <string>
#include <vector>

#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/bench.hpp"
#include "support/programs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using api::testing::FinishedJob;
using api::testing::ServerProcess;

// Both paths are namespace-scope constants, set before main runs. QUVELA_SOURCE_DIR is fixed at
// compile time, so the fixture is looked up in that source tree wherever the bench is started.
const fs::path PROGRAM = quvela::testing::control_plane_program();
const fs::path PEPTIDE = fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures/protein/met-enkephalin.pdb";

// Owns the bench directory and the server process that keeps its data inside it. Directory first,
// server second on the way up, and the reverse on the way down.
struct Workspace {
    fs::path root;
    std::unique_ptr<ServerProcess> server;
    Workspace() {
        root = bench::make_bench_dir();
        server = std::make_unique<ServerProcess>(PROGRAM, root / "control-plane");
    }
    ~Workspace() {
        // Members are destroyed only after this body, so without the explicit reset the directory
        // would be removed while the server object still used it.
        server.reset();
        fs::remove_all(root);
    }
};

// Built on the first call and shared by the benchmarks after that, so they all use one server and
// the outputs saved by one can be read by the next. It is torn down at program exit.
Workspace& workspace() {
    static Workspace w;
    return w;
}

// Runs a program with the environment the control plane gives its runs.
int run(const std::vector<std::string>& arguments, const fs::path& cwd) {
    // The child carries out these actions in the order they are added.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (cwd / "run.log").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open of descriptor 1: stderr then shares the log's open file, and both
    // streams land in one log in the order written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn takes mutable char pointers. They point into this copy, so it must neither
    // change nor go away before the spawn call.
    std::vector<std::string> argv_text = arguments;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This list replaces the inherited environment entirely. OMP_NUM_THREADS=1 holds OpenMP code
    // to one thread, and GMX_MAXBACKUP=-1 stops GROMACS from keeping numbered backups of files it
    // overwrites.
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OMP_NUM_THREADS=1",
                                      "GMX_MAXBACKUP=-1", "HOME=" + cwd.string()};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    // Errors come back as the return value, not through errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 127;
    int status = 0;
    // Tries again when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // Follows the shell's convention: a child that exits with 3 gives 3, one killed by signal 9
    // gives 137. Zero therefore means a normal, successful exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 100 equilibration and 400 production steps of 2 fs.
std::string tiny_md(const std::string& engine) {
    // 0.0002 ns is 200 fs, or 100 steps of 2 fs; 0.0008 ns is 800 fs, or 400 steps. DIRECT_OPENMM
    // has the same counts written into its step calls, so change both together. The engine name
    // goes into the JSON unescaped.
    return R"({"duration_ns":0.0008,"equilibration_ns":0.0002,"temperature":300.0,"engine":")" + engine + R"("})";
}

// Filled by BM_ControlPlaneRun and read by BM_Direct. Empty outputs mean that no run of the engine
// has been saved yet.
struct EngineRuns {
    double control_plane_seconds = 0;  // mean
    fs::path outputs;                  // the first run's artifacts, by logical name
    std::string executable;            // the engine the run recorded
};
std::map<std::string, EngineRuns> runs;

// The artifacts of a finished job written under `into` by their logical names.
void save_artifacts(const FinishedJob& job, const fs::path& into) {
    for (const Json& artifact : job.artifacts.as_array()) {
        // A logical name may contain folders, which is why the parent directories are created
        // before writing.
        const fs::path path = into / artifact.at("logical_name").as_string();
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << workspace().server->download(job, artifact).body;
    }
}

// The folder that holds 01_preparation/, 02_simulation/ ... of saved outputs.
fs::path outputs_folder(const fs::path& saved) {
    // Going up twice from X/01_preparation/prepared.pdb gives X, whatever prefix the logical names
    // carry.
    for (const auto& entry : fs::recursive_directory_iterator(saved))
        if (entry.path().filename() == "prepared.pdb") return entry.path().parent_path().parent_path();
    return saved;
}

void BM_ControlPlaneRun(benchmark::State& state, const std::string& engine) {
    const ServerProcess& server = *workspace().server;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const FinishedJob job = server.run(
            "protein.basic_md", R"([{"logical_name":"structure","uri":"file://)" + PEPTIDE.string() + R"("}])",
            tiny_md(engine));
        // Added up before the downloads below, so saving artifacts does not count towards the
        // mean.
        total += seconds_since(start);
        if (job.state != "succeeded") {
            state.SkipWithError(("the run ended " + job.state).c_str());
            return;
        }
        // Only the first successful run is saved, with the benchmark's own timer paused as well.
        if (runs[engine].outputs.empty()) {
            state.PauseTiming();
            runs[engine].outputs = workspace().root / ("saved-" + engine);
            save_artifacts(job, runs[engine].outputs);
            const fs::path summary = outputs_folder(runs[engine].outputs) / "pipeline_summary.json";
            // The engine path the run itself recorded; the direct GROMACS script gets it as $2 and
            // so uses the same binary.
            runs[engine].executable =
                parse_json(api::testing::read_text_file(summary)).at("simulation").at("executable").as_string();
            state.ResumeTiming();
        }
    }
    runs[engine].control_plane_seconds = total / static_cast<double>(state.iterations());
}

// The GROMACS commands of the workflow, replayed with the same gmx on its
// prepared structure and its parameter files.
constexpr const char* DIRECT_GMX = R"SH(
set -e
# $1: the saved outputs of the control-plane run, $2: the gmx it ran
cp "$1"/01_preparation/prepared.pdb "$1"/01_preparation/*.mdp "$1"/02_simulation/prod.mdp .
"$2" pdb2gmx -f prepared.pdb -o processed.gro -p topol.top -i posre.itp -ff amber99sb-ildn -water tip3p -ignh
"$2" editconf -f processed.gro -o boxed.gro -c -d 1.0 -bt dodecahedron
"$2" solvate -cp boxed.gro -cs spc216.gro -o solvated.gro -p topol.top
"$2" grompp -f ions.mdp -c solvated.gro -p topol.top -o ions.tpr -maxwarn 1
echo SOL | "$2" genion -s ions.tpr -o ionized.gro -p topol.top -pname NA -nname CL -neutral -seed 4242
"$2" grompp -f em.mdp -c ionized.gro -p topol.top -o em.tpr
"$2" mdrun -deffnm em -ntmpi 1 -pin off
"$2" grompp -f nvt.mdp -c em.gro -r em.gro -p topol.top -o nvt.tpr
"$2" mdrun -deffnm nvt -ntmpi 1 -pin off
"$2" grompp -f npt.mdp -c nvt.gro -r nvt.gro -t nvt.cpt -p topol.top -o npt.tpr
"$2" mdrun -deffnm npt -ntmpi 1 -pin off
"$2" grompp -f prod.mdp -c npt.gro -t npt.cpt -p topol.top -o prod.tpr
"$2" mdrun -deffnm prod -ntmpi 1 -pin off -cpt 1e9
)SH";

// The OpenMM calls of the workflow on its prepared structure: new
// hydrogens, a neutralised water box, minimisation, NVT equilibration and
// NPT production written as DCD.
constexpr const char* DIRECT_OPENMM = R"PY(
import os, sys
from openmm import LangevinMiddleIntegrator, MonteCarloBarostat, Platform, app, unit
forcefield = app.ForceField("amber99sbildn.xml", "tip3p.xml")
structure = app.PDBFile(sys.argv[1])
modeller = app.Modeller(structure.topology, structure.positions)
modeller.delete([a for a in modeller.topology.atoms() if a.element is not None and a.element.symbol == "H"])
modeller.addHydrogens(forcefield, pH=7.0)
modeller.addSolvent(forcefield, model="tip3p", padding=1.0 * unit.nanometer, neutralize=True)
system = forcefield.createSystem(modeller.topology, nonbondedMethod=app.PME, nonbondedCutoff=1.0 * unit.nanometer,
                                 constraints=app.HBonds)
integrator = LangevinMiddleIntegrator(300 * unit.kelvin, 1.0 / unit.picosecond, 0.002 * unit.picoseconds)
integrator.setRandomNumberSeed(4242)
threads = str(max(1, min(len(os.sched_getaffinity(0)), 16)))
simulation = app.Simulation(modeller.topology, system, integrator, Platform.getPlatformByName("CPU"),
                            {"Threads": threads})
simulation.context.setPositions(modeller.positions)
simulation.minimizeEnergy(tolerance=100.0 * unit.kilojoule_per_mole / unit.nanometer, maxIterations=200)
simulation.context.setVelocitiesToTemperature(300 * unit.kelvin, 4242)
simulation.step(100)
system.addForce(MonteCarloBarostat(1.0 * unit.bar, 300 * unit.kelvin))
simulation.context.reinitialize(preserveState=True)
simulation.reporters.append(app.DCDReporter("prod.dcd", 8))
simulation.step(400)
)PY";

void BM_Direct(benchmark::State& state, const std::string& engine) {
    // Looking up an unknown engine inserts an empty entry, which the check below turns into a
    // skip, for example when a filter selects only the direct benchmark.
    const EngineRuns& reference = runs[engine];
    if (reference.outputs.empty()) {
        state.SkipWithError("no control-plane run of this engine to compare with");
        return;
    }
    const fs::path outputs = outputs_folder(reference.outputs);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The scripts write fixed file names, so each iteration gets its own directory, created
        // off the clock.
        const fs::path directory = workspace().root / ("direct-" + engine + "-" + std::to_string(n++));
        fs::create_directories(directory);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // After bash -c, "direct" becomes $0, the outputs folder $1 and the gmx path $2. After
        // python3 -c, the structure is sys.argv[1].
        const int status =
            engine == "gromacs"
                ? run({"/bin/bash", "-c", DIRECT_GMX, "direct", outputs.string(), reference.executable}, directory)
                : run({"/usr/bin/python3", "-c", DIRECT_OPENMM, (outputs / "01_preparation/prepared.pdb").string()},
                      directory);
        total += seconds_since(start);
        // The shell script runs under set -e, so a failing gmx step normally ends it with a
        // nonzero status here.
        if (status != 0) {
            state.SkipWithError(("the direct run failed; see " + (directory / "run.log").string()).c_str());
            return;
        }
    }
    const double direct = total / static_cast<double>(state.iterations());
    state.counters["control_plane_s"] = reference.control_plane_seconds;
    // With means of 12 s and 8 s the ratio is 1.5: half the engine's time again is spent around
    // it.
    state.counters["control_plane_over_direct"] = reference.control_plane_seconds / direct;
}

// Registration order matters: each engine's control-plane run comes before its direct run, which
// needs the saved outputs. Real time is used because the work happens in other processes, whose
// CPU time this one would not show.
BENCHMARK_CAPTURE(BM_ControlPlaneRun, openmm, std::string("openmm"))
    ->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, openmm, std::string("openmm"))->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlPlaneRun, gromacs, std::string("gromacs"))
    ->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, gromacs, std::string("gromacs"))->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
