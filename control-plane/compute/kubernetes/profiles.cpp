/*
 * Reads the JSON configuration of a kubernetes compute profile and reports what is wrong with it.
 * The functions in rules are attached to fields of the record's schema as checks, so a read runs
 * them: a rule refuses a value by throwing ValueError, and the mount path rule also rewrites the
 * value it accepts. kubernetes_config_issues performs the same read and turns what it throws into
 * report entries, so a config without issues is one that reads.
 */
#include "compute/kubernetes/profiles.hpp"

#include "compute/cloud/profiles.hpp"
#include "domain/records.hpp"
#include "core/lazy_regex.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quvela::compute::kubernetes {

namespace {

// Whole-text matches: a trailing "\n" never passes.
const LazyRegex DNS_LABEL("[a-z0-9](?:[-a-z0-9]*[a-z0-9])?");
const LazyRegex DNS_SUBDOMAIN("[a-z0-9](?:[-a-z0-9.]*[a-z0-9])?");
// The part after an optional lower-case prefix needs at least one character, so "nvidia.com/"
// fails; it admits no "/" either, so the upper-case "N" of "Nvidia.com/gpu" cannot match anywhere.
const LazyRegex RESOURCE_NAME("(?:[a-z0-9.-]+/)?[A-Za-z0-9][-A-Za-z0-9_.]*");
const LazyRegex SELECTOR_VALUE("[A-Za-z0-9](?:[-A-Za-z0-9_.]*[A-Za-z0-9])?");
// One character plus up to 127 more gives the 128 the schema allows. No "/" means no path, and a
// leading "-" is refused, so the name cannot look like an option.
const LazyRegex SAFE_EXECUTABLE("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");

constexpr std::size_t MAX_NODE_SELECTOR_ENTRIES = 32;
constexpr std::size_t MAX_SELECTOR_VALUE_LENGTH = 253;

}  // namespace

bool is_dns_label(std::string_view value) { return DNS_LABEL.matches(value); }

namespace rules {

void dns_label(std::string& value) {
    if (!DNS_LABEL.matches(value)) throw ValueError("Kubernetes name must be a DNS label");
}

void default_image(std::string& value) { cloud::rules::default_image(value); }

void persistent_volume_claim(std::string& value) {
    if (value.size() > 253 || !DNS_SUBDOMAIN.matches(value))
        throw ValueError("persistent_volume_claim must be a DNS subdomain");
}

void workspace_mount_path(std::string& value) {
    constexpr const char* message = "workspace_mount_path must be a contained absolute path";
    if (!value.starts_with('/')) throw ValueError(message);
    std::string normalised;
    for (const std::string& part : text::split(value, '/')) {
        // ".." is refused, not resolved: "/data/../etc" fails although it names an absolute path.
        if (part == "..") throw ValueError(message);
        if (part.empty() || part == ".") continue;
        normalised += "/" + part;
    }
    // Judged in normalised form: "//" and "/." are the root as much as "/"
    // is, and a volume mounted there would cover the image's whole tree.
    if (normalised.empty()) throw ValueError(message);
    value = std::move(normalised);
}

void transfer_helper_command(std::string& value) {
    if (!SAFE_EXECUTABLE.matches(value)) throw ValueError("transfer_helper_command must be a safe executable name");
}

void gpu_resource(std::string& value) {
    // "cpu" and "memory" are the two keys the Job's resource map already
    // holds: as the GPU entry either would replace the CPU or memory request
    // with the GPU count. Neither is an extended resource.
    if (!RESOURCE_NAME.matches(value) || value == "cpu" || value == "memory")
        throw ValueError("gpu_resource is not a Kubernetes extended resource name");
}

void node_selector(Json& value) {
    // Has to run first: a value such as 3 is reported at its own key here, before as_string below
    // relies on text.
    domain::checks::text_values(value);
    const JsonObject& entries = value.as_object();
    if (entries.size() > MAX_NODE_SELECTOR_ENTRIES)
        throw ValueError("node_selector cannot contain more than 32 entries");
    for (const auto& [key, selected] : entries) {
        const std::string& text = selected.as_string();
        if (!RESOURCE_NAME.matches(key) || text.size() > MAX_SELECTOR_VALUE_LENGTH || !SELECTOR_VALUE.matches(text))
            throw ValueError("node_selector contains an invalid key or value");
    }
}

}  // namespace rules

KubernetesProfileConfig read_kubernetes_config(const Json& config) {
    return domain::read<KubernetesProfileConfig>(config);
}

std::vector<ValidationIssue> kubernetes_config_issues(const Json& config) {
    constexpr const char* code = "kubernetes.profile_config";
    ValidationReport report;
    auto add = [&](std::string_view message, std::string_view field) { report.add_error(code, message, field); };
    try {
        // The record is dropped; only what the read throws matters.
        read_kubernetes_config(config);
    } catch (const ValidationError& error) {
        for (const FieldError& e : error.errors()) {
            std::string field = "config";
            // Location parts "tolerations", "0", "value" become "config.tolerations.0.value"; an
            // empty location leaves "config".
            for (const std::string& part : e.loc) field += "." + part;
            add(e.msg, field);
        }
    } catch (const ValueError& error) {
        add(error.what(), "config");
    }
    // A member of a local is not moved implicitly on return, so without std::move the list would
    // be copied.
    return std::move(report.issues);
}

}  // namespace quvela::compute::kubernetes
