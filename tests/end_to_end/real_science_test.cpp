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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_server_process.hpp"
#include "fs_guards.hpp"
#include "json.hpp"
#include "python.hpp"
#include "temp_dir.hpp"

namespace quvela::e2e {
namespace {

namespace fs = std::filesystem;
using api::testing::FinishedJob;
using api::testing::ServerProcess;
using ::testing::HasSubstr;

const fs::path PROGRAM = fs::path(QUVELA_BINARY_DIR) / "control-plane/quvela-control-plane";
const fs::path FIXTURES = fs::path(QUVELA_SOURCE_DIR) / "tests/fixtures";

std::string file_uri(const fs::path& path) { return "file://" + fs::absolute(path).string(); }

double number(const Json& value) { return value.as_double(); }

// This Debian GROMACS refuses to start mdrun on a CPU that does not report
// the rdtscp instruction (some virtual machines hide it).
bool cpu_reports_rdtscp() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("flags") && (line + " ").find(" rdtscp ") != std::string::npos) return true;
    return false;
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

void expect_plausible_md(const Json& summary, const std::string& engine) {
    const Json& simulation = summary.at("simulation");
    EXPECT_EQ(simulation.at("name").as_string(), engine);
    EXPECT_TRUE(simulation.at("executed").as_bool());
    EXPECT_EQ(simulation.at("final_step").as_int64(), 400);
    const Json& analysis = summary.at("analysis");
    EXPECT_EQ(analysis.at("engine").at("name").as_string(), "MDAnalysis");
    // Under a picosecond barely moves a five-residue peptide.
    const double rmsd = number(analysis.at("rmsd_nm").at("maximum"));
    EXPECT_TRUE(std::isfinite(rmsd));
    EXPECT_GT(rmsd, 0.0);
    EXPECT_LT(rmsd, 0.3);
    const double radius = number(analysis.at("radius_of_gyration_nm").at("mean"));
    EXPECT_GT(radius, 0.3);
    EXPECT_LT(radius, 1.5);
}

TEST(RealScience, ProteinMdOnBothEnginesRecordsEachEnginesNameAndVersion) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());

    const FinishedJob openmm = server.run("protein.basic_md", PEPTIDE_INPUTS, tiny_md("openmm"));
    ASSERT_EQ(openmm.state, "succeeded") << server.describe(openmm);
    const Json summary = verified_summary(server, openmm, "pipeline_summary.json");
    expect_plausible_md(summary, "openmm");
    EXPECT_THAT(summary.at("simulation").at("version").as_string(), ::testing::StartsWith("7.7"));
    EXPECT_FALSE(summary.at("simulation").at("resumed").as_bool());
    const std::vector<std::string> names = logical_names(openmm);
    for (const char* expected : {"01_preparation/prepared.pdb", "02_simulation/prod.dcd", "03_analysis/rmsd.png",
                                 "04_report/report.html"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(expected); }))
            << expected;

    const FinishedJob gromacs = server.run("protein.basic_md", PEPTIDE_INPUTS, tiny_md("gromacs"));
    if (gromacs.state == "failed" && !cpu_reports_rdtscp() &&
        write_json(gromacs.events).find("rdtscp") != std::string::npos)
        GTEST_SKIP() << "GROMACS mdrun from Debian needs the rdtscp instruction, which this CPU does not report";
    ASSERT_EQ(gromacs.state, "succeeded") << server.describe(gromacs);
    const Json gromacs_summary = verified_summary(server, gromacs, "pipeline_summary.json");
    expect_plausible_md(gromacs_summary, "gromacs");
    EXPECT_THAT(gromacs_summary.at("simulation").at("version").as_string(), ::testing::StartsWith("2022"));
    EXPECT_EQ(gromacs_summary.at("simulation").at("executable").as_string(), "/usr/bin/gmx");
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
