// The scientific side of running on this computer: finding the scientific
// Python and the engine programs, asking that Python which packages it offers,
// and installing allow-listed packages into its environment, one install per
// environment at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::compute::local {

// An install was asked for while another one into the same environment
// still runs.
QUVELA_ERROR_KIND(InstallInProgressError, RuntimeError);

struct LocalProfileConfig;

using SearchPath = std::vector<std::filesystem::path>;

// The directories of this process's PATH, in order, empty entries dropped.
SearchPath process_search_path();

// A regular file this process may execute, "~" expanded, made absolute.
// `resolve` follows its links; an interpreter is never resolved, since a
// virtual environment's python is a link to the base interpreter and only
// the link's own path runs inside the environment.
std::optional<std::filesystem::path> usable_executable(const std::filesystem::path& path, bool resolve);
std::optional<std::filesystem::path> find_on_path(std::string_view name, const SearchPath& search_path, bool resolve);

// Interpreters to try, in order: the configured one alone when set; else
// QUVELA_SCIENTIFIC_PYTHON, the known locations and python3 (or python) on
// the search path, each only when usable.
std::vector<std::filesystem::path> scientific_python_candidates(const LocalProfileConfig& config,
                                                                const SearchPath& search_path);

// An engine program by name: its known locations, then the search path.
std::optional<std::filesystem::path> find_engine(std::string_view name, const SearchPath& search_path);

// The engine programs looked for: capability key and program name.
inline constexpr std::pair<std::string_view, std::string_view> ENGINE_PROGRAMS[] = {
    {"gmx", "gmx"},         {"lmp", "lmp"},
    {"plumed", "plumed"},   {"namd2", "namd2"},
    {"rnafold", "RNAfold"}, {"xtb", "xtb"},
    {"colabfold_batch", "colabfold_batch"}, {"rfdiffusion", "rfdiffusion"},
    {"proteinmpnn", "proteinmpnn"},
    // Docking: Debian's AutoDock Vina is this executable alone (the Python
    // module, where installed, is probed as the package "vina"), and Open
    // Babel prepares ligands where Meeko is not installed.
    {"vina_executable", "vina"}, {"obabel", "obabel"},
};

// The version a found engine program reports of itself (`vina --version`,
// `obabel -V`), for the programs whose version a catalogue minimum may
// concern; none for the others, or when the program answers nothing
// readable within a few seconds.
std::optional<std::string> program_version(std::string_view key, const std::filesystem::path& program);

inline constexpr Duration PROBE_TIME_LIMIT{30'000};
inline constexpr Duration INSTALLER_TIME_LIMIT{840'000};

// The probe program handed to the interpreter with -c.
std::string_view scientific_runtime_probe();

// Runs the probe; the object it printed. RuntimeError when it exits non-zero
// or prints something other than a JSON object, TimeoutError past the limit
// (the interpreter's whole process group is killed).
Json inspect_python_runtime(const std::filesystem::path& interpreter, Duration limit = PROBE_TIME_LIMIT);

struct HostNames {
    std::string system;   // "Linux", "Darwin"
    std::string release;  // the kernel release
    std::string machine;  // "x86_64", "arm64"
};
HostNames host_names();

// The snapshot of a probed interpreter and the engines found (key, path).
// `conda_installer`: whether a conda-family installer serves the
// interpreter's environment; with the probe's pip state it decides the
// installer features that tell the preflight what can be installed here.
domain::CapabilitySnapshot capability_snapshot(
    const Uuid& profile_id, const std::filesystem::path& interpreter, const Json& probe,
    const std::vector<std::pair<std::string, std::filesystem::path>>& engines, const HostNames& host,
    bool conda_installer = false, const std::vector<std::pair<std::string, std::string>>& program_versions = {});

// Whether a conda-family installer serves the environment at the probe's
// `prefix` (false when the probe named none or it is no directory).
bool conda_installer_for(const Json& probe, const SearchPath& search_path);

// Probes the candidates in order and gives the first that answers with its
// probe object. A candidate that cannot run or does not answer in time is
// passed over; when none answers, the first one's error is raised.
std::pair<std::filesystem::path, Json> probe_first_answering(const std::vector<std::filesystem::path>& candidates,
                                                             Duration limit = PROBE_TIME_LIMIT);

// The environment the interpreter runs in, from its own sys.prefix,
// resolved. RuntimeError "the configured scientific environment is
// unavailable" when it cannot tell or the prefix is no directory.
std::filesystem::path environment_prefix(const std::filesystem::path& interpreter, Duration limit = PROBE_TIME_LIMIT);

struct CondaInstaller {
    std::filesystem::path path;
    std::string name;  // "mamba", "micromamba" or "conda"
};
// mamba, micromamba, then conda: each on the search path, then under the
// environment and, for an environment inside "envs", under the base above.
std::optional<CondaInstaller> find_conda_installer(const std::filesystem::path& prefix,
                                                   const SearchPath& search_path);

// "<label> exited with code <n>" and the tail of what it printed.
std::string installer_failure(const process::Completed& completed, std::string_view label);

struct InstallRequest {
    std::vector<std::string> pip_packages;
    std::vector<std::string> conda_packages;
    std::vector<std::string> conda_channels;
};

struct InstallSettings {
    std::optional<SearchPath> search_path = std::nullopt;  // absent: this process's PATH when installing
    Duration command_time_limit = INSTALLER_TIME_LIMIT;
    Duration probe_time_limit = PROBE_TIME_LIMIT;
};

// Blocking: checks the request against the allow-lists, then runs the conda
// family installer and pip for the interpreter's environment. A second
// install into an environment while one runs there is refused
// (InstallInProgressError). Gives the interpreter's path.
std::string install_into_environment(const std::filesystem::path& interpreter, const InstallRequest& request,
                                     const InstallSettings& settings = {});

}  // namespace quvela::compute::local
