/*
 * Finds a Python and the engines on this computer, asks them what they can do, and installs
 * allow-listed packages into that Python's environment. For discovery, candidates are listed in
 * order of preference, the first one that answers the probe is taken, and its JSON is combined
 * with engine paths and program versions into a snapshot. An install checks the request first,
 * then resolves the environment's prefix, takes a lock on it, and runs conda before pip. The set
 * of running installs is the only state that changes between calls.
 */
#include "compute/local/scientific_runtime.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <set>

#include "compute/local/local_backend.hpp"
#include "domain/record_impl.hpp"
#include "core/fs_guards.hpp"
#include "core/redaction.hpp"
#include "compute/local/scientific_python.hpp"
#include "core/text.hpp"

namespace quvela::compute::local {

// Generated from scientific_runtime_probe.py at build time.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_probe_files();

namespace fs = std::filesystem;

namespace {

const char* const KNOWN_PYTHONS[] = {"/opt/anaconda3/envs/quvela/bin/python3",
                                     "/opt/homebrew/Caskroom/miniforge/base/envs/quvela/bin/python3"};
const char* const KNOWN_GMX[] = {"/opt/homebrew/bin/gmx", "/usr/local/bin/gmx", "/usr/local/gromacs/bin/gmx"};


constexpr std::string_view PREFIX_PROBE = "import sys; print(sys.prefix)";
constexpr std::size_t FAILURE_LINES = 6;
constexpr std::size_t FAILURE_CHARACTERS = 1200;

// Errors and output stay in separate pipes, so a warning on standard error cannot end up in the
// JSON or the prefix that callers read from the output.
process::Completed run_interpreter(const fs::path& interpreter, std::vector<std::string> arguments, Duration limit) {
    process::Options options;
    options.executable = interpreter.string();
    options.arguments = std::move(arguments);
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    return process::run(options, process::Limits{.time_limit = limit});
}

// Durations count milliseconds: 10000 gives "10", and 1500 takes the floating-point path and gives
// "1.5".
std::string seconds_text(Duration limit) {
    auto count = limit.count();
    if (count % 1000 == 0) return std::to_string(count / 1000);
    return python_float_repr(static_cast<double>(count) / 1000.0);
}

// Environments with an install running, by resolved prefix.
std::mutex installs_mutex;
// Guarded by installs_mutex, which is held only while a key is added or removed and not during the
// install. A second caller is therefore refused at once instead of waiting. The set covers this
// process only.
std::set<std::string> installs_running;

// Holds one environment's key for the lifetime of the object, so the key is released on a normal
// return and also when an installer throws. Copying is deleted because a second owner would erase
// the key twice, possibly while a later install holds it.
class EnvironmentInstallLock {
public:
    explicit EnvironmentInstallLock(std::string key) : key_(std::move(key)) {
        std::lock_guard lock(installs_mutex);
        // If the key is already present the constructor throws, so the destructor does not run and
        // the other install's key stays in the set.
        if (!installs_running.insert(key_).second)
            throw InstallInProgressError("another installation into this scientific environment is still running");
    }
    ~EnvironmentInstallLock() {
        std::lock_guard lock(installs_mutex);
        installs_running.erase(key_);
    }
    EnvironmentInstallLock(const EnvironmentInstallLock&) = delete;
    EnvironmentInstallLock& operator=(const EnvironmentInstallLock&) = delete;

private:
    std::string key_;
};

process::Completed run_installer(std::string executable, std::vector<std::string> arguments,
                                 const process::Environment& environment, std::string_view label, Duration limit) {
    process::Options options;
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    // Installers start solvers, compilers and downloads of their own; the
    // time limit must end all of them, not leave them writing into the
    // environment.
    options.grouping = process::Grouping::process_group;
    process::Completed done = process::run(options, process::Limits{.time_limit = limit});
    // The time limit is tested before the exit status, so that an installer ended by the limit is
    // reported as a timeout and not as an ordinary failure.
    if (done.timed_out)
        throw TimeoutError(std::string(label) + " did not finish within " + seconds_text(limit) + " seconds");
    if (done.exit_status != 0) throw RuntimeError(installer_failure(done, label));
    return done;
}

}  // namespace

// Empty entries are dropped, so "/usr/bin::/bin" gives two directories; by shell convention the
// gap would mean the current directory. An unset PATH gives an empty list.
SearchPath process_search_path() {
    SearchPath out;
    const char* path = std::getenv("PATH");
    if (!path) return out;
    for (const std::string& dir : text::split(path, ':'))
        if (!dir.empty()) out.emplace_back(dir);
    return out;
}

// Accepts a regular file this user may execute and returns an absolute path; anything else gives
// nullopt. With resolve set, symbolic links are followed as well.
std::optional<fs::path> usable_executable(const fs::path& given, bool resolve) {
    fs::path path = expand_user(given);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    // Interpreters are looked up without resolving: python3 in a virtual environment is often a
    // link to the base interpreter, and following it would lose the environment.
    fs::path out = resolve ? fs::canonical(path, ec) : fs::absolute(path, ec);
    if (ec) return std::nullopt;
    return out;
}

std::optional<fs::path> find_on_path(std::string_view name, const SearchPath& search_path, bool resolve) {
    for (const fs::path& dir : search_path)
        if (auto hit = usable_executable(dir / name, resolve)) return hit;
    return std::nullopt;
}

// A Python set in the profile is the only candidate. If it is not usable the list is empty and no
// other Python is tried in its place, which probe_first_answering reports as a ValueError.
// Otherwise the order is the environment variable, the known locations, then the search path, with
// equal paths listed once.
std::vector<fs::path> scientific_python_candidates(const LocalProfileConfig& config, const SearchPath& search_path) {
    std::vector<fs::path> out;
    if (config.scientific_python) {
        if (auto hit = usable_executable(*config.scientific_python, false)) out.push_back(*hit);
        return out;
    }
    auto add = [&](std::optional<fs::path> hit) {
        if (hit && std::find(out.begin(), out.end(), *hit) == out.end()) out.push_back(*hit);
    };
    const char* configured = std::getenv("QUVELA_SCIENTIFIC_PYTHON");
    if (configured && *configured) add(usable_executable(configured, false));
    for (const char* known : KNOWN_PYTHONS) add(usable_executable(known, false));
    // "python" is looked up only when the search path has no python3 at all, not when the python3
    // found was already in the list.
    if (auto hit = find_on_path("python3", search_path, false)) add(hit);
    else add(find_on_path("python", search_path, false));
    return out;
}

// For gmx the fixed locations come before the search path; other names use the search path alone.
// The result has its links resolved.
std::optional<fs::path> find_engine(std::string_view name, const SearchPath& search_path) {
    if (name == "gmx")
        for (const char* known : KNOWN_GMX)
            if (auto hit = usable_executable(known, true)) return hit;
    return find_on_path(name, search_path, true);
}

std::string_view scientific_runtime_probe() {
    for (const auto& [name, content] : embedded_probe_files())
        if (name == "scientific_runtime_probe.py") return content;
    throw RuntimeError("the scientific runtime probe is not built in");
}

// Returns a JSON object or throws: TimeoutError when the limit passes, RuntimeError for a failed
// exit or output that is not an object. probe_first_answering catches both to move on to the next
// candidate.
Json inspect_python_runtime(const fs::path& interpreter, Duration limit) {
    process::Completed done = run_interpreter(interpreter, {"-c", std::string(scientific_runtime_probe())}, limit);
    if (done.timed_out)
        throw TimeoutError("scientific Python capability probe did not finish within " + seconds_text(limit) +
                           " seconds");
    if (done.exit_status != 0) throw RuntimeError("scientific Python capability probe failed");
    Json probe;
    try {
        probe = parse_json(text::strip(done.output));
    } catch (const Error&) {
        throw RuntimeError("scientific Python returned an invalid capability probe");
    }
    if (!probe.is_object()) throw RuntimeError("scientific Python returned an invalid capability probe");
    return probe;
}

// A version is optional information, so a key without an entry in the table, a program that cannot
// start, a timeout and a failed exit all give nullopt. The limit is ten seconds.
std::optional<std::string> program_version(std::string_view key, const fs::path& program) {
    const VersionedProgram* versioned = find_versioned_program(key);
    if (!versioned) return std::nullopt;
    process::Options options;
    options.executable = program.string();
    options.arguments = {std::string(versioned->option)};
    options.standard_output = process::Stream::pipe();
    // Merged so that the marker is found whichever stream the program prints its version to.
    options.standard_error = process::Stream::merged();
    options.grouping = process::Grouping::process_group;
    process::Completed done;
    try {
        done = process::run(options, process::Limits{.time_limit = Duration{10'000}});
    } catch (const Error&) {
        return std::nullopt;
    }
    if (done.timed_out || done.exit_status != 0) return std::nullopt;
    return parse_program_version(*versioned, done.output);
}

HostNames host_names() {
    struct utsname names {};
    ::uname(&names);
    return {names.sysname, names.release, names.machine};
}

// Builds the snapshot from values already gathered and starts no process itself. Probe fields that
// are absent or of another type are skipped, so a partial probe still gives a snapshot with fewer
// entries.
domain::CapabilitySnapshot capability_snapshot(const Uuid& profile_id, const fs::path& interpreter,
                                               const Json& probe,
                                               const std::vector<std::pair<std::string, fs::path>>& engines,
                                               const HostNames& host, bool conda_installer,
                                               const std::vector<std::pair<std::string, std::string>>& program_versions) {
    JsonObject engine_map;
    engine_map.emplace_back("python", Json(interpreter.string()));
    for (const auto& [key, path] : engines) engine_map.emplace_back(key, Json(path.string()));
    // The suffix keeps the version beside the path: obabel holds the path and obabel_version
    // holds, for example, 3.1.1.
    for (const auto& [key, version] : program_versions) engine_map.emplace_back(key + "_version", Json(version));
    for (std::string_view key : SCIENTIFIC_PACKAGE_KEYS) {
        const Json* value = probe.find(key);
        if (!value || value->is_null()) continue;
        // A value that is not text is kept as its JSON text, so the number 2 becomes "2". Null and
        // the empty string count as not installed.
        std::string version = value->is_string() ? value->as_string() : write_json(*value);
        if (value->is_string() && version.empty()) continue;
        engine_map.emplace_back(key, Json(version));
    }
    Json engine_json(std::move(engine_map));

    domain::CapabilitySnapshot snapshot;
    snapshot.profile_id = profile_id;
    snapshot.observed_at = utc_now();
    snapshot.operating_system = host.system + " " + host.release;
    snapshot.scheduler = "local";
    if (host.system == "Darwin" && host.machine == "arm64") snapshot.accelerators.push_back("apple_silicon");
    if (const Json* platforms = probe.find("platforms"); platforms && platforms->is_array())
        for (const Json& name : platforms->as_array())
            if (name.is_string() && (name.as_string() == "CUDA" || name.as_string() == "OpenCL"))
                snapshot.accelerators.push_back(text::ascii_lower(name.as_string()));
    if (const Json* missing = probe.find("missing"); missing && missing->is_array())
        for (const Json& label : missing->as_array())
            if (label.is_string()) snapshot.warnings.push_back("Scientific runtime is missing " + label.as_string() + ".");
    // This looks at the finished map, so gmx counts when it was passed in as an engine and openmm
    // also when the probe reported its package version.
    if (!engine_json.contains("gmx") && !engine_json.contains("openmm"))
        snapshot.warnings.push_back("No runnable GROMACS or OpenMM engine was discovered.");
    snapshot.engines = std::move(engine_json);
    snapshot.features = {"event_stream", "structured_exec", "atomic_artifacts", "restart_recovery"};
    // The two states exclude each other. With any other text, or no pip field, neither feature is
    // added.
    if (const Json* pip = probe.find("pip"); pip && pip->is_string()) {
        if (pip->as_string() == "available") snapshot.features.insert(std::string(PIP_INSTALL_FEATURE));
        if (pip->as_string() == "externally_managed")
            snapshot.features.insert(std::string(PIP_EXTERNALLY_MANAGED_FEATURE));
    }
    if (conda_installer) snapshot.features.insert(std::string(CONDA_INSTALL_FEATURE));
    return domain::build(snapshot);
}

// Uses the prefix the probe already reported, so no second interpreter run is needed. A prefix
// that is missing, empty or no longer a directory means no installer.
bool conda_installer_for(const Json& probe, const SearchPath& search_path) {
    const Json* prefix = probe.find("prefix");
    if (!prefix || !prefix->is_string() || prefix->as_string().empty()) return false;
    std::error_code ec;
    fs::path resolved = fs::canonical(prefix->as_string(), ec);
    if (ec || !fs::is_directory(resolved, ec)) return false;
    return find_conda_installer(resolved, search_path).has_value();
}

// Returns the first candidate that answers, together with its probe. When all of them fail, the
// first failure is rethrown, because it belongs to the most preferred candidate; later ones would
// hide it. ValueError is left for an empty list.
std::pair<fs::path, Json> probe_first_answering(const std::vector<fs::path>& candidates, Duration limit) {
    std::exception_ptr first_failure;
    for (const fs::path& candidate : candidates) {
        try {
            return {candidate, inspect_python_runtime(candidate, limit)};
        } catch (const RuntimeError&) {
            if (!first_failure) first_failure = std::current_exception();
        } catch (const TimeoutError&) {
            if (!first_failure) first_failure = std::current_exception();
        } catch (const FileError&) {  // could not be started at all
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    if (first_failure) std::rethrow_exception(first_failure);
    throw ValueError("the configured scientific Python is unavailable");
}

// Asks the interpreter for sys.prefix, since its path alone does not tell which environment it
// uses. Every failure here ends in the same message.
fs::path environment_prefix(const fs::path& interpreter, Duration limit) {
    const char* unavailable = "the configured scientific environment is unavailable";
    process::Completed done;
    try {
        done = run_interpreter(interpreter, {"-c", std::string(PREFIX_PROBE)}, limit);
    } catch (const Error&) {
        throw RuntimeError(unavailable);
    }
    std::string prefix = text::strip(done.output);
    if (done.timed_out || done.exit_status != 0 || prefix.empty()) throw RuntimeError(unavailable);
    std::error_code ec;
    // Links are resolved so that two spellings of one environment give the same lock key.
    fs::path resolved = fs::canonical(prefix, ec);
    if (ec || !fs::is_directory(resolved, ec)) throw RuntimeError(unavailable);
    return resolved;
}

std::optional<CondaInstaller> find_conda_installer(const fs::path& prefix, const SearchPath& search_path) {
    std::vector<fs::path> roots{prefix};
    // For /opt/miniforge/envs/quvela this adds /opt/miniforge, where the base installation keeps
    // its own bin directory.
    if (prefix.parent_path().filename() == "envs") roots.push_back(prefix.parent_path().parent_path());
    // The name decides before the place: a mamba in the environment's own bin is chosen over a
    // conda on the search path. The name is returned next to the path because resolving links may
    // change the file name, and the caller picks its options by name.
    for (const char* name : {"mamba", "micromamba", "conda"}) {
        if (auto hit = find_on_path(name, search_path, true)) return CondaInstaller{*hit, name};
        for (const fs::path& root : roots)
            if (auto hit = usable_executable(root / "bin" / name, true)) return CondaInstaller{*hit, name};
    }
    return std::nullopt;
}

// Takes the end of standard error, or of the output when standard error is empty, since installers
// usually print the cause last.
std::string installer_failure(const process::Completed& completed, std::string_view label) {
    const std::string& source = completed.error.empty() ? completed.output : completed.error;
    std::vector<std::string> lines;
    // splitlines(): a final line feed does not open another line.
    std::string_view rest = source;
    while (!rest.empty()) {
        auto end = rest.find_first_of("\r\n");
        lines.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        // A carriage return followed by a line feed is one line end; counted as two it would add
        // an empty line and use up one of the few that are kept.
        std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    // With ten lines, from is 4 and the last six remain. Blank lines are dropped only afterwards,
    // so fewer than six may be shown.
    std::size_t from = lines.size() > FAILURE_LINES ? lines.size() - FAILURE_LINES : 0;
    std::vector<std::string> kept;
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::string stripped = text::strip(lines[i]);
        if (!stripped.empty()) kept.push_back(std::move(stripped));
    }
    // Redaction comes before the cut, because a secret cut in half might no longer be recognised.
    std::string detail(text::cut(redact_sensitive_text(text::join(kept, "\n")), FAILURE_CHARACTERS));
    std::string out = std::string(label) + " exited with code " + std::to_string(completed.exit_status);
    if (!detail.empty()) out += ": " + detail;
    return out;
}

// Checks every name before any process starts, so one refused item means that nothing is
// installed. Conda runs before pip, and a failure there throws before pip is started.
std::string install_into_environment(const fs::path& interpreter, const InstallRequest& request,
                                     const InstallSettings& settings) {
    for (const std::string& requirement : request.pip_packages)
        if (!is_allowed_pip_requirement(requirement))
            throw ValueError("pip requirement is not in the scientific install allowlist");
    for (const std::string& package : request.conda_packages)
        if (!is_allowed_conda_package(package))
            throw ValueError("Conda package is not in the scientific install allowlist");
    for (const std::string& channel : request.conda_channels)
        if (!is_allowed_conda_channel(channel))
            throw ValueError("Conda channel is not in the scientific install allowlist");
    // Channels alone do not count as a selection.
    if (request.pip_packages.empty() && request.conda_packages.empty())
        throw ValueError("no scientific dependencies were selected");

    process::Environment environment = sanitized_subprocess_environment(
        std::nullopt, {{"PIP_DISABLE_PIP_VERSION_CHECK", "1"}, {"CONDA_NO_PLUGINS", "true"}});

    fs::path prefix = environment_prefix(interpreter, settings.probe_time_limit);
    // Held until the function returns, so it covers the conda and the pip step together.
    EnvironmentInstallLock lock(prefix.string());

    if (!request.conda_packages.empty()) {
        std::optional<CondaInstaller> installer = find_conda_installer(prefix, settings.search_path ? *settings.search_path : process_search_path());
        if (!installer) throw RuntimeError("Conda, Mamba, or Micromamba was not found for this scientific environment");
        std::vector<std::string> arguments{"install", "--yes", "--prefix", prefix.string()};
        // CONDA_NO_PLUGINS above stops conda from loading its libmamba solver, which is a plugin,
        // so the built-in solver is named. Mamba and micromamba do not get this option.
        if (installer->name == "conda") arguments.insert(arguments.end(), {"--solver", "classic"});
        for (const std::string& channel : request.conda_channels) arguments.insert(arguments.end(), {"-c", channel});
        arguments.insert(arguments.end(), request.conda_packages.begin(), request.conda_packages.end());
        run_installer(installer->path.string(), std::move(arguments), environment, installer->name,
                      settings.command_time_limit);
    }
    if (!request.pip_packages.empty()) {
        // Running pip as a module of this interpreter ties the install to its environment, and
        // --no-user keeps packages out of the user's own site directory. With --no-input pip
        // cannot stop at a prompt.
        std::vector<std::string> arguments{"-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                                           "--no-user"};
        arguments.insert(arguments.end(), request.pip_packages.begin(), request.pip_packages.end());
        run_installer(interpreter.string(), std::move(arguments), environment, "pip", settings.command_time_limit);
    }
    return interpreter.string();
}

}  // namespace quvela::compute::local
