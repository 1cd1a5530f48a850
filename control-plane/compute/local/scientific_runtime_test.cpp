// Discovery and probe against Debian's python3 and a real virtual
// environment; the installers against fake conda-family and pip programs
// that record how they were called.
#include "compute/local/scientific_runtime.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "compute/local/local_backend.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "core/process.hpp"
#include "support/eventually.hpp"
#include "support/programs.hpp"
#include "support/python.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::ComputeProfile;

using quvela::testing::control_plane_program;

using quvela::testing::run;

// Parent directories are made first because callers name paths such as "failing/python3" in a
// fresh temporary directory, and ofstream does not create directories. The stream is a temporary,
// so the file is flushed and closed at the end of that statement, before the mode changes and
// before anything runs it; Linux refuses to execute a file that is still open for writing. An
// existing script at the path is overwritten.
void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// A file that does not exist gives an empty list, just as an empty file does, so a comparison with
// expected lines fails with a readable difference instead of an exception. Line ends are dropped,
// and a last line without one still counts.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A process that no longer runs: gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
    // When the process is gone the stream fails to open and the text stays empty, which is the
    // first way to answer true.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) return true;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a closing parenthesis, so the search is for the last one. In "42 (sleep) Z 1" it
    // is found at index 9 and the state is at index 11. Text too short to hold a state counts as
    // still running.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Sets an environment variable for the length of a scope, or unsets it when given no value, and
// puts back what was there before. The environment belongs to the whole process and started
// programs inherit it, so the object has to be alive while the code that reads the variable runs.
// The name is kept as a pointer, not copied, and must outlive the object; the callers pass
// literals.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty means the variable was not set at all, which differs from being set to an empty text:
    // the destructor then unsets it instead of setting it to "".
    std::optional<std::string> old_;
};

// Without an interpreter the key is left out of the configuration altogether, not written as null.
ComputeProfile local_profile(std::optional<std::string> scientific_python) {
    ComputeProfile profile;
    profile.name = "this computer";
    profile.backend_type = ComputeBackendType::local;
    profile.config = scientific_python ? Json::object({{"scientific_python", Json(*scientific_python)}})
                                       : Json::object();
    return domain::build(profile);
}

// What Debian's python3 itself says of one package: its own version, else
// its distribution's, "unknown", or null when it does not import.
Json debian_package_version(const std::string& module) {
    // The same name serves as import name and as distribution name, and it is pasted into the
    // program unquoted, so it must be a plain module name. A failed import prints a bare null,
    // which parses to a JSON null; an imported module prints a JSON string, so the caller can tell
    // "not there" from the text "unknown".
    quvela::testing::PythonResult result = quvela::testing::run_python(
        "import json\nfrom importlib import metadata\ntry:\n    import " + module +
        " as m\nexcept Exception:\n    print('null')\nelse:\n    v = getattr(m, '__version__', None)\n"
        "    if v is None:\n        try:\n            v = metadata.version('" + module + "')\n"
        "        except Exception:\n            v = 'unknown'\n    print(json.dumps(str(v)))\n");
    return parse_json(text::strip(result.out));
}

// The upstream version of an installed Debian package, as dpkg records it
// (epoch and Debian revision cut off).
std::string dpkg_upstream_version(const std::string& package) {
    process::Options options;
    options.executable = "/usr/bin/dpkg-query";
    options.arguments = {"-W", "-f=${Version}", package};
    options.standard_output = process::Stream::pipe();
    const process::Completed done = process::run(options, process::Limits{.time_limit = Duration{30'000}});
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // stand in a function that gives a string.
    EXPECT_EQ(done.exit_status, 0) << package;
    std::string version = done.output;
    // The epoch ends at the first colon, the Debian revision begins at the last dash, so dashes
    // inside the upstream version survive: "1:2.3-rc1-4" becomes "2.3-rc1-4" and then "2.3-rc1". A
    // version without either mark is left as it is.
    if (const std::size_t colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
    if (const std::size_t dash = version.rfind('-'); dash != std::string::npos) version.erase(dash);
    return version;
}

TEST(ScientificRuntime, DiscoveryProbesDebianPythonByItsConfiguredPath) {
    quvela::testing::TempDir dir;
    LocalBackend backend({dir / "jobs", control_plane_program()});
    asio::io_context loop;
    ComputeProfile profile = local_profile("/usr/bin/python3");
    domain::CapabilitySnapshot snapshot = run(loop, backend.discover_capabilities(profile));

    EXPECT_EQ(snapshot.profile_id, profile.id);
    HostNames host = host_names();
    EXPECT_EQ(snapshot.operating_system, host.system + " " + host.release);
    EXPECT_EQ(snapshot.scheduler, "local");
    EXPECT_TRUE(snapshot.queues.empty());
    // Debian's interpreter refuses pip (its environment is the system's).
    EXPECT_EQ(snapshot.features, (std::set<std::string>{"event_stream", "structured_exec", "atomic_artifacts",
                                                        "restart_recovery", "pip_externally_managed"}));
    // A link to python3.11, yet reported (and run) as configured.
    EXPECT_EQ(snapshot.engines.at("python").as_string(), "/usr/bin/python3");
    EXPECT_EQ(snapshot.engines.at("numpy"), debian_package_version("numpy"));

    // Import name and the label used in warnings. The order matters: the expected warnings are
    // gathered in it and compared with the snapshot's as a whole list, so a package added to or
    // moved in the probe needs the same change here.
    const std::vector<std::pair<std::string, std::string>> packages = {
        {"openmm", "OpenMM"},       {"pdbfixer", "PDBFixer"},      {"MDAnalysis", "MDAnalysis"},
        {"numpy", "NumPy"},         {"matplotlib", "Matplotlib"},  {"vina", "AutoDock Vina"},
        {"meeko", "Meeko"},         {"rdkit", "RDKit"},            {"ase", "ASE"},
        {"mace", "MACE"},           {"torch", "PyTorch"}};
    std::vector<std::string> expected_warnings;
    for (const auto& [module, label] : packages) {
        Json version = debian_package_version(module);
        // Snapshot keys are lower case while the import name keeps its capitals: "MDAnalysis" is
        // imported under that name but looked up as "mdanalysis".
        const Json* reported = snapshot.engines.find(text::ascii_lower(module));
        // Which packages are installed may differ between machines, so the expectation follows
        // what Python itself says. A package that does not import must be absent from the engines
        // and named in a warning; one that does must carry the very same version.
        if (version.is_null()) {
            EXPECT_EQ(reported, nullptr) << module;
            expected_warnings.push_back("Scientific runtime is missing " + label + ".");
        } else {
            ASSERT_NE(reported, nullptr) << module;
            EXPECT_EQ(*reported, version) << module;
        }
    }
    // This warning comes after those for packages, and either engine alone is enough to keep it
    // away.
    if (!snapshot.engines.contains("gmx") && !snapshot.engines.contains("openmm"))
        expected_warnings.push_back("No runnable GROMACS or OpenMM engine was discovered.");
    EXPECT_EQ(snapshot.warnings, expected_warnings);
}

// PDBFixer has no __version__ attribute; the environment check still names
// the version that dpkg installed, read from the package's metadata.
TEST(ScientificRuntime, ProbeReadsPdbFixersVersionFromItsInstalledMetadata) {
    Json probe = inspect_python_runtime("/usr/bin/python3");
    // Stops here with the whole probe printed when the member is null, since reading it as a
    // string on the next line would make no sense then. The expected version comes from dpkg, a
    // source independent of Python's metadata.
    ASSERT_TRUE(probe.at("pdbfixer").is_string()) << write_json(probe);
    EXPECT_EQ(probe.at("pdbfixer").as_string(), dpkg_upstream_version("python3-pdbfixer"));
}

// Debian's AutoDock Vina is an executable without a Python module, and Open
// Babel prepares ligands in Meeko's place: discovery finds both and reads
// the versions they report, which the environment check weighs against the
// catalogue's minimums.
TEST(ScientificRuntime, DiscoveryFindsDebiansVinaAndOpenBabelExecutablesWithTheirVersions) {
    quvela::testing::TempDir dir;
    LocalBackend backend({dir / "jobs", control_plane_program()});
    asio::io_context loop;
    domain::CapabilitySnapshot snapshot = run(loop, backend.discover_capabilities(local_profile("/usr/bin/python3")));
    // Asks the program directly, with standard error merged into the output so that the version is
    // caught on whichever stream it is printed. The exit status is not looked at; the text alone
    // is compared.
    const auto reported = [](const char* program, const char* option) {
        process::Options options;
        options.executable = program;
        options.arguments = {option};
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::merged();
        return process::run(options, process::Limits{.time_limit = Duration{30'000}}).output;
    };
    ASSERT_NE(snapshot.engines.find("vina_executable"), nullptr) << write_json(snapshot.engines);
    EXPECT_EQ(snapshot.engines.at("vina_executable").as_string(), "/usr/bin/vina");
    const std::string vina = snapshot.engines.at("vina_executable_version").as_string();
    // The text around the version pins both of its ends. Were the program to print "v1.2.3" and
    // discovery to report "1.2", the searched text "AutoDock Vina v1.2" plus a line end would not
    // be found. The space after Open Babel's version does the same below.
    EXPECT_THAT(reported("/usr/bin/vina", "--version"), ::testing::HasSubstr("AutoDock Vina v" + vina + "\n"));
    EXPECT_EQ(snapshot.engines.at("obabel").as_string(), "/usr/bin/obabel");
    EXPECT_THAT(reported("/usr/bin/obabel", "-V"),
                ::testing::HasSubstr("Open Babel " + snapshot.engines.at("obabel_version").as_string() + " "));
    // Programs whose version no minimum concerns are left unasked.
    EXPECT_EQ(snapshot.engines.find("gmx_version"), nullptr);
    EXPECT_EQ(program_version("gmx", "/usr/bin/true"), std::nullopt);
    // A program that answers nothing readable has no version.
    EXPECT_EQ(program_version("vina_executable", "/usr/bin/true"), std::nullopt);
}

// The probe runs for real against made-up packages, and its object then goes into
// capability_snapshot with a made-up Mac as host, so the Apple case can be checked on Linux too.
TEST(ScientificRuntime, ProbeReportsVersionsMissingLabelsAndPlatforms) {
    // Stand-in packages on PYTHONPATH: an OpenMM with three platforms and a
    // module without a version attribute.
    quvela::testing::TempDir dir;
    // Makes "site" as well as the package directory; both files below need their directory to
    // exist, since ofstream only creates the file.
    fs::create_directories(dir / "site/openmm");
    std::ofstream(dir / "site/openmm/__init__.py")
        << "__version__ = '8.1'\n"
           "class _P:\n    def __init__(self, n): self.n = n\n    def getName(self): return self.n\n"
           "class Platform:\n    names = ['CPU', 'OpenCL', 'CUDA']\n"
           "    @staticmethod\n    def getNumPlatforms(): return 3\n"
           "    @staticmethod\n    def getPlatform(i): return _P(Platform.names[i])\n";
    std::ofstream(dir / "site/vina.py") << "x = 1\n";
    ScopedVariable path("PYTHONPATH", (dir / "site").string());
    Json probe = inspect_python_runtime("/usr/bin/python3");
    EXPECT_EQ(probe.at("openmm"), Json("8.1"));
    // A module that imports but gives no version is still present: it is reported as "unknown",
    // not as null, and so must not show up among the missing labels checked below.
    EXPECT_EQ(probe.at("vina"), Json("unknown"));
    EXPECT_EQ(probe.at("platforms"), Json::array({"CPU", "OpenCL", "CUDA"}));
    EXPECT_EQ(probe.at("python").as_string(), text::strip(quvela::testing::python_output(
                                                   "import sys; print(sys.version.split()[0])")));
    // Apart from the two lists, the members are versions and may be a string or null, nothing
    // else.
    for (const JsonMember& member : probe.as_object()) {
        if (member.first == "missing" || member.first == "platforms") continue;
        EXPECT_TRUE(member.second.is_null() || member.second.is_string()) << member.first;
    }
    Json missing = probe.at("missing");
    ASSERT_TRUE(missing.is_array());
    for (const Json& label : missing.as_array()) {
        EXPECT_NE(label, Json("OpenMM"));
        EXPECT_NE(label, Json("AutoDock Vina"));
    }

    // The platforms CPU, OpenCL and CUDA on Darwin with arm64 give "apple_silicon" first, then
    // "opencl" and "cuda" in the probe's order; CPU is no accelerator and is left out. No engine
    // program is passed in, so it is the OpenMM version alone that keeps the no-engine warning
    // away.
    domain::CapabilitySnapshot snapshot =
        capability_snapshot(Uuid::random_v4(), "/usr/bin/python3", probe, {}, {"Darwin", "23.1.0", "arm64"});
    EXPECT_EQ(snapshot.accelerators, (std::vector<std::string>{"apple_silicon", "opencl", "cuda"}));
    EXPECT_EQ(snapshot.engines.at("vina"), Json("unknown"));
    EXPECT_EQ(snapshot.operating_system, "Darwin 23.1.0");
    for (const std::string& warning : snapshot.warnings)
        EXPECT_NE(warning, "No runnable GROMACS or OpenMM engine was discovered.");
}

// The probe's text is parsed, not run, under the grammar of Python 3.8. This catches newer syntax,
// but not a call to a library function that 3.8 lacks.
TEST(ScientificRuntime, ProbeRunsOnPython38) {
    quvela::testing::PythonResult parsed = quvela::testing::run_python(
        "import ast, sys\nast.parse(sys.stdin.read(), feature_version=(3, 8))\n", scientific_runtime_probe());
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
}

TEST(ScientificRuntime, SnapshotOfProbeObjects) {
    struct Case {
        const char* name;
        const char* probe;
        std::vector<std::pair<std::string, fs::path>> engines;
        HostNames host;
        std::vector<std::string> accelerators;
        std::vector<std::string> warnings;
        Json engine_map;
    };
    // The engines' "python" entry is the interpreter's path, not the version that the probe gives
    // under the same name: "3.11.2" in the first case does not appear in the map.
    const Json bare = Json::object({{"python", Json("/env/bin/python3")}});
    // In the second case "missing" and "platforms" are strings where lists belong, so they yield
    // no warning and no accelerator, the empty numpy version is dropped, and arm64 on Linux is not
    // Apple silicon. In the third, CUDA, CPU, OpenCL, cuda shrink to "cuda" and "opencl":
    // lower-cased, the repeat dropped, CPU left out.
    const std::vector<Case> cases = {
        {"nothing found", R"({"python":"3.11.2","platforms":[],"missing":["OpenMM","NumPy"],"numpy":null})", {},
         {"Linux", "6.1", "x86_64"}, {},
         {"Scientific runtime is missing OpenMM.", "Scientific runtime is missing NumPy.",
          "No runnable GROMACS or OpenMM engine was discovered."},
         bare},
        {"gmx without openmm, empty version and non-list members ignored",
         R"({"missing":"OpenMM","platforms":"CUDA","numpy":"","rdkit":"2022.09.3"})",
         {{"gmx", "/usr/bin/gmx"}}, {"Linux", "6.1", "arm64"}, {}, {},
         Json::object({{"python", Json("/env/bin/python3")}, {"gmx", Json("/usr/bin/gmx")},
                       {"rdkit", Json("2022.09.3")}})},
        {"openmm platforms on Linux, versions in table order",
         R"({"torch":"2.1","openmm":"8.1","platforms":["CUDA","CPU","OpenCL","cuda"],"missing":[]})", {},
         {"Linux", "6.1", "x86_64"}, {"cuda", "opencl"}, {},
         Json::object({{"python", Json("/env/bin/python3")}, {"openmm", Json("8.1")}, {"torch", Json("2.1")}})},
    };
    for (const Case& c : cases) {
        domain::CapabilitySnapshot snapshot =
            capability_snapshot(Uuid::random_v4(), "/env/bin/python3", parse_json(c.probe), c.engines, c.host);
        EXPECT_EQ(snapshot.accelerators, c.accelerators) << c.name;
        EXPECT_EQ(snapshot.warnings, c.warnings) << c.name;
        // The maps are compared as written text so that the order of members counts. The third
        // case's probe lists torch before openmm, and the snapshot must still give openmm first.
        EXPECT_EQ(write_json(snapshot.engines, JsonFormat::compact_utf8()),
                  write_json(c.engine_map, JsonFormat::compact_utf8()))
            << c.name;
    }
}

TEST(ScientificRuntime, CandidateThatDoesNotRunOrTimesOutIsSkipped) {
    quvela::testing::TempDir dir;
    // The scripts ignore their arguments, and each fails in its own way: a non-zero exit, no
    // answer within the one-second limit used below, output that is not JSON, and valid JSON that
    // is not an object.
    write_script(dir / "failing/python3", "exit 1\n");
    write_script(dir / "silent/python3", "sleep 30\n");
    write_script(dir / "chatty/python3", "echo 'not json'\n");
    write_script(dir / "array/python3", "echo '[1]'\n");
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";

    write_script(dir / "answering/python3", "echo '{\"python\": \"3.8.10\", \"missing\": []}'\n");

    // The good candidate stands last, so the three failures before it must all be passed over, the
    // silent one after its full second.
    auto [python, probe] = probe_first_answering(
        {dir / "failing/python3", dir / "silent/python3", dir / "chatty/python3", dir / "answering/python3"}, 1s);
    EXPECT_EQ(python, dir / "answering/python3");
    EXPECT_EQ(probe.at("python"), Json("3.8.10"));

    struct Case {
        fs::path candidate;
        const char* kind;
        const char* message;
    };
    const std::vector<Case> alone = {
        {dir / "failing/python3", "RuntimeError", "scientific Python capability probe failed"},
        {dir / "chatty/python3", "RuntimeError", "scientific Python returned an invalid capability probe"},
        {dir / "array/python3", "RuntimeError", "scientific Python returned an invalid capability probe"},
        {dir / "silent/python3", "TimeoutError", "scientific Python capability probe did not finish within 1 seconds"},
    };
    for (const Case& c : alone) {
        try {
            // The second candidate fails too, with the message "capability probe failed". Seeing
            // the first candidate's own kind and message proves that the first error is kept and
            // not replaced by the last one.
            probe_first_answering({c.candidate, dir / "failing/python3"}, 1s);
            ADD_FAILURE() << c.candidate;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind_name(), c.kind) << c.candidate;
            // Compared as C strings, since what() gives a pointer and EXPECT_EQ would compare
            // addresses.
            EXPECT_STREQ(e.what(), c.message) << c.candidate;
        }
    }

    // Finding: a variable naming something that cannot run is passed over;
    // a configured interpreter is the only candidate, usable or not.
    SearchPath search{dir / "failing"};
    {
        // The file exists but has no execute permission. The "failing" interpreter, by contrast,
        // is listed although it exits with 1: finding candidates looks at whether a file can be
        // executed and leaves running it to the probe. The inner scope undoes the variable before
        // it is set anew below.
        ScopedVariable variable("QUVELA_SCIENTIFIC_PYTHON", (dir / "not-executable").string());
        EXPECT_EQ(scientific_python_candidates(LocalProfileConfig{}, search),
                  std::vector<fs::path>{dir / "failing/python3"});
    }
    ScopedVariable variable("QUVELA_SCIENTIFIC_PYTHON", "/usr/bin/python3");
    EXPECT_EQ(scientific_python_candidates(LocalProfileConfig{}, search),
              (std::vector<fs::path>{"/usr/bin/python3", dir / "failing/python3"}));
    // The variable still names a usable interpreter here, so the empty list shows that a
    // configured path which cannot be used does not fall back to anything else.
    EXPECT_TRUE(scientific_python_candidates(LocalProfileConfig{(dir / "missing/python3").string()}, search).empty());
    EXPECT_EQ(scientific_python_candidates(LocalProfileConfig{(dir / "silent/python3").string()}, search),
              std::vector<fs::path>{dir / "silent/python3"});

    // Through the backend: the missing configured interpreter is reported
    // although the variable names a usable one.
    LocalBackend backend({dir / "jobs", control_plane_program()});
    asio::io_context loop;
    ValidationReport report = run(loop, backend.validate_profile(local_profile((dir / "missing/python3").string())));
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.issues.at(0).code, "local.scientific_python_missing");
    // Validation returns a report with an issue, while discovery raises for the same profile, so a
    // caller of discovery must be ready for the exception.
    EXPECT_THROW(run(loop, backend.discover_capabilities(local_profile((dir / "missing/python3").string()))),
                 ValueError);
}

TEST(ScientificRuntime, VirtualEnvironmentRunsInsideItself) {
    quvela::testing::TempDir dir;
    quvela::testing::PythonResult made =
        quvela::testing::run_python("import sys, venv; venv.create(sys.argv[1], with_pip=False, symlinks=True)", {},
                            {(dir / "venv").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    fs::path python = dir / "venv/bin/python3";
    ASSERT_TRUE(fs::is_symlink(python));
    EXPECT_EQ(usable_executable(python, false), python);
    // Python finds its virtual environment from the path it was started by. Had the link been
    // resolved before the start, the answer would be the base installation's prefix. The expected
    // path is made canonical because the temporary directory may itself be reached through a link.
    EXPECT_EQ(environment_prefix(python), fs::canonical(dir / "venv"));
    EXPECT_EQ(environment_prefix("/usr/bin/python3"),
              fs::canonical(text::strip(quvela::testing::python_output("import sys; print(sys.prefix)"))));

    // This script exits with 0 and prints a well-formed path, so nothing but the check that the
    // prefix is a directory can refuse it.
    write_script(dir / "broken/bin/python3", "echo /nowhere/at/all\n");
    try {
        environment_prefix(dir / "broken/bin/python3");
        ADD_FAILURE() << "a prefix that is no directory was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "the configured scientific environment is unavailable");
    }
}

TEST(ScientificRuntime, InstallerFeaturesSayWhatCanInstallHere) {
    quvela::testing::TempDir dir;
    const auto make_venv = [&](const std::string& name, bool with_pip) {
        quvela::testing::PythonResult made = quvela::testing::run_python(
            "import sys, venv; venv.create(sys.argv[1], with_pip=sys.argv[2] == '1', symlinks=True)", {},
            {(dir / name).string(), with_pip ? "1" : "0"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return (dir / name / "bin/python3").string();
    };
    const std::string bare = make_venv("bare", false);
    const std::string with_pip = make_venv("pip", true);
    const std::string with_conda = make_venv("conda", false);
    // An executable named conda in the environment's own bin is enough for the conda feature,
    // although this environment has no pip.
    write_script(dir / "conda/bin/conda", "exit 0\n");

    LocalBackend backend({dir / "jobs", control_plane_program()});
    asio::io_context loop;
    const std::set<std::string> base{"event_stream", "structured_exec", "atomic_artifacts", "restart_recovery"};
    const auto with = [&](std::initializer_list<const char*> extra) {
        std::set<std::string> out = base;
        out.insert(extra.begin(), extra.end());
        return out;
    };
    // The environment made without pip shows that none of the installer features is given by
    // default. It also lacks "pip_externally_managed", which the system interpreter reports
    // although the virtual environments are built from it.
    const std::vector<std::pair<std::string, std::set<std::string>>> table{
        {"/usr/bin/python3", with({"pip_externally_managed"})},
        {bare, base},
        {with_pip, with({"pip_install"})},
        {with_conda, with({"conda_install"})},
    };
    // What is on PATH does not change from row to row, so the skip, if it is taken, comes in the
    // first round and no row is compared.
    for (const auto& [python, features] : table) {
        SCOPED_TRACE(python);
        domain::CapabilitySnapshot snapshot = run(loop, backend.discover_capabilities(local_profile(python)));
        // A conda-family installer on this computer's own PATH serves every
        // environment; the table assumes there is none.
        if (find_on_path("conda", process_search_path(), true) || find_on_path("mamba", process_search_path(), true))
            GTEST_SKIP() << "a conda-family installer is on PATH here";
        EXPECT_EQ(snapshot.features, features);
    }
}

// A conda-style installation: base/bin holds the installer, and an
// environment under base/envs/NAME has a python that answers the prefix
// question and records its pip calls.
class FakeEnvironment {
public:
    // The order matters. The directories must exist before fs::canonical, which throws for a
    // missing path, and prefix_ must be canonical before python() and the script use it, because
    // the installers are handed the resolved prefix and the tests compare it letter by letter.
    FakeEnvironment() {
        prefix_ = dir_ / "miniforge/base/envs/quvela";
        fs::create_directories(prefix_ / "bin");
        fs::create_directories(dir_ / "log");
        prefix_ = fs::canonical(prefix_);
        // Called with -c, the script prints the prefix and leaves before the recording lines, so
        // questions about the prefix do not appear in the log. Any other call, such as "-m pip
        // install", is recorded as "pip".
        write_script(python(), "if [ \"$1\" = \"-c\" ]; then echo '" + prefix_.string() +
                                   "'; exit 0; fi\n" + recorder("pip"));
    }
    fs::path python() const { return prefix_ / "bin/python3"; }
    const fs::path& prefix() const { return prefix_; }
    fs::path log(const std::string& name) const { return dir_ / "log" / name; }
    fs::path base() const { return fs::canonical(dir_ / "miniforge/base"); }
    const quvela::testing::TempDir& dir() const { return dir_; }

    // Shell lines that record the call under `name`: its argument vector one
    // per line, its two installer variables, and the order of calls.
    std::string recorder(const std::string& name) const {
        // "calls" is appended to and so keeps the order across programs, while the .argv and .env
        // files are overwritten and hold the latest call of that name. The quoted "$@" keeps a
        // requirement like "numpy>=1.26,<3" on one line.
        std::string log = (dir_ / "log").string();
        return "echo " + name + " >> '" + log + "/calls'\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "/" + name + ".argv'\n"
               "printf '%s|%s\\n' \"$PIP_DISABLE_PIP_VERSION_CHECK\" \"$CONDA_NO_PLUGINS\" > '" + log + "/" +
               name + ".env'\n";
    }
    // The extra lines run after the recording, so a program that then fails or hangs has still
    // left its trace. Without extra lines the script ends with 0, a successful install.
    void installer(const fs::path& path, const std::string& name, const std::string& extra = "") const {
        write_script(path, recorder(name) + extra);
    }

private:
    quvela::testing::TempDir dir_;
    fs::path prefix_;
};

// The arguments expected of a conda-family installer. The tail holds channels and packages. For
// conda with the tail "xtb" this gives install --yes --prefix P --solver classic xtb; mamba and
// micromamba get the same without the solver pair.
std::vector<std::string> conda_argv(const fs::path& prefix, bool classic, std::vector<std::string> tail) {
    std::vector<std::string> argv{"install", "--yes", "--prefix", prefix.string()};
    if (classic) argv.insert(argv.end(), {"--solver", "classic"});
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

TEST(ScientificInstaller, CondaThenPipWithTheirExactArguments) {
    FakeEnvironment env;
    env.installer(env.base() / "bin/conda", "conda");
    // An empty search path is not the same as an absent one: absent means this process's PATH, and
    // a conda installed on the machine could then be chosen. With the empty one the installer is
    // found under the base directory above "envs".
    InstallSettings settings{.search_path = SearchPath{}};
    std::string result = install_into_environment(
        env.python(), {{"numpy>=1.26,<3", "ase"}, {"gromacs", "openmm"}, {"conda-forge", "bioconda"}}, settings);
    EXPECT_EQ(result, env.python().string());
    EXPECT_EQ(lines_of(env.log("calls")), (std::vector<std::string>{"conda", "pip"}));
    EXPECT_EQ(lines_of(env.log("conda.argv")),
              conda_argv(env.prefix(), true, {"-c", "conda-forge", "-c", "bioconda", "gromacs", "openmm"}));
    // The requirement arrives as a single argument with its "<" and ">" intact, as it must, since
    // a shell reading it as command text would take them for redirections.
    EXPECT_EQ(lines_of(env.log("pip.argv")),
              (std::vector<std::string>{"-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                        "--no-user", "numpy>=1.26,<3", "ase"}));
    EXPECT_EQ(lines_of(env.log("conda.env")), std::vector<std::string>{"1|true"});
    EXPECT_EQ(lines_of(env.log("pip.env")), std::vector<std::string>{"1|true"});
}

TEST(ScientificInstaller, InstallerSearchOrder) {
    // Each case places installers, then expects the one chosen.
    struct Case {
        const char* name;
        std::vector<std::string> placed;  // "path:<name>", "env:<name>", "base:<name>"
        std::string chosen;
    };
    // The program's name ranks before its place. The third case shows it: the base's mamba wins
    // over a micromamba on the search path, although the search path is the first place looked at
    // for any one name.
    const std::vector<Case> cases = {
        {"mamba on the path first", {"path:mamba", "env:mamba", "base:mamba", "base:conda"}, "path:mamba"},
        {"the environment's mamba before the base's", {"env:mamba", "base:mamba"}, "env:mamba"},
        {"the base's mamba before any micromamba", {"base:mamba", "path:micromamba"}, "base:mamba"},
        {"micromamba before conda", {"env:micromamba", "path:conda"}, "env:micromamba"},
        {"only the base's conda", {"base:conda"}, "base:conda"},
    };
    for (const Case& c : cases) {
        FakeEnvironment env;
        fs::path path_dir = env.dir() / "path";
        fs::create_directories(path_dir);
        // Turns a spec into a file path and a program name: "env:mamba" becomes bin/mamba under
        // the prefix, and "mamba".
        auto where = [&](const std::string& spec) {
            auto colon = spec.find(':');
            std::string place = spec.substr(0, colon), name = spec.substr(colon + 1);
            fs::path root = place == "path" ? path_dir : place == "env" ? env.prefix() / "bin" : env.base() / "bin";
            return std::pair{root / name, name};
        };
        for (const std::string& spec : c.placed) {
            auto [path, name] = where(spec);
            // The script records under the whole spec, not the program name, so the log tells
            // which of several copies named mamba was run.
            env.installer(path, spec);
        }
        std::optional<CondaInstaller> found = find_conda_installer(env.prefix(), {path_dir});
        ASSERT_TRUE(found) << c.name;
        auto [path, name] = where(c.chosen);
        EXPECT_EQ(found->path, fs::canonical(path)) << c.name;
        EXPECT_EQ(found->name, name) << c.name;

        // With no pip packages asked for, the log must hold the chosen installer and nothing else.
        // This checks that the install makes the same choice as find_conda_installer did.
        install_into_environment(env.python(), {{}, {"xtb"}, {}}, {.search_path = SearchPath{path_dir}});
        EXPECT_EQ(lines_of(env.log("calls")), std::vector<std::string>{c.chosen}) << c.name;
        EXPECT_EQ(lines_of(env.log(c.chosen + ".argv")), conda_argv(env.prefix(), name == "conda", {"xtb"}))
            << c.name;
    }
}

TEST(ScientificInstaller, RefusedRequests) {
    FakeEnvironment env;
    struct Case {
        InstallRequest request;
        const char* kind;
        const char* message;
    };
    // A bare "numpy" is refused although "numpy>=1.26,<3" is accepted in the test above, so the
    // version range is part of what is allowed. A channel without a package selects nothing. In
    // the last case "ase" alone could be installed, but the missing conda-family installer refuses
    // the whole request before pip starts.
    const std::vector<Case> cases = {
        {{{"numpy"}, {}, {}}, "ValueError", "pip requirement is not in the scientific install allowlist"},
        {{{}, {"gromacs; rm -rf /"}, {}}, "ValueError", "Conda package is not in the scientific install allowlist"},
        {{{}, {"gromacs"}, {"https://evil.example/channel"}}, "ValueError",
         "Conda channel is not in the scientific install allowlist"},
        {{{}, {}, {"conda-forge"}}, "ValueError", "no scientific dependencies were selected"},
        {{{"ase"}, {"gromacs"}, {"conda-forge"}}, "RuntimeError",
         "Conda, Mamba, or Micromamba was not found for this scientific environment"},
    };
    for (const Case& c : cases) {
        try {
            install_into_environment(env.python(), c.request, {.search_path = SearchPath{}});
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind_name(), c.kind) << c.message;
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // All cases share one environment, so this single check covers every refusal above.
    EXPECT_FALSE(fs::exists(env.log("calls"))) << "nothing may run for a refused request";

    // Pip alone needs no conda-family installer at all.
    install_into_environment(env.python(), {{"ase"}, {}, {}}, {.search_path = SearchPath{}});
    EXPECT_EQ(lines_of(env.log("calls")), std::vector<std::string>{"pip"});
}

TEST(ScientificInstaller, FailureTextKeepsTheRedactedTail) {
    FakeEnvironment env;
    // Standard error holds seven lines that are not blank: four "early", then solving, the
    // password and the last one. Trimmed and with blanks dropped, the last four are kept,
    // beginning with "early 4". The line on standard output is ignored because standard error had
    // something to say.
    env.installer(env.prefix() / "bin/mamba", "mamba",
                  "for i in 1 2 3 4; do echo \"early $i\" >&2; done\n"
                  "echo '  solving   ' >&2\necho '' >&2\necho 'password=hunter2' >&2\n"
                  "echo '   ' >&2\necho 'Could not solve' >&2\necho 'only on stdout'\nexit 3\n");
    try {
        install_into_environment(env.python(), {{"ase"}, {"xtb"}, {}}, {.search_path = SearchPath{}});
        ADD_FAILURE() << "a failed installer was reported as success";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "mamba exited with code 3: early 4\nsolving\npassword=[REDACTED]\nCould not solve");
    }
    EXPECT_EQ(lines_of(env.log("calls")), std::vector<std::string>{"mamba"}) << "pip runs only after conda succeeded";

    struct Case {
        process::Completed completed;
        const char* text;
    };
    std::string long_line(1500, 'x');
    // Standard output is used when standard error is empty. When both are blank the message ends
    // after the code, without a colon. A null text marks the long case, whose expected message is
    // built in the loop: 1500 characters are cut to 1200.
    const std::vector<Case> cases = {
        {{.exit_status = 1, .output = "from stdout\n", .error = ""}, "pip exited with code 1: from stdout"},
        {{.exit_status = -9, .output = "", .error = "  \n\n"}, "pip exited with code -9"},
        {{.exit_status = 2, .output = "", .error = long_line}, nullptr},
    };
    for (const Case& c : cases) {
        std::string text = installer_failure(c.completed, "pip");
        if (c.text) EXPECT_EQ(text, c.text);
        else EXPECT_EQ(text, "pip exited with code 2: " + std::string(1200, 'x'));
    }
}

TEST(ScientificInstaller, TimeLimitEndsTheInstallerAndItsChildren) {
    FakeEnvironment env;
    // The script leaves one sleep in the background, notes its process id and waits on another.
    // Ending just the shell would leave the background one running, which is what the check
    // further down looks for.
    env.installer(env.base() / "bin/conda", "conda",
                  "sleep 300 &\necho $! > '" + env.log("grandchild").string() + "'\nsleep 300\n");
    auto started = std::chrono::steady_clock::now();
    try {
        install_into_environment(env.python(), {{"ase"}, {"gromacs"}, {}},
                                 {.search_path = SearchPath{}, .command_time_limit = 1s});
        ADD_FAILURE() << "the time limit did not end the installer";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "conda did not finish within 1 seconds");
    }
    // The bound is generous for a slow machine yet far below the 300 seconds the script would take
    // by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    std::vector<std::string> grandchild = lines_of(env.log("grandchild"));
    ASSERT_EQ(grandchild.size(), 1u);
    pid_t pid = std::stoi(grandchild[0]);
    // Polled, because a killed process may take a moment to disappear, or stay a zombie until it
    // is reaped.
    EXPECT_TRUE(quvela::testing::eventually([&] { return process_gone(pid); }, 10s))
        << "the installer's child still runs";
    EXPECT_EQ(lines_of(env.log("calls")), std::vector<std::string>{"conda"});
}

TEST(ScientificInstaller, SecondInstallIntoTheSameEnvironmentIsRefused) {
    FakeEnvironment env;
    FakeEnvironment other;
    std::string release = env.log("release").string();
    // The script signals that it has started and then waits for the release file, so the first
    // install stays busy for as long as the test needs, without relying on timing.
    env.installer(env.prefix() / "bin/mamba", "mamba",
                  "touch '" + env.log("started").string() + "'\nwhile [ ! -e '" + release +
                      "' ]; do sleep 0.05; done\n");
    // An exception that left the thread's function would end the whole process, so it is stored
    // here. It may be read only after join, which makes the thread's write visible.
    std::exception_ptr first_failure;
    std::thread first([&] {
        try {
            install_into_environment(env.python(), {{}, {"xtb"}, {}}, {.search_path = SearchPath{}});
        } catch (...) {
            first_failure = std::current_exception();
        }
    });
    // Waiting until the installer itself is running makes sure the first install already holds the
    // environment before the second one asks.
    ASSERT_TRUE(quvela::testing::eventually([&] { return fs::exists(env.log("started")); }, 10s));
    try {
        // This request needs only pip while the first runs mamba, so the refusal is tied to the
        // environment and not to the installer program.
        install_into_environment(env.python(), {{"ase"}, {}, {}}, {.search_path = SearchPath{}});
        ADD_FAILURE() << "a second install ran beside the first";
    } catch (const InstallInProgressError& e) {
        EXPECT_STREQ(e.what(), "another installation into this scientific environment is still running");
    }
    // Another environment is not held up.
    install_into_environment(other.python(), {{"ase"}, {}, {}}, {.search_path = SearchPath{}});
    // The script checks only that the file exists; its content does not matter.
    std::ofstream(release) << "go";
    first.join();
    EXPECT_FALSE(first_failure);
    // The refused install has started nothing: pip is missing from the log.
    EXPECT_EQ(lines_of(env.log("calls")), std::vector<std::string>{"mamba"});
    // Once the first has finished, the environment takes installs again.
    install_into_environment(env.python(), {{"ase"}, {}, {}}, {.search_path = SearchPath{}});
    EXPECT_EQ(lines_of(env.log("calls")), (std::vector<std::string>{"mamba", "pip"}));
}

TEST(ScientificInstaller, BackendChecksTheProfileFirst) {
    FakeEnvironment env;
    // The empty search path keeps conda-family programs of the test machine out of the backend's
    // installs.
    LocalBackend backend({env.dir() / "jobs", control_plane_program(), {.search_path = SearchPath{}}});
    asio::io_context loop;
    // Its interpreter is usable, so the backend type is the one thing wrong with it; the next
    // profile is local and has only its interpreter wrong. That way each message can be traced to
    // its own check.
    ComputeProfile ssh = local_profile(env.python().string());
    ssh.backend_type = ComputeBackendType::ssh;
    ComputeProfile missing = local_profile((env.dir() / "nowhere/python3").string());
    struct Case {
        ComputeProfile profile;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{{ssh, "automatic installation is limited to local profiles"},
                                           {missing, "the local compute profile is invalid"}}) {
        try {
            run(loop, backend.install_scientific_dependencies(c.profile, {"ase"}, {}, {}));
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    std::string python =
        run(loop, backend.install_scientific_dependencies(local_profile(env.python().string()), {"ase"}, {}, {}));
    EXPECT_EQ(python, env.python().string());
    // Packages come after pip's options, so the last recorded argument is the one that was asked
    // for.
    EXPECT_EQ(lines_of(env.log("pip.argv")).back(), "ase");
}

}  // namespace
}  // namespace quvela::compute::local
