// Real science through the control plane: the server program, with its
// orchestrator and lease worker, runs each workflow whose engines Debian
// packages on a tiny fixture, from job creation over HTTP to downloaded,
// checksum-verified artifacts; the numbers delivered are checked against
// what the engines give when called directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "fs_guards.hpp"
#include "json.hpp"
#include "support/api/server_process.hpp"
#include "support/programs.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "time.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
using api::testing::FinishedJob;
using api::testing::ServerProcess;
using ::testing::HasSubstr;

const fs::path PROGRAM = quvela::testing::control_plane_program();
const fs::path FIXTURES = fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures";

std::string file_uri(const fs::path& path) { return "file://" + fs::absolute(path).string(); }

double number(const Json& value) { return value.as_double(); }

// The gmx that the workflow's GROMACS runner chooses on this machine: one
// that can run mdrun here (Debian's, or the build that tools/install-deps
// makes where Debian's cannot).
std::string gromacs_of_this_machine() {
    return quvela::testing::python_output(R"PY(
import sys
sys.path.insert(0, sys.argv[1])
from scripts.engines import gromacs_runner
print(gromacs_runner._gmx()[0], end="")
)PY",
                                          "", {quvela::testing::resource_dir()});
}

std::string sha256_of(const fs::path& scratch, const std::string& bytes) {
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    return sha256_file(scratch);
}

// Every artifact of a finished real run is verified, counts as scientific
// evidence, and downloads as exactly the bytes that were verified. Answers
// the downloaded summary file.
Json verified_summary(const ServerProcess& server, const FinishedJob& job, const std::string& summary_name) {
    std::optional<Json> summary;
    bool manifest = false;
    for (const Json& artifact : job.artifacts.as_array()) {
        const std::string name = artifact.at("logical_name").as_string();
        SCOPED_TRACE(name);
        EXPECT_EQ(artifact.at("sync_state").as_string(), "verified");
        EXPECT_EQ(artifact.at("execution_mode").as_string(), "real");
        EXPECT_TRUE(artifact.at("scientific_evidence").as_bool());
        const api::testing::Reply reply = server.download(job, artifact);
        EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 500);
        const std::string& bytes = reply.body;
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), artifact.at("size_bytes").as_int64());
        EXPECT_EQ(sha256_of(server.dir() / "download.bin", bytes), artifact.at("sha256").as_string());
        if (name.ends_with(summary_name)) summary = parse_json(bytes);
        manifest = manifest || artifact.at("artifact_type").as_string() == "result_manifest";
    }
    EXPECT_TRUE(manifest) << write_json(job.artifacts);
    if (!summary) {
        ADD_FAILURE() << summary_name << " is not among the artifacts: " << write_json(job.artifacts);
        return Json::object();
    }
    return *summary;
}

std::vector<std::string> logical_names(const FinishedJob& job) {
    std::vector<std::string> names;
    for (const Json& artifact : job.artifacts.as_array()) names.push_back(artifact.at("logical_name").as_string());
    return names;
}

const std::string PEPTIDE_INPUTS =
    R"([{"logical_name":"structure","uri":")" + file_uri(FIXTURES / "protein/met-enkephalin.pdb") + R"("}])";

// 400 production steps of 2 fs after 100 of equilibration.
std::string tiny_md(const std::string& engine) {
    return R"({"duration_ns":0.0008,"equilibration_ns":0.0002,"temperature":300.0,"engine":")" + engine + R"("})";
}

void expect_plausible_md(const Json& summary, const std::string& engine, std::int64_t steps) {
    const Json& simulation = summary.at("simulation");
    EXPECT_EQ(simulation.at("name").as_string(), engine);
    EXPECT_TRUE(simulation.at("executed").as_bool());
    EXPECT_EQ(simulation.at("final_step").as_int64(), steps);
    EXPECT_EQ(simulation.at("threads").as_int64(), 1);  // the server's runs inherit OMP_NUM_THREADS=1
    const Json& analysis = summary.at("analysis");
    EXPECT_EQ(analysis.at("engine").at("name").as_string(), "MDAnalysis");
    // Picoseconds barely move a five-residue peptide.
    const double rmsd = number(analysis.at("rmsd_nm").at("maximum"));
    EXPECT_TRUE(std::isfinite(rmsd));
    EXPECT_GT(rmsd, 0.0);
    EXPECT_LT(rmsd, 0.3);
    const double radius = number(analysis.at("radius_of_gyration_nm").at("mean"));
    EXPECT_GT(radius, 0.3);
    EXPECT_LT(radius, 1.5);
}

struct ProgressLine {
    std::string phase;
    std::int64_t step = 0, total = 0;
    bool done = false;
    double at = 0;  // seconds, when the supervisor read the line
};

// The job's events in order, as messages, and its progress lines.
std::vector<std::string> messages(const FinishedJob& job) {
    std::vector<std::string> out;
    for (const Json& event : job.events.as_array()) out.push_back(event.at("message").as_string());
    return out;
}

std::vector<ProgressLine> progress_lines(const FinishedJob& job) {
    static const std::regex line(R"(^(Minimisation|Equilibration|Production): step (\d+) of (\d+) .*)");
    std::vector<ProgressLine> out;
    for (const Json& event : job.events.as_array()) {
        const std::string message = event.at("message").as_string();
        std::smatch m;
        if (!std::regex_match(message, m, line)) continue;
        out.push_back({m[1], std::stoll(m[2]), std::stoll(m[3]), message.find(", done in ") != std::string::npos,
                       static_cast<double>(Time::parse(event.at("created_at").as_string()).micros()) / 1e6});
    }
    return out;
}

// Every phase of the run tells its start and its progress: lines of one
// phase at most about one every five seconds, each phase ending on a line
// that reports it whole, production last before analysis and report.
void expect_progress_of_each_phase(const FinishedJob& job, std::int64_t equilibration, std::int64_t production) {
    const std::vector<std::string> said = messages(job);
    const auto index = [&](const std::string& text) {
        return std::find(said.begin(), said.end(), text) - said.begin();
    };
    const auto preparation = index("Preparation: started"), analysis = index("Analysis: started"),
               report = index("Report: started");
    ASSERT_LT(preparation, analysis) << write_json(job.events);
    ASSERT_LT(analysis, report);
    ASSERT_LT(report, static_cast<long>(said.size()));
    const auto production_started =
        std::find_if(said.begin(), said.end(), [&](const std::string& m) {
            return m.starts_with("Production: started at step 0 of " + std::to_string(production) + " (");
        }) - said.begin();
    EXPECT_LT(production_started, analysis);

    const std::vector<ProgressLine> lines = progress_lines(job);
    std::map<std::string, std::vector<ProgressLine>> by_phase;
    for (const ProgressLine& l : lines) by_phase[l.phase].push_back(l);
    ASSERT_EQ(by_phase["Equilibration"].size() > 0, true);
    ASSERT_EQ(by_phase["Production"].size() > 0, true);
    for (const auto& [phase, seen] : by_phase) {
        SCOPED_TRACE(phase);
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
            EXPECT_FALSE(seen[i].done);
            EXPECT_LE(seen[i].step, seen[i + 1].step);
            // The last line of a phase comes when it ends, whenever that is.
            if (i + 2 < seen.size()) {
                EXPECT_GE(seen[i + 1].at - seen[i].at, 4.0);
            }
        }
        EXPECT_TRUE(seen.back().done);
    }
    EXPECT_EQ(by_phase["Equilibration"].back().step, equilibration);
    const ProgressLine& last = lines.back();
    EXPECT_EQ(last.phase, "Production");
    EXPECT_EQ(last.step, production);
    EXPECT_EQ(last.total, production);
}

TEST(RealScience, ProteinMdOnBothEnginesRecordsEachEnginesNameAndVersion) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());

    const FinishedJob openmm = server.run("protein.basic_md", PEPTIDE_INPUTS, tiny_md("openmm"));
    ASSERT_EQ(openmm.state, "succeeded") << server.describe(openmm);
    const Json summary = verified_summary(server, openmm, "pipeline_summary.json");
    expect_plausible_md(summary, "openmm", 400);
    EXPECT_THAT(summary.at("simulation").at("version").as_string(), ::testing::StartsWith("7.7"));
    EXPECT_FALSE(summary.at("simulation").at("resumed").as_bool());
    const std::vector<std::string> names = logical_names(openmm);
    for (const char* expected : {"01_preparation/prepared.pdb", "02_simulation/prod.dcd", "03_analysis/rmsd.png",
                                 "04_report/report.html"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(expected); }))
            << expected;
    expect_progress_of_each_phase(openmm, 100, 400);

    const FinishedJob gromacs = server.run("protein.basic_md", PEPTIDE_INPUTS, tiny_md("gromacs"));
    ASSERT_EQ(gromacs.state, "succeeded") << server.describe(gromacs);
    const Json gromacs_summary = verified_summary(server, gromacs, "pipeline_summary.json");
    expect_plausible_md(gromacs_summary, "gromacs", 400);
    const std::string gmx = gromacs_of_this_machine();
    EXPECT_EQ(gromacs_summary.at("simulation").at("executable").as_string(), gmx);
    EXPECT_THAT(gromacs_summary.at("simulation").at("version").as_string(), ::testing::StartsWith("2022.5"));
    EXPECT_THAT(quvela::testing::python_output(
                    "import subprocess, sys; print(subprocess.run([sys.argv[1], '--version'], "
                    "stdout=subprocess.PIPE).stdout.decode())",
                    "", {gmx}),
                HasSubstr("GROMACS version:    " + gromacs_summary.at("simulation").at("version").as_string() + "\n"));
    expect_progress_of_each_phase(gromacs, 100, 400);
}

// A run long enough for several progress lines in its production.
TEST(RealScience, ProgressOfALongerGromacsRunArrivesAsItsEvents) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    const FinishedJob job = server.run("protein.basic_md", PEPTIDE_INPUTS,
                                       R"({"duration_ns":0.04,"equilibration_ns":0.0002,"engine":"gromacs"})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    expect_progress_of_each_phase(job, 100, 20000);
    std::size_t production = 0;
    for (const ProgressLine& l : progress_lines(job)) production += l.phase == "Production";
    EXPECT_GE(production, 2u) << write_json(job.events);
}

TEST(RealScience, TrajectoryAnalysisOfThePeptidesOwnTrajectory) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    const fs::path fixtures = FIXTURES / "trajectory";
    const FinishedJob job = server.run(
        "analysis.trajectory",
        R"([{"logical_name":"topology","uri":")" + file_uri(fixtures / "met-enkephalin.pdb") +
            R"("},{"logical_name":"trajectory","uri":")" + file_uri(fixtures / "met-enkephalin.xtc") + R"("}])",
        R"({"stride":2,"label":"Peptide"})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "trajectory_analysis.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "MDAnalysis");
    EXPECT_EQ(summary.at("analyzed_frames").as_int64(), 13);  // 25 frames, every second one
    EXPECT_EQ(number(summary.at("rmsd_A").at("minimum")), 0.0);
    EXPECT_GT(number(summary.at("rmsd_A").at("maximum")), 0.0);
    EXPECT_LT(number(summary.at("rmsd_A").at("maximum")), 3.0);
    EXPECT_EQ(summary.at("rmsf_A").at("residues").as_int64(), 5);
    EXPECT_GT(number(summary.at("radius_of_gyration_A").at("mean")), 3.0);
    EXPECT_LT(number(summary.at("radius_of_gyration_A").at("mean")), 15.0);
}

TEST(RealScience, XtbScanOfAStretchedWaterBond) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    const FinishedJob job = server.run(
        "chemistry.qmmm",
        R"([{"logical_name":"frames","uri":")" + file_uri(FIXTURES / "chemistry/water-oh-stretch.xyz") + R"("}])",
        R"({"label":"O-H stretch"})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "xTB");
    EXPECT_EQ(summary.at("engine").at("version").as_string(), "6.5.1");
    const auto& frames = summary.at("frames").as_array();
    ASSERT_EQ(frames.size(), 5u);
    // Near -5.08 Eh for GFN2 water; stretching the bond from 0.96 to 1.30
    // Angstrom costs energy, the minimum lies near the equilibrium length.
    EXPECT_NEAR(number(frames[1].at("total_energy_hartree")), -5.08, 0.05);
    EXPECT_LT(number(frames[1].at("relative_energy_kcal_mol")), 0.0);
    EXPECT_GT(number(frames[4].at("relative_energy_kcal_mol")), 10.0);
    EXPECT_EQ(summary.at("highest_frame").as_int64(), 5);
}

TEST(RealScience, EmtEquationOfStateMatchesAseCalledDirectly) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    const FinishedJob job = server.run("materials.discovery", "[]",
                                       R"({"element":"Cu","lattice":"fcc","supercell":2,"strain_points":7})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "ASE EMT");
    const auto& points = summary.at("points").as_array();
    ASSERT_EQ(points.size(), 7u);
    EXPECT_EQ(points[3].at("atoms").as_int64(), 32);
    // The unstrained 2x2x2 copper cell, evaluated by ASE here without the
    // control plane; equal up to the summation order of BLAS threads.
    const std::string direct = quvela::testing::python_output(R"PY(
from ase.build import bulk
from ase.calculators.emt import EMT
atoms = bulk("Cu", "fcc", a=3.61, cubic=True).repeat((2, 2, 2))
atoms.calc = EMT()
print(repr(atoms.get_potential_energy()))
)PY");
    EXPECT_NEAR(number(points[3].at("total_energy_eV")), std::stod(direct), 1e-9);
    // EMT copper: a0 near 3.59 Angstrom, bulk modulus near 134 GPa.
    EXPECT_NEAR(number(summary.at("equilibrium_lattice_constant_angstrom")), 3.59, 0.02);
    EXPECT_NEAR(number(summary.at("bulk_modulus_GPa")), 134.0, 10.0);
}

}  // namespace
}  // namespace quvela::e2e
