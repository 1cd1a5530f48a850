/*
 * Asks an SSH host a series of short commands and turns their output into a system string, a list
 * of accelerator lines and a JSON object of engines. The accelerator and engine queries go through
 * run_judged, so a failed command comes back as a result and leaves its entry out, while the
 * operating system query calls the runner directly. In host_engines later steps read what earlier
 * ones stored: a version is asked of the path just found, and the Python module probe runs the
 * path kept under "python".
 */
#include "compute/ssh/host_discovery.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "compute/local/scientific_python.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace {

// The first name is the key stored in the JSON and passed to find_versioned_program; the second is
// what `which` looks for. They may differ, as "python" is found as python3, and host_engines reads
// "python" back by that key.
constexpr std::pair<std::string_view, std::string_view> ENGINE_TABLE[] = {
    {"gmx", "gmx"},       {"python", "python3"},         {"lmp", "lmp"},
    {"plumed", "plumed"}, {"apptainer", "apptainer"},    {"rnafold", "RNAfold"},
    {"xtb", "xtb"},       {"colabfold_batch", "colabfold_batch"}, {"rfdiffusion", "rfdiffusion"},
    {"proteinmpnn", "proteinmpnn"},
    // Docking: a Vina executable (Debian's has no Python module) and Open
    // Babel, which prepares ligands where Meeko is not installed.
    {"vina_executable", "vina"}, {"obabel", "obabel"},
};

// A command whose exit code the caller judges; a host key that OpenSSH
// refused is no missing program.
boost::asio::awaitable<SshCommandResult> run_judged(const SshRunner& runner, SshConnectionConfig connection,
                                                     std::vector<std::string> argv) {
    SshCommand command;
    command.argv = std::move(argv);
    command.check = false;
    SshCommandResult result = co_await runner.run(std::move(connection), std::move(command));
    if (auto refused = host_key_refusal(result.returncode, result.stderr_text)) throw SshHostKeyError(*refused);
    co_return result;
}

// The text's lines without their line ends ("\n", "\r\n").
std::vector<std::string_view> output_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b" with no empty last line, while a blank line in the middle is kept as an empty view.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // npos needs its own case: npos + 1 wraps to 0, and substr(0) would hand back the same
        // text for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

}  // namespace

boost::asio::awaitable<std::string> host_operating_system(const SshRunner& runner,
                                                          SshConnectionConfig connection) {
    SshCommand command;
    command.argv = {"uname", "-srm"};
    const SshCommandResult result = co_await runner.run(std::move(connection), std::move(command));
    // Stripping comes before cutting, so surrounding white space uses up none of the 255.
    co_return std::string(text::cut(text::strip(result.stdout_text), 255));
}

boost::asio::awaitable<std::vector<std::string>> host_accelerators(const SshRunner& runner,
                                                                   SshConnectionConfig connection,
                                                                   AcceleratorLines lines) {
    std::vector<std::string> accelerators;
    // Named vectors: GCC 12 miscompiles a braced list in a co_await's arguments.
    std::vector<std::string> argv = {"nvidia-smi", "-L"};
    const SshCommandResult result = co_await run_judged(runner, std::move(connection), std::move(argv));
    if (result.returncode != 0) co_return accelerators;
    for (const std::string_view line : output_lines(result.stdout_text)) {
        std::string trimmed = text::strip(line);
        // The stripped copy decides what counts as blank in both modes, even where the line is
        // then kept as printed.
        if (trimmed.empty()) continue;
        accelerators.push_back(lines == AcceleratorLines::trimmed ? std::move(trimmed) : std::string(line));
    }
    co_return accelerators;
}

boost::asio::awaitable<Json> host_engines(const SshRunner& runner, SshConnectionConfig connection) {
    Json engines = Json::object();
    for (const auto& [key, program] : ENGINE_TABLE) {
        std::vector<std::string> argv = {"which", std::string(program)};
        const SshCommandResult found = co_await run_judged(runner, connection, std::move(argv));
        const std::string trimmed = text::strip(found.stdout_text);
        // Requiring non-blank output as well as exit code 0 also guarantees that output_lines has
        // a first line to give below.
        if (found.returncode != 0 || trimmed.empty()) continue;
        const std::string path(output_lines(trimmed).front());
        engines = engines.with(key, Json(path));
        // The version the program reports of itself, where a catalogue
        // minimum may concern it: the environment check weighs it as it
        // does this computer's.
        if (const VersionedProgram* versioned = find_versioned_program(key)) {
            // The version is asked of the recorded path, not of the bare name, so path and version
            // describe the same program. If this fails, the path stays without a version.
            std::vector<std::string> asked = {path, std::string(versioned->option)};
            const SshCommandResult answer = co_await run_judged(runner, connection, std::move(asked));
            if (answer.returncode != 0) continue;
            // Both output streams are searched, with a newline between them so that the end of one
            // cannot run into the start of the other.
            if (std::optional<std::string> version =
                    parse_program_version(*versioned, answer.stdout_text + "\n" + answer.stderr_text))
                engines = engines.with(std::string(key) + "_version", Json(*version));
        }
    }
    if (const Json* python = engines.find("python")) {
        // The found path is copied out here, before the loop below assigns engines anew.
        std::vector<std::string> argv = {python->as_string(), "-c", std::string(PYTHON_CAPABILITY_PROBE)};
        const SshCommandResult probe = co_await run_judged(runner, connection, std::move(argv));
        if (probe.returncode == 0)
            for (const auto& [module, distribution] : parse_python_capabilities(probe.stdout_text))
                engines = engines.with(module, Json(distribution));
    }
    co_return engines;
}

}  // namespace quvela::compute::ssh
