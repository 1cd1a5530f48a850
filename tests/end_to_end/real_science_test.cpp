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
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "core/time.hpp"
#include "portable/json.hpp"
#include "support/api/server_process.hpp"
#include "support/programs.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"
#include "support/workflows/esmfold_stand_in.hpp"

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

const Json* artifact_of(const FinishedJob& job, const std::string& suffix) {
    for (const Json& artifact : job.artifacts.as_array())
        if (artifact.at("logical_name").as_string().ends_with(suffix)) return &artifact;
    return nullptr;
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

// The engines and libraries that the provenance of a job's verified result
// manifest names, in its order: name, version and executable.
struct SoftwareRecord {
    std::string name, version;
    std::optional<std::string> executable;
    bool operator==(const SoftwareRecord&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SoftwareRecord& r) {
    return out << r.name << " " << r.version << " (" << r.executable.value_or("-") << ")";
}

std::vector<SoftwareRecord> provenance_software(const ServerProcess& server, const FinishedJob& job) {
    std::vector<SoftwareRecord> records;
    for (const Json& artifact : job.artifacts.as_array()) {
        if (artifact.at("artifact_type").as_string() != "result_manifest") continue;
        const Json manifest = parse_json(server.download(job, artifact).body);
        const Json* software = manifest.at("provenance").find("software");
        if (!software || !software->is_array()) {
            ADD_FAILURE() << "the provenance names no software: " << write_json(manifest.at("provenance"));
            return records;
        }
        for (const Json& item : software->as_array()) {
            const Json& executable = item.at("executable");
            records.push_back({item.at("name").as_string(), item.at("version").as_string(),
                               executable.is_null() ? std::nullopt : std::optional(executable.as_string())});
        }
        return records;
    }
    ADD_FAILURE() << "no result manifest among the artifacts";
    return records;
}

// A Python package of Debian's python3 as this machine has it, read without
// the control plane: the version it states (else its distribution's, as for
// PDBFixer) and its folder.
SoftwareRecord python_package(const std::string& name, const std::string& module, const std::string& distribution) {
    const Json facts = parse_json(quvela::testing::python_output(R"PY(
import importlib, json, os, sys, warnings
from importlib import metadata
warnings.simplefilter("ignore")
module = importlib.import_module(sys.argv[1])
version = getattr(module, "__version__", None) or metadata.version(sys.argv[2])
print(json.dumps([str(version), os.path.dirname(os.path.realpath(module.__file__))]))
)PY",
                                                                 "", {module, distribution}));
    return {name, facts.at(0).as_string(), facts.at(1).as_string()};
}

// What a program of this machine says its version is (the text after the
// marker, up to a blank).
SoftwareRecord program(const std::string& name, const std::string& path, const std::string& option,
                       const std::string& marker) {
    const std::string answer = quvela::testing::python_output(
        "import subprocess, sys; sys.stdout.write(subprocess.run([sys.argv[1], sys.argv[2]], "
        "stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode())",
        "", {path, option});
    const std::size_t at = answer.find(marker);
    EXPECT_NE(at, std::string::npos) << answer;
    std::string version = at == std::string::npos ? "" : answer.substr(at + marker.size());
    version = version.substr(0, version.find_first_of(" \n"));
    return {name, version, path};
}

std::vector<std::string> logical_names(const FinishedJob& job) {
    std::vector<std::string> names;
    for (const Json& artifact : job.artifacts.as_array()) names.push_back(artifact.at("logical_name").as_string());
    return names;
}

const std::string PEPTIDE_INPUTS =
    R"([{"logical_name":"structure","uri":")" + file_uri(FIXTURES / "protein/met-enkephalin.pdb") + R"("}])";

// The same peptide as chain B numbered 71 to 75, as a fragment of a larger
// protein would be: the engines renumber it from 1.
const std::string FRAGMENT_INPUTS =
    R"([{"logical_name":"structure","uri":")" + file_uri(FIXTURES / "protein/met-enkephalin-b71.pdb") + R"("}])";

std::string download_named(const ServerProcess& server, const FinishedJob& job, const std::string& suffix) {
    for (const Json& artifact : job.artifacts.as_array())
        if (artifact.at("logical_name").as_string().ends_with(suffix)) return server.download(job, artifact).body;
    ADD_FAILURE() << suffix << " is not among the artifacts";
    return "";
}

// An MD run as a scientist reads it: residues as the input numbered them,
// production time from zero, the engine's own series plotted in the report,
// and every engine and library named with the version that ran.
void expect_read_as_the_input_says(const ServerProcess& server, const FinishedJob& job, const Json& summary,
                                   const std::vector<std::string>& engine_plots) {
    std::istringstream rmsf(download_named(server, job, "03_analysis/rmsf.csv"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(rmsf, line);) rows.push_back(line.substr(0, line.rfind(',')));
    EXPECT_EQ(rows, (std::vector<std::string>{"chain,resid,resname", "B,71,TYR", "B,72,GLY", "B,73,GLY", "B,74,PHE",
                                              "B,75,MET"}));
    const Json& analysis = summary.at("analysis");
    EXPECT_EQ(analysis.at("residue_numbering").as_string(), "input");
    EXPECT_THAT(analysis.at("rmsf_nm").at("maximum_residue").as_string(),
                ::testing::MatchesRegex("(TYR71|GLY72|GLY73|PHE74|MET75)"));
    EXPECT_EQ(analysis.at("rmsf_nm").at("maximum_residue_chain").as_string(), "B");

    // Times count from the start of production: its last frame is its length.
    std::istringstream rmsd(download_named(server, job, "03_analysis/rmsd.csv"));
    std::string line, first, last;
    std::getline(rmsd, line);
    std::getline(rmsd, first);
    for (last = first; std::getline(rmsd, line);) last = line;
    EXPECT_LT(std::stod(first), 0.00002) << first;
    EXPECT_NEAR(std::stod(last), summary.at("simulation").at("simulated_time_ns").as_double(), 1e-9) << last;

    const std::string report = download_named(server, job, "04_report/report.html");
    for (const std::string& plot : engine_plots) {
        EXPECT_NE(artifact_of(job, "03_analysis/" + plot + ".png"), nullptr) << plot;
        EXPECT_THAT(report, HasSubstr("<figcaption>" + std::regex_replace(plot, std::regex("_"), " ") + "</figcaption>"));
    }

    std::map<std::string, std::string> software;
    for (const Json& entry : summary.at("software").as_array())
        software[entry.at("name").as_string()] = entry.at("version").as_string();
    const Json installed = parse_json(quvela::testing::python_output(R"PY(
import json
from importlib import metadata
print(json.dumps({name: metadata.version(name) for name in ("pdbfixer", "MDAnalysis", "numpy", "matplotlib")}))
)PY"));
    EXPECT_EQ(software["PDBFixer"], installed.at("pdbfixer").as_string());
    EXPECT_EQ(software["MDAnalysis"], installed.at("MDAnalysis").as_string());
    EXPECT_EQ(software["NumPy"], installed.at("numpy").as_string());
    EXPECT_EQ(software["Matplotlib"], installed.at("matplotlib").as_string());
    const std::string engine = summary.at("simulation").at("name").as_string() == "openmm" ? "OpenMM" : "GROMACS";
    EXPECT_EQ(software[engine], summary.at("simulation").at("version").as_string());

    // The result's provenance, which the control plane verified, names them
    // all with the versions and folders this machine has.
    std::vector<SoftwareRecord> expected{python_package("PDBFixer", "pdbfixer", "pdbfixer"),
                                         python_package("OpenMM (PDBFixer's structure model)", "openmm", "OpenMM")};
    if (engine == "OpenMM") {
        SoftwareRecord openmm = python_package("OpenMM", "openmm", "OpenMM");
        openmm.version = summary.at("simulation").at("version").as_string();
        expected.push_back(openmm);
    } else {
        expected.push_back({"GROMACS", summary.at("simulation").at("version").as_string(),
                            summary.at("simulation").at("executable").as_string()});
    }
    expected.push_back(python_package("MDAnalysis", "MDAnalysis", "MDAnalysis"));
    expected.push_back(python_package("NumPy", "numpy", "numpy"));
    expected.push_back(python_package("Matplotlib", "matplotlib", "matplotlib"));
    EXPECT_EQ(provenance_software(server, job), expected);
}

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
    static const std::regex line(
        R"(^(Minimisation|(?:NVT |NPT )?[Ee]quilibration|Production): step (\d+) of (\d+) .*)");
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

// The stepping phases each engine reports before production: OpenMM its
// equilibration; GROMACS its minimisation, then restrained NVT and NPT.
std::vector<std::string> equilibration_phases(const std::string& engine) {
    if (engine == "gromacs") return {"NVT equilibration", "NPT equilibration"};
    return {"Equilibration"};
}

// Every phase of the run tells its start and its progress: lines of one
// phase at most about one every five seconds, each phase ending on a line
// that reports it whole, the equilibration phases in their order, production
// last before analysis and report.
void expect_progress_of_each_phase(const FinishedJob& job, const std::string& engine, std::int64_t equilibration,
                                   std::int64_t production) {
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
    std::vector<std::string> order;
    for (const ProgressLine& l : lines)
        if (order.empty() || order.back() != l.phase) order.push_back(l.phase);
    std::vector<std::string> expected_order;
    if (engine == "gromacs") expected_order.push_back("Minimisation");
    for (const std::string& phase : equilibration_phases(engine)) expected_order.push_back(phase);
    expected_order.push_back("Production");
    ASSERT_EQ(order, expected_order) << write_json(job.events);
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
    for (const std::string& phase : equilibration_phases(engine)) EXPECT_EQ(by_phase[phase].back().step, equilibration);
    const ProgressLine& last = lines.back();
    EXPECT_EQ(last.phase, "Production");
    EXPECT_EQ(last.step, production);
    EXPECT_EQ(last.total, production);
}

TEST(RealScience, ProteinMdOnBothEnginesRecordsEachEnginesNameAndVersion) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());

    const FinishedJob openmm = server.run("protein.basic_md", FRAGMENT_INPUTS, tiny_md("openmm"));
    ASSERT_EQ(openmm.state, "succeeded") << server.describe(openmm);
    const Json summary = verified_summary(server, openmm, "pipeline_summary.json");
    expect_plausible_md(summary, "openmm", 400);
    expect_read_as_the_input_says(server, openmm, summary, {"potential_energy", "temperature", "density"});
    // The final structure carries the box the barostat left, which is the
    // box of the trajectory's last frame, read by MDAnalysis here.
    const std::string final_pdb = download_named(server, openmm, "02_simulation/final.pdb");
    const std::string system_pdb = download_named(server, openmm, "02_simulation/system.pdb");
    const auto box_of = [](const std::string& pdb) {
        const std::size_t at = pdb.find("CRYST1");
        return at == std::string::npos ? -1.0 : std::stod(pdb.substr(at + 6, 9));
    };
    const double final_box = box_of(final_pdb);
    EXPECT_NEAR(final_box, 10.0 * summary.at("simulation").at("final_box_nm").at(0).as_double(), 1e-3);
    EXPECT_NE(final_box, box_of(system_pdb));
    const fs::path frames = dir.path() / "prod.dcd", topology = dir.path() / "system.pdb";
    std::ofstream(frames, std::ios::binary) << download_named(server, openmm, "02_simulation/prod.dcd");
    std::ofstream(topology) << system_pdb;
    const Json last = parse_json(quvela::testing::python_output(R"PY(
import json, sys, warnings
warnings.simplefilter("ignore")
import MDAnalysis
u = MDAnalysis.Universe(sys.argv[1], sys.argv[2])
u.trajectory[-1]
print(json.dumps({"frames": len(u.trajectory), "box": float(u.dimensions[0])}))
)PY",
                                                                "", {topology.string(), frames.string()}));
    EXPECT_EQ(last.at("frames").as_int64(), 50);
    EXPECT_NEAR(last.at("box").as_double(), final_box, 1e-3);
    EXPECT_THAT(summary.at("simulation").at("version").as_string(), ::testing::StartsWith("7.7"));
    EXPECT_FALSE(summary.at("simulation").at("resumed").as_bool());
    const std::vector<std::string> names = logical_names(openmm);
    for (const char* expected : {"01_preparation/prepared.pdb", "02_simulation/prod.dcd", "03_analysis/rmsd.png",
                                 "04_report/report.html"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(expected); }))
            << expected;
    expect_progress_of_each_phase(openmm, "openmm", 100, 400);

    const FinishedJob gromacs = server.run("protein.basic_md", FRAGMENT_INPUTS, tiny_md("gromacs"));
    ASSERT_EQ(gromacs.state, "succeeded") << server.describe(gromacs);
    const Json gromacs_summary = verified_summary(server, gromacs, "pipeline_summary.json");
    expect_plausible_md(gromacs_summary, "gromacs", 400);
    expect_read_as_the_input_says(server, gromacs, gromacs_summary,
                                  {"potential_energy", "temperature", "pressure", "density"});
    const std::string gmx = gromacs_of_this_machine();
    EXPECT_EQ(gromacs_summary.at("simulation").at("executable").as_string(), gmx);
    EXPECT_THAT(gromacs_summary.at("simulation").at("version").as_string(), ::testing::StartsWith("2022.5"));
    EXPECT_THAT(quvela::testing::python_output(
                    "import subprocess, sys; print(subprocess.run([sys.argv[1], '--version'], "
                    "stdout=subprocess.PIPE).stdout.decode())",
                    "", {gmx}),
                HasSubstr("GROMACS version:    " + gromacs_summary.at("simulation").at("version").as_string() + "\n"));
    expect_progress_of_each_phase(gromacs, "gromacs", 100, 400);
}

// A run long enough for several progress lines in its production.
TEST(RealScience, ProgressOfALongerGromacsRunArrivesAsItsEvents) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    const FinishedJob job = server.run("protein.basic_md", PEPTIDE_INPUTS,
                                       R"({"duration_ns":0.04,"equilibration_ns":0.0002,"engine":"gromacs"})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    expect_progress_of_each_phase(job, "gromacs", 100, 20000);
    std::size_t production = 0;
    for (const ProgressLine& l : progress_lines(job)) production += l.phase == "Production";
    EXPECT_GE(production, 2u) << write_json(job.events);
}

// A report opened in headless Chromium, as a user opens a downloaded one:
// the screenshot is written to `screenshot` and the answer is the number of
// its pure white pixels. The page is off-white; the plots are white figures
// of 640 x 360 pixels, so only plots that show add white.
constexpr const char* SCREENSHOT_WHITE = R"PY(
import subprocess, sys, tempfile
from PIL import Image
page, screenshot = sys.argv[1:3]
with tempfile.TemporaryDirectory() as profile:
    subprocess.run(["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--hide-scrollbars", "--user-data-dir=" + profile, "--window-size=1200,4000",
                    "--screenshot=" + screenshot, "file://" + page],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=180, check=True)
print(list(Image.open(screenshot).convert("RGB").getdata()).count((255, 255, 255)))
)PY";

std::int64_t white_pixels_in_chromium(const fs::path& page, const fs::path& screenshot) {
    fs::create_directories(screenshot.parent_path());
    const std::string count = quvela::testing::python_output(SCREENSHOT_WHITE, "", {page.string(), screenshot.string()});
    return count.empty() ? -1 : std::stoll(count);
}

const Json* artifact_ending(const FinishedJob& job, const std::string& suffix) {
    for (const Json& artifact : job.artifacts.as_array())
        if (artifact.at("logical_name").as_string().ends_with(suffix)) return &artifact;
    return nullptr;
}

// What the form asks for a GROMACS run on this computer: its CPU cores are
// every mdrun's OpenMP threads (the server here sets no OMP_NUM_THREADS,
// which would stand above them); equilibration runs restrained NVT, then
// NPT from its state, each for the given time, and production continues
// from NPT; no library's warnings about itself reach the job's events; and
// the report, downloaded alone, shows its plots.
TEST(RealScience, GromacsRunOnTheFormsCoresEquilibratesNvtThenNptAndItsDownloadedReportShowsItsPlots) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path(), {"OMP_NUM_THREADS"});
    const FinishedJob job =
        server.run("protein.basic_md", PEPTIDE_INPUTS, tiny_md("gromacs"), std::chrono::minutes(8),
                   R"({"cpus":2,"memory_gib":4,"gpus":0,"walltime_minutes":60,"nodes":1})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json simulation = verified_summary(server, job, "pipeline_summary.json").at("simulation");
    EXPECT_EQ(simulation.at("threads").as_int64(), 2) << write_json(simulation);
    EXPECT_EQ(simulation.at("thread_setting").as_string(), "QUVELA_CPUS");
    EXPECT_EQ(write_json(simulation.at("equilibration_phases")), R"(["NVT","NPT"])");
    expect_progress_of_each_phase(job, "gromacs", 100, 400);

    const auto text_of = [&](const std::string& suffix) {
        const Json* artifact = artifact_ending(job, suffix);
        if (!artifact) {
            ADD_FAILURE() << suffix << " is not among the artifacts: " << write_json(job.artifacts);
            return std::string();
        }
        return server.download(job, *artifact).body;
    };
    for (const char* phase : {"nvt", "npt"})
        for (const char* kind : {".mdp", ".tpr", ".gro", ".cpt", ".edr", ".xtc"})
            EXPECT_NE(artifact_ending(job, std::string("01_preparation/") + phase + kind), nullptr) << phase << kind;
    const std::regex ntomp_2(R"(gmx mdrun -deffnm \w+ -ntmpi 1 -ntomp 2 )");
    for (const char* log : {"01_preparation/em.log", "01_preparation/nvt.log", "01_preparation/npt.log",
                            "02_simulation/prod.log"}) {
        SCOPED_TRACE(log);
        const std::string text = text_of(log);
        EXPECT_TRUE(std::regex_search(text, ntomp_2)) << text.substr(0, 3000);
        EXPECT_THAT(text, HasSubstr("Using 2 OpenMP threads"));
    }
    const std::regex nsteps_100(R"(\n\s*nsteps\s*=\s*100\n)");
    const std::string nvt = text_of("01_preparation/nvt.log"), npt = text_of("01_preparation/npt.log");
    EXPECT_TRUE(std::regex_search(nvt, nsteps_100));
    EXPECT_TRUE(std::regex_search(nvt, std::regex(R"(\n\s*pcoupl\s*=\s*No\n)")));
    EXPECT_TRUE(std::regex_search(npt, nsteps_100));
    EXPECT_TRUE(std::regex_search(npt, std::regex(R"(\n\s*pcoupl\s*=\s*C-rescale\n)")));
    EXPECT_TRUE(std::regex_search(npt, std::regex(R"(\n\s*refcoord-scaling\s*=\s*COM\n)"))) << npt.substr(0, 6000);
    EXPECT_THAT(text_of("01_preparation/grompp-npt.log"), HasSubstr("-c nvt.gro -r nvt.gro"));
    EXPECT_THAT(text_of("01_preparation/grompp-npt.log"), HasSubstr("-t nvt.cpt"));
    EXPECT_THAT(text_of("02_simulation/grompp-prod.log"),
                HasSubstr("-c ../01_preparation/npt.gro -t ../01_preparation/npt.cpt"));

    for (const std::string& message : messages(job))
        for (const char* noise : {"deprecated", "Deprecat", "xdrlib", "simtk"})
            EXPECT_EQ(message.find(noise), std::string::npos) << message;

    // The report alone in a folder of its own, as a browser saves it.
    std::string report = text_of("04_report/report.html");
    std::size_t plots = 0;
    for (const Json& artifact : job.artifacts.as_array()) {
        const std::string name = artifact.at("logical_name").as_string();
        plots += name.find("03_analysis/") != std::string::npos && name.ends_with(".png");
    }
    ASSERT_GE(plots, 3u);
    std::size_t embedded = 0;
    for (std::size_t at = 0; (at = report.find(R"(<img src="data:image/png;base64,)", at)) != std::string::npos; ++at)
        ++embedded;
    EXPECT_EQ(embedded, plots);
    EXPECT_EQ(report.find("03_analysis"), std::string::npos);
    const fs::path downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    {
        std::ofstream(downloads / "report.html", std::ios::binary) << report;
    }
    const fs::path screenshots = fs::path(QUVELA_BINARY_DIR) / "tests/end_to_end/screenshots";
    const std::int64_t shown = white_pixels_in_chromium(downloads / "report.html", screenshots / "gromacs-report.png");
    EXPECT_GE(shown, static_cast<std::int64_t>(plots) * 150000) << "see " << screenshots / "gromacs-report.png";

    // The same page with its plots linked as they lie in the run's outputs,
    // downloaded alone: the measure tells shown plots from missing ones.
    for (std::size_t at = 0; (at = report.find("data:image/png;base64,", at)) != std::string::npos;) {
        const std::size_t end = report.find('"', at);
        report.replace(at, end - at, "../03_analysis/rmsd.png");
    }
    {
        std::ofstream(downloads / "linked.html", std::ios::binary) << report;
    }
    const std::int64_t linked = white_pixels_in_chromium(downloads / "linked.html", screenshots / "gromacs-report-linked.png");
    EXPECT_GE(linked, 0);
    EXPECT_LT(linked, 20000);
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
    EXPECT_EQ(provenance_software(server, job),
              (std::vector<SoftwareRecord>{python_package("MDAnalysis", "MDAnalysis", "MDAnalysis"),
                                           python_package("NumPy", "numpy", "numpy"),
                                           python_package("Matplotlib", "matplotlib", "matplotlib")}));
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
    EXPECT_EQ(provenance_software(server, job),
              (std::vector<SoftwareRecord>{program("xTB", summary.at("engine").at("executable").as_string(),
                                                   "--version", "xtb version ")}));
    const auto& frames = summary.at("frames").as_array();
    ASSERT_EQ(frames.size(), 5u);
    // Near -5.08 Eh for GFN2 water; stretching the bond from 0.96 to 1.30
    // Angstrom costs energy, the minimum lies near the equilibrium length.
    EXPECT_NEAR(number(frames[1].at("total_energy_hartree")), -5.08, 0.05);
    EXPECT_LT(number(frames[1].at("relative_energy_kcal_mol")), 0.0);
    EXPECT_GT(number(frames[4].at("relative_energy_kcal_mol")), 10.0);
    EXPECT_EQ(summary.at("highest_frame").as_int64(), 5);
    // The scan climbs to its end: no barrier on it, only its reaction energy.
    EXPECT_TRUE(summary.at("barrier_kcal_mol").is_null()) << write_json(summary);
    EXPECT_TRUE(summary.at("barrier_frame").is_null());
    EXPECT_EQ(number(summary.at("reaction_energy_kcal_mol")), number(frames[4].at("relative_energy_kcal_mol")));
    const double stretched = number(frames[4].at("total_energy_hartree"));
    const double relaxed = number(frames[1].at("total_energy_hartree"));

    // Out to the same stretch and back: the top is interior, its barrier is
    // measured from the lowest frame before it, and the path ends where it
    // began.
    const FinishedJob there_and_back = server.run(
        "chemistry.qmmm",
        R"([{"logical_name":"frames","uri":")" + file_uri(FIXTURES / "chemistry/water-oh-out-and-back.xyz") +
            R"("}])",
        R"({"label":"O-H out and back"})");
    ASSERT_EQ(there_and_back.state, "succeeded") << server.describe(there_and_back);
    const Json path = verified_summary(server, there_and_back, "workflow-result.json");
    EXPECT_EQ(path.at("barrier_frame").as_int64(), 3);
    EXPECT_EQ(path.at("barrier_reference_frame").as_int64(), 1);
    EXPECT_NEAR(number(path.at("barrier_kcal_mol")), (stretched - relaxed) * 627.509474, 1e-5);
    EXPECT_NEAR(number(path.at("reaction_energy_kcal_mol")), 0.0, 1e-5);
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
    EXPECT_EQ(provenance_software(server, job),
              (std::vector<SoftwareRecord>{python_package("ASE", "ase", "ase"), python_package("NumPy", "numpy", "numpy"),
                                           python_package("SciPy", "scipy", "scipy"),
                                           python_package("Matplotlib", "matplotlib", "matplotlib")}));
}

// Docking: the receptor is met-enkephalin as Open Babel prepared it for the
// test, the ligand a seeded RDKit phenol; a small box around the peptide and
// a short search keep each run to seconds.
const fs::path DOCKING = FIXTURES / "docking";
const std::string DOCKING_BOX = R"("center":[2.0,30.85,33.48],"box_size":[12,12,12],"protonation_reviewed":true,)"
                                R"("exhaustiveness":2,"num_modes":4)";

std::string artifact_text(const ServerProcess& server, const FinishedJob& job, const std::string& suffix) {
    const Json* artifact = artifact_ending(job, suffix);
    if (!artifact) {
        ADD_FAILURE() << suffix << " is not among the artifacts: " << write_json(job.artifacts);
        return "";
    }
    return server.download(job, *artifact).body;
}

// The "REMARK VINA RESULT" lines of poses in PDBQT: each mode's affinity and
// RMSD bounds as Vina wrote them.
std::vector<std::string> vina_results(const std::string& poses) {
    std::vector<std::string> out;
    std::istringstream in(poses);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("REMARK VINA RESULT:")) out.push_back(line);
    return out;
}

// AutoDock Vina called directly, here, without the control plane, on the
// receptor and the ligand as the run prepared it, with the run's seed, box
// and search settings.
std::vector<std::string> vina_directly(const fs::path& scratch, const fs::path& receptor,
                                       const std::string& prepared_ligand, const Json& summary,
                                       std::int64_t num_modes, double energy_range) {
    fs::create_directories(scratch);
    {
        std::ofstream out(scratch / "ligand.pdbqt", std::ios::binary);
        out << prepared_ligand;
    }
    const std::string settings = write_json(Json::object({
        {"center", summary.at("center_A")},
        {"size", summary.at("box_size_A")},
        {"seed", summary.at("random_seed")},
        {"exhaustiveness", summary.at("exhaustiveness")},
        {"num_modes", Json(num_modes)},
        {"energy_range", Json(energy_range)},
    }));
    const std::string poses = quvela::testing::python_output(R"PY(
import json, subprocess, sys
receptor, ligand, out, settings = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
argv = ["/usr/bin/vina", "--receptor", receptor, "--ligand", ligand, "--out", out, "--cpu", "1",
        "--seed", str(settings["seed"]), "--exhaustiveness", str(settings["exhaustiveness"]),
        "--num_modes", str(settings["num_modes"]), "--energy_range", repr(settings["energy_range"])]
for axis, c, s in zip("xyz", settings["center"], settings["size"]):
    argv += ["--center_" + axis, repr(c), "--size_" + axis, repr(s)]
subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
sys.stdout.write(open(out).read())
)PY",
                                                              "",
                                                              {receptor.string(), (scratch / "ligand.pdbqt").string(),
                                                               (scratch / "poses.pdbqt").string(), settings});
    return vina_results(poses);
}

// The affinities of a summary's poses, as Vina's lines give them.
void expect_affinities_of(const Json& poses, const std::vector<std::string>& direct) {
    ASSERT_EQ(poses.size(), direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
        std::istringstream fields(direct[i].substr(std::string("REMARK VINA RESULT:").size()));
        double affinity = 0;
        fields >> affinity;
        EXPECT_EQ(number(poses.as_array()[i].at("affinity_kcal_mol")), affinity) << direct[i];
        EXPECT_EQ(poses.as_array()[i].at("pose").as_int64(), static_cast<std::int64_t>(i + 1));
    }
}

// Debian's docking programs as the docking workflows list them: Vina's
// executable, Open Babel in Meeko's place, and Matplotlib for the plot.
std::vector<SoftwareRecord> DEBIAN_DOCKING_SOFTWARE(std::vector<SoftwareRecord> extra = {}) {
    std::vector<SoftwareRecord> records{program("AutoDock Vina", "/usr/bin/vina", "--version", "AutoDock Vina v")};
    records.insert(records.end(), extra.begin(), extra.end());
    records.push_back(program("Open Babel", "/usr/bin/obabel", "-V", "Open Babel "));
    records.push_back(python_package("Matplotlib", "matplotlib", "matplotlib"));
    return records;
}

TEST(RealScience, DockingOnTheFormsCoresScoresAsVinaCalledDirectlyOnThePreparedFiles) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path(), {"OMP_NUM_THREADS"});
    const FinishedJob job = server.run(
        "drug.protein_ligand",
        R"([{"logical_name":"receptor","uri":")" + file_uri(DOCKING / "met-enkephalin-receptor.pdbqt") +
            R"("},{"logical_name":"ligand","uri":")" + file_uri(DOCKING / "phenol.sdf") + R"("}])",
        "{" + DOCKING_BOX + R"(,"energy_range":4.0,"label":"Phenol on the peptide"})", std::chrono::minutes(8),
        R"({"cpus":2,"memory_gib":4,"gpus":0,"walltime_minutes":60,"nodes":1})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "docking_results.json");
    // Debian's Vina is its executable; Meeko is not packaged, Open Babel is.
    const Json& engine = summary.at("engine");
    EXPECT_EQ(engine.at("name").as_string(), "AutoDock Vina");
    EXPECT_EQ(engine.at("version").as_string(), "1.2.3");
    EXPECT_EQ(engine.at("executable").as_string(), "/usr/bin/vina");
    EXPECT_THAT(engine.at("platform").as_string(), HasSubstr("ligand preparation: Open Babel 3.1.1"));
    EXPECT_EQ(summary.at("ligand_preparation").at("tool").as_string(), "Open Babel");
    // The provenance names the Vina that docked and the preparer, each as
    // the program itself reports its version.
    EXPECT_EQ(provenance_software(server, job), DEBIAN_DOCKING_SOFTWARE());
    EXPECT_EQ(summary.at("exhaustiveness").as_int64(), 2);
    EXPECT_EQ(summary.at("cpu").as_int64(), 2);
    EXPECT_EQ(summary.at("cpu_source").as_string(), "QUVELA_CPUS");
    EXPECT_THAT(artifact_text(server, job, "docking/vina.log"), HasSubstr("CPU: 2\n"));
    // A seed of the run's own, recorded, so that the run can be repeated.
    EXPECT_GT(summary.at("random_seed").as_int64(), 0);
    EXPECT_EQ(summary.at("random_seed"), summary.at("configured_random_seed"));
    for (const char* file : {"docking/poses.pdbqt", "docking/poses.sdf", "docking/scores.csv", "docking/vina.log",
                             "docking/report.md", "docking/ligand_prepared.pdbqt"})
        EXPECT_NE(artifact_ending(job, file), nullptr) << file;

    const std::string poses = artifact_text(server, job, "docking/poses.pdbqt");
    const std::vector<std::string> direct =
        vina_directly(dir.path() / "direct", DOCKING / "met-enkephalin-receptor.pdbqt",
                      artifact_text(server, job, "docking/ligand_prepared.pdbqt"), summary, 4, 4.0);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(vina_results(poses), direct);
    expect_affinities_of(summary.at("poses"), direct);
    EXPECT_EQ(summary.at("returned_modes").as_int64(), static_cast<std::int64_t>(direct.size()));
    EXPECT_EQ(number(summary.at("best_affinity_kcal_mol")), number(summary.at("poses").as_array()[0].at("affinity_kcal_mol")));
    // The SDF holds every pose, the table every mode's score.
    const std::string sdf = artifact_text(server, job, "docking/poses.sdf");
    std::size_t records = 0;
    for (std::size_t at = sdf.find("$$$$"); at != std::string::npos; at = sdf.find("$$$$", at + 4)) ++records;
    EXPECT_EQ(records, direct.size());
    std::istringstream table(artifact_text(server, job, "docking/scores.csv"));
    std::vector<std::string> rows;
    for (std::string line; std::getline(table, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), direct.size() + 1);
    EXPECT_EQ(rows[0], "pose,affinity_kcal_mol,rmsd_lower_bound_A,rmsd_upper_bound_A");
}

TEST(RealScience, ScreeningFiltersTheLibraryAndDocksItsPrioritisedCompoundsAsVinaDoes) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    // Five rows: phenol, palmitic acid (14 rotatable bonds: Veber refuses
    // it), an unreadable SMILES, benzamide and toluene; the two most
    // drug-like by QED that pass are docked.
    const FinishedJob job = server.run(
        "drug.virtual_screening",
        R"([{"logical_name":"receptor","uri":")" + file_uri(DOCKING / "met-enkephalin-receptor.pdbqt") +
            R"("},{"logical_name":"library","uri":")" + file_uri(DOCKING / "library.csv") + R"("}])",
        "{" + DOCKING_BOX + R"(,"filters":["lipinski","veber"],"top_n":2})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "RDKit+AutoDock Vina");
    EXPECT_EQ(provenance_software(server, job),
              DEBIAN_DOCKING_SOFTWARE({python_package("RDKit", "rdkit", "rdkit")}));
    EXPECT_EQ(summary.at("library_size").as_int64(), 5);
    EXPECT_EQ(summary.at("passed_filters").as_int64(), 3);
    EXPECT_EQ(summary.at("docked").as_int64(), 2);
    // The run carries no seed: its 0 is docked with a fixed seed of Vina's
    // range (Vina draws a random one for 0).
    EXPECT_EQ(summary.at("configured_random_seed").as_int64(), 0);
    EXPECT_EQ(summary.at("random_seed").as_int64(), 1);
    std::map<std::string, std::string> status;
    std::istringstream properties(artifact_text(server, job, "screening/properties.csv"));
    for (std::string line; std::getline(properties, line);) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() > 3) status[cells[1]] = cells[3];
    }
    EXPECT_EQ(status["palmitic acid"], "failed veber");
    EXPECT_EQ(status["unreadable"], "unparsable SMILES");
    EXPECT_EQ(status["toluene"], "passed");  // passed, but below the top two by QED
    EXPECT_EQ(status["benzamide"], "docked");
    EXPECT_EQ(status["phenol"], "docked");

    std::vector<double> best;
    for (const Json& compound : summary.at("compounds").as_array()) {
        const std::string stem = compound.at("files").as_string();
        SCOPED_TRACE(stem);
        const std::vector<std::string> direct = vina_directly(
            dir.path() / stem, DOCKING / "met-enkephalin-receptor.pdbqt",
            artifact_text(server, job, "screening/" + stem + "/ligand_prepared.pdbqt"), summary, 4, 3.0);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(vina_results(artifact_text(server, job, "screening/" + stem + "/poses.pdbqt")), direct);
        expect_affinities_of(compound.at("poses"), direct);
        best.push_back(number(compound.at("best_affinity_kcal_mol")));
    }
    ASSERT_EQ(best.size(), 2u);
    // The ranking orders the docked compounds by their best score.
    const auto& ranking = summary.at("ranking").as_array();
    ASSERT_EQ(ranking.size(), 2u);
    EXPECT_LE(number(ranking[0].at("best_affinity_kcal_mol")), number(ranking[1].at("best_affinity_kcal_mol")));
    EXPECT_EQ(std::min(best[0], best[1]), number(ranking[0].at("best_affinity_kcal_mol")));
}

TEST(RealScience, EnzymeScreenDocksTheSubstrateIntoEachCandidateAndRanksThemAsVinaScoresThem) {
    quvela::testing::TempDir dir;
    ServerProcess server(PROGRAM, dir.path());
    // Two candidates in the archive: the folded peptide and its extended
    // backbone, moved onto the same centre.
    const FinishedJob job = server.run(
        "enzyme.discovery",
        R"([{"logical_name":"candidate_archive","uri":")" + file_uri(DOCKING / "enzyme-candidates.zip") +
            R"("},{"logical_name":"ligand","uri":")" + file_uri(DOCKING / "phenol.sdf") + R"("}])",
        "{" + DOCKING_BOX + "}");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "AutoDock Vina candidate screen");
    EXPECT_EQ(provenance_software(server, job), DEBIAN_DOCKING_SOFTWARE());
    EXPECT_EQ(summary.at("random_seed").as_int64(), 1);
    const std::string ligand = artifact_text(server, job, "enzyme_screen/ligand_prepared.pdbqt");
    std::map<std::string, double> best;
    for (const Json& candidate : summary.at("candidates").as_array()) {
        const std::string stem = candidate.at("files").as_string();
        SCOPED_TRACE(stem);
        // The receptor docked is the archive's, delivered with the results.
        const fs::path receptor = dir.path() / (stem + "-receptor.pdbqt");
        {
            std::ofstream out(receptor, std::ios::binary);
            out << artifact_text(server, job, "enzyme_screen/" + stem + "/receptor.pdbqt");
        }
        const std::vector<std::string> direct = vina_directly(dir.path() / stem, receptor, ligand, summary, 4, 3.0);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(vina_results(artifact_text(server, job, "enzyme_screen/" + stem + "/poses.pdbqt")), direct);
        expect_affinities_of(candidate.at("poses"), direct);
        best[candidate.at("name").as_string()] = number(candidate.at("best_affinity_kcal_mol"));
    }
    ASSERT_EQ(best.size(), 2u);
    const auto& ranking = summary.at("ranking").as_array();
    ASSERT_EQ(ranking.size(), 2u);
    const std::string first = best["folded peptide"] <= best["extended backbone"] ? "folded peptide" : "extended backbone";
    EXPECT_EQ(ranking[0].at("name").as_string(), first);
    EXPECT_EQ(ranking[0].at("rank").as_int64(), 1);
    EXPECT_EQ(number(ranking[0].at("best_affinity_kcal_mol")), best[first]);
    EXPECT_THAT(artifact_text(server, job, "enzyme_screen/ranking.csv"), HasSubstr("1," + first + ","));
}

// What an independent client (curl) gets from the stand-in for a sequence:
// the PDB text and its CA atoms' B-factors on the 0-100 scale.
struct Folded {
    std::string pdb;
    std::vector<double> plddt;
};

Folded fold_directly(const quvela::testing::EsmFoldStandIn& service, const std::string& sequence) {
    const Json answer = parse_json(quvela::testing::python_output(R"PY(
import json, subprocess, sys
pdb = subprocess.run(["curl", "-sS", "--fail", "--noproxy", "*", "-X", "POST", "--data-binary", sys.argv[2],
                      "-H", "Content-Type: text/plain", sys.argv[1]],
                     stdout=subprocess.PIPE, check=True).stdout.decode("ascii")
plddt = [round(float(l[60:66]) * 100, 4) for l in pdb.splitlines() if l.startswith("ATOM") and l[12:16] == " CA "]
print(json.dumps({"pdb": pdb, "plddt": plddt}))
)PY",
                                                                  "", {service.url(), sequence}));
    Folded out{answer.at("pdb").as_string(), {}};
    for (const Json& v : answer.at("plddt").as_array()) out.plddt.push_back(v.as_double());
    return out;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

const std::string VILLIN = "LSDEDFKAVFGMTRSAFANLPLWKQQNLKKEKGLF";

TEST(RealScience, StructurePredictionThroughTheEsmFoldApiKeepsThePerResidueConfidence) {
    quvela::testing::TempDir dir;
    quvela::testing::EsmFoldStandIn service(dir.path() / "esmfold");
    ServerProcess server(PROGRAM, dir.path() / "server", {service.setting()});
    const std::string inputs =
        R"([{"logical_name":"fasta","uri":")" + file_uri(FIXTURES / "prediction/villin-hp35.fasta") + R"("}])";
    const FinishedJob job = server.run("protein.structure_prediction", inputs, R"({"method":"esmfold_api"})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "ESMFold API");
    EXPECT_EQ(summary.at("engine").at("executable").as_string(), service.url());
    EXPECT_EQ(provenance_software(server, job),
              (std::vector<SoftwareRecord>{{"ESMFold API", "foldSequence/v1", service.url()}}));
    EXPECT_EQ(summary.at("sequence").as_string(), VILLIN);
    EXPECT_EQ(service.folded(), std::vector<std::string>{VILLIN});

    // The structure is the service's answer byte for byte, its confidence
    // column included; the table and the summary carry the same pLDDT.
    const Folded direct = fold_directly(service, VILLIN);
    ASSERT_EQ(direct.plddt.size(), VILLIN.size());
    const Json* pdb = artifact_of(job, "prediction/predicted.pdb");
    ASSERT_NE(pdb, nullptr) << write_json(job.artifacts);
    EXPECT_EQ(server.download(job, *pdb).body, direct.pdb);
    const Json* table = artifact_of(job, "prediction/plddt.csv");
    ASSERT_NE(table, nullptr);
    std::istringstream rows(server.download(job, *table).body);
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "chain,residue_number,residue_name,plddt");
    for (std::size_t i = 0; std::getline(rows, line); ++i) {
        ASSERT_LT(i, direct.plddt.size());
        EXPECT_DOUBLE_EQ(std::stod(line.substr(line.rfind(',') + 1)), direct.plddt[i]) << line;
        if (i == 0) EXPECT_EQ(line.substr(0, 10), "A,1,LEU,94");
    }
    const Json& confidence = summary.at("confidence");
    EXPECT_EQ(confidence.at("residues").as_int64(), 35);
    EXPECT_NEAR(number(confidence.at("mean_plddt")), mean(direct.plddt), 1e-4);
    EXPECT_EQ(number(confidence.at("minimum_plddt")), *std::min_element(direct.plddt.begin(), direct.plddt.end()));
    EXPECT_EQ(number(confidence.at("maximum_plddt")), *std::max_element(direct.plddt.begin(), direct.plddt.end()));
    for (const char* name : {"prediction/plddt.svg", "prediction/report.html"})
        EXPECT_NE(artifact_of(job, name), nullptr) << name;

    // A sequence the service refuses fails the run with its HTTP status.
    const fs::path long_fasta = dir.path() / "long.fasta";
    std::ofstream(long_fasta) << ">long\n" << std::string(401, 'M') << "\n";
    const FinishedJob refused = server.run("protein.structure_prediction",
                                           R"([{"logical_name":"fasta","uri":")" + file_uri(long_fasta) + R"("}])",
                                           R"({"method":"esmfold_api"})");
    EXPECT_EQ(refused.state, "failed");
    EXPECT_THAT(write_json(refused.events), HasSubstr("the ESMFold API answered HTTP 413"));
}

TEST(RealScience, MutationScanThroughTheEsmFoldApiTabulatesEachSubstitutionsChange) {
    quvela::testing::TempDir dir;
    quvela::testing::EsmFoldStandIn service(dir.path() / "esmfold");
    ServerProcess server(PROGRAM, dir.path() / "server", {service.setting()});
    const std::string inputs =
        R"([{"logical_name":"base_fasta","uri":")" + file_uri(FIXTURES / "prediction/villin-hp35.fasta") +
        R"("},{"logical_name":"mutations","uri":")" + file_uri(FIXTURES / "prediction/villin-hp35-mutations.csv") +
        R"("}])";
    const FinishedJob job =
        server.run("protein.mutation_scan", inputs, R"({"prediction_method":"esmfold_api","validation_ns":0})");
    ASSERT_EQ(job.state, "succeeded") << server.describe(job);
    const Json summary = verified_summary(server, job, "workflow-result.json");
    EXPECT_EQ(summary.at("engine").at("name").as_string(), "ColabFold/ESMFold");
    EXPECT_EQ(provenance_software(server, job),
              (std::vector<SoftwareRecord>{{"ESMFold API", "foldSequence/v1", service.url()}}));
    std::string f6a = VILLIN, k24m = VILLIN;
    f6a[5] = 'A';
    k24m[23] = 'M';
    EXPECT_EQ(service.folded(), (std::vector<std::string>{VILLIN, f6a, k24m}));

    const Folded wild = fold_directly(service, VILLIN);
    const std::vector<std::pair<std::string, Folded>> mutants{{"F6A", fold_directly(service, f6a)},
                                                              {"K24M", fold_directly(service, k24m)}};
    const auto& changes = summary.at("changes").as_array();
    ASSERT_EQ(changes.size(), 2u);
    const Json* table = artifact_of(job, "mutation_scan/mutations.csv");
    ASSERT_NE(table, nullptr) << write_json(job.artifacts);
    std::istringstream rows(server.download(job, *table).body);
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "mutation,position,wild_type,mutant,mean_plddt,delta_mean_plddt,site_plddt,delta_site_plddt");
    for (std::size_t i = 0; i < mutants.size(); ++i) {
        const auto& [name, folded] = mutants[i];
        SCOPED_TRACE(name);
        const Json& change = changes[i];
        const std::size_t site = static_cast<std::size_t>(change.at("position").as_int64()) - 1;
        EXPECT_EQ(change.at("mutation").as_string(), name);
        EXPECT_NEAR(number(change.at("mean_plddt")), mean(folded.plddt), 1e-4);
        EXPECT_NEAR(number(change.at("delta_mean_plddt")), mean(folded.plddt) - mean(wild.plddt), 2e-4);
        EXPECT_NEAR(number(change.at("delta_site_plddt")), folded.plddt[site] - wild.plddt[site], 1e-4);
        ASSERT_TRUE(std::getline(rows, line));
        EXPECT_TRUE(line.starts_with(name + "," + std::to_string(site + 1) + ",")) << line;
        const Json* pdb = artifact_of(job, "mutation_scan/" + name + "/predicted.pdb");
        ASSERT_NE(pdb, nullptr);
        EXPECT_EQ(server.download(job, *pdb).body, folded.pdb);
    }
    EXPECT_NE(artifact_of(job, "mutation_scan/report.html"), nullptr);
}

}  // namespace
}  // namespace quvela::e2e
