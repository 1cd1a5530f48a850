/*
 * Turns a job bundle into the text of a bash script. render_ssh_run_script writes module loads,
 * then exports, then one exec line whose words come from ssh_job_words and are quoted by
 * shell_command_line. Module and variable names are written unquoted and therefore checked first,
 * while values and command words are quoted instead.
 */
#include "compute/ssh/run_script.hpp"

#include "compute/ssh/connection.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quvela::compute::ssh {

namespace {

// A letter or digit, then at most 254 of letters, digits and "_.+/-": a word
// no shell splits or expands.
bool loadable_module_name(std::string_view name) {
    // The empty test must precede front(). "gromacs/2024.1" passes, while "-f" fails on its first
    // character and so cannot reach `module load` as an option.
    if (name.empty() || name.size() > 255 || !text::is_ascii_alnum(name.front())) return false;
    for (char c : name.substr(1))
        if (!text::is_ascii_alnum(c) && c != '_' && c != '.' && c != '+' && c != '/' && c != '-') return false;
    return true;
}

// What `export NAME=` accepts as a name.
bool exportable_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name)
        if (!text::is_ascii_alnum(c) && c != '_') return false;
    return true;
}

}  // namespace

std::string shell_command_line(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        line += shell_quote(words[i]);
    }
    return line;
}

std::vector<std::string> ssh_job_words(const JobBundle& bundle) {
    std::vector<std::string> words;
    const domain::EnvironmentSpec& environment = bundle.environment;
    // Without a conda environment name the command runs unwrapped, with only the modules loaded.
    if (environment.mode == domain::EnvironmentMode::modules_conda && environment.conda_environment &&
        !environment.conda_environment->empty()) {
        words = {"conda", "run", "--no-capture-output", "-n", *environment.conda_environment};
    } else if (environment.mode == domain::EnvironmentMode::container) {
        words = {"apptainer", "exec"};
        if (bundle.resources.gpus >= 1) words.push_back("--nv");
        // The digest is added only to an image without "@", so a reference that already carries
        // one is kept: "repo/app:1" with "sha256:ab" becomes "repo/app:1@sha256:ab".
        std::string image = environment.container_image.value_or("");
        if (environment.container_digest && !environment.container_digest->empty() &&
            image.find('@') == std::string::npos)
            image += "@" + *environment.container_digest;
        words.push_back(std::move(image));
    }
    words.push_back(bundle.command.executable);
    words.insert(words.end(), bundle.command.arguments.begin(), bundle.command.arguments.end());
    return words;
}

std::string render_ssh_run_script(const JobBundle& bundle) {
    // With -e, a module load that returns non-zero ends the script before the job starts; -u makes
    // an unset variable an error.
    std::string script = "#!/bin/bash -l\nset -eu\n";
    for (const std::string& module : bundle.environment.modules) {
        if (!loadable_module_name(module))
            throw ValueError("module name contains unsupported characters: '" + module + "'");
        script += "module load " + module + "\n";
    }
    // Exports follow the module loads, so the bundle's value wins where a module sets the same
    // variable.
    if (bundle.command.environment.is_object()) {
        for (const auto& [name, value] : bundle.command.environment.as_object()) {
            // The record admits any Unicode letter; bash exports ASCII names
            // only, and a name is written unquoted.
            if (!exportable_name(name))
                throw ValueError("environment variable name cannot be exported by the shell: '" + name + "'");
            script += "export " + name + "=" + shell_quote(value.as_string()) + "\n";
        }
    }
    // exec replaces the shell, so the exit status and any signals are those of the job's command.
    script += "exec " + shell_command_line(ssh_job_words(bundle)) + "\n";
    return script;
}

}  // namespace quvela::compute::ssh
