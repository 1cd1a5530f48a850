/*
 * Answers lookups against the install table and reads what other programs print. The lookups and
 * allow-list checks scan the header's constants from front to back and keep no state, so an
 * unknown name gives nullptr or false. The two parsers take whatever text a process produced and
 * turn text they cannot use into an empty result, so a caller needs no handler for malformed
 * output.
 */
#include "compute/local/scientific_python.hpp"

#include <algorithm>
#include <cctype>

#include "portable/json.hpp"

namespace quvela {

// Duplicates are already removed from these counts: colabfold serves two ids but counts once among
// the conda packages. A table change that moves a count stops the build here until the number is
// changed as well.
static_assert(ALLOWED_PIP_REQUIREMENTS.size() == 9);
static_assert(ALLOWED_CONDA_PACKAGES.size() == 7);
static_assert(ALLOWED_CONDA_CHANNELS.size() == 2);

namespace {
template <class List>
bool contains(const List& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

const ScientificDependencyInstall* find_scientific_dependency_install(std::string_view id) {
    for (const auto& entry : SCIENTIFIC_DEPENDENCY_INSTALLS)
        if (entry.id == id) return &entry.install;
    return nullptr;
}

bool is_allowed_pip_requirement(std::string_view requirement) {
    return contains(ALLOWED_PIP_REQUIREMENTS, requirement);
}
bool is_allowed_conda_package(std::string_view package) {
    return contains(ALLOWED_CONDA_PACKAGES, package);
}
bool is_allowed_conda_channel(std::string_view channel) {
    return contains(ALLOWED_CONDA_CHANNELS, channel);
}

PythonCapabilities parse_python_capabilities(std::string_view output) {
    Json value;
    try {
        value = parse_json(output);
    } catch (const std::exception&) {
        return {};
    }
    if (!value.is_object()) return {};
    PythonCapabilities capabilities;
    for (const auto& [key, item] : value.as_object()) {
        bool known = std::any_of(PYTHON_DISTRIBUTIONS.begin(), PYTHON_DISTRIBUTIONS.end(),
                                 [&](const PythonDistribution& d) { return d.key == key; });
        if (known && item.is_string()) capabilities.emplace_back(key, item.as_string());
    }
    return capabilities;
}

const VersionedProgram* find_versioned_program(std::string_view key) {
    for (const VersionedProgram& program : VERSIONED_PROGRAMS)
        if (program.key == key) return &program;
    return nullptr;
}

std::optional<std::string> parse_program_version(const VersionedProgram& program, std::string_view output) {
    const std::size_t at = output.find(program.marker);
    if (at == std::string_view::npos) return std::nullopt;
    // For "AutoDock Vina v1.2.3" the loop skips the space and the v, and the next one stops at the
    // end, giving 1.2.3.
    std::size_t from = at + program.marker.size();
    while (from < output.size() && (output[from] == ' ' || output[from] == 'v')) ++from;
    std::size_t end = from;
    while (end < output.size() && (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == '.')) ++end;
    // A leading dot is refused, so ".5" gives no version.
    if (end == from || !std::isdigit(static_cast<unsigned char>(output[from]))) return std::nullopt;
    return std::string(output.substr(from, end - from));
}

}  // namespace quvela
