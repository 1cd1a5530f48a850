/*
 * Assembles the Python entry script of a job from template texts built into the binary. pieces()
 * loads and checks the texts once, entry_template_for picks a template from mode and workflow, and
 * render_entry_script joins the parts, writing the workflow's id and script into the standard
 * template as quoted literals. The loaded parts are views, so the embedded text must stay in place
 * for the life of the program.
 */
#include "workflows/entry_templates.hpp"

#include <cstdio>
#include <map>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "workflows/registry.hpp"

namespace quvela::workflows {

// Defined by the build from resources/entry/*.py.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_entry_templates();

namespace {

// The templates are Python 3.8 files under the resource root's entry/
// folder, carried inside the binary; a script is their concatenation in a
// fixed order per template: the prelude, the helpers of real executions
// unless non-scientific, the template's main, the footer. The standard
// template's main names its workflow id and script by two placeholder
// names, replaced by Python literals.

constexpr std::string_view WORKFLOW_ID_SLOT = "__workflow_id__";
// Both names are searched for literally, so standard.py must contain them exactly as spelt here,
// the id before the script.
constexpr std::string_view WORKFLOW_SCRIPT_SLOT = "__workflow_script__";

struct Pieces {
    std::string_view prelude, real_helpers, footer;
    std::string_view molecular_dynamics, trajectory_analysis, docking, non_scientific;
    // The standard main cut at its two slots.
    std::string_view standard_head, standard_middle, standard_tail;
};

// Loaded on first use, and initialised once even with several threads. If loading throws, nothing
// is stored and the next call tries again. The map is temporary, but the views taken from it point
// at the embedded text and stay valid after it is gone.
const Pieces& pieces() {
    static const Pieces loaded = [] {
        std::map<std::string_view, std::string_view> files(embedded_entry_templates().begin(),
                                                           embedded_entry_templates().end());
        // Each file is required up front, so a missing docking.py stops even a demo script from
        // being rendered.
        const auto take = [&](std::string_view name) {
            const auto it = files.find(name);
            if (it == files.end()) throw RuntimeError("entry-script template missing: " + std::string(name));
            return it->second;
        };
        Pieces p;
        p.prelude = take("prelude.py");
        p.real_helpers = take("real_helpers.py");
        p.footer = take("footer.py");
        p.molecular_dynamics = take("molecular_dynamics.py");
        p.trajectory_analysis = take("trajectory_analysis.py");
        p.docking = take("docking.py");
        p.non_scientific = take("non_scientific.py");
        const std::string_view standard = take("standard.py");
        const std::size_t id_at = standard.find(WORKFLOW_ID_SLOT);
        const std::size_t script_at = standard.find(WORKFLOW_SCRIPT_SLOT);
        // The order check also protects the subtraction below: with the script slot first,
        // script_at - id_at would wrap around to a huge length.
        if (id_at == std::string_view::npos || script_at == std::string_view::npos || script_at < id_at)
            throw RuntimeError("entry-script template standard.py lacks its workflow slots");
        p.standard_head = standard.substr(0, id_at);
        // The middle part starts just past the id slot and ends where the script slot begins;
        // neither placeholder name ends up in a part.
        p.standard_middle = standard.substr(id_at + WORKFLOW_ID_SLOT.size(), script_at - id_at - WORKFLOW_ID_SLOT.size());
        p.standard_tail = standard.substr(script_at + WORKFLOW_SCRIPT_SLOT.size());
        return p;
    }();
    return loaded;
}

void append_escape(std::string& out, char32_t c) {
    char buffer[16];
    switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
    } else if (c < 0x100) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
        out += buffer;
    } else if (c < 0x10000) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        out += buffer;
    } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
        out += buffer;
    }
}

}  // namespace

std::string python_string_literal(std::string_view value) {
    // Checked before decoding, so malformed text is rejected and never reaches the script.
    text::require_utf8(value, "entry-script text");
    std::string out = "\"";
    for (char32_t c : text::decode(value)) append_escape(out, c);
    out += '"';
    return out;
}

EntryTemplate entry_template_for(std::string_view workflow_id, std::string_view mode) {
    if (mode != "real") return EntryTemplate::non_scientific;
    const WorkflowBundleFacts* facts = find_bundle_facts(workflow_id);
    // A workflow without facts and one whose kind has no template of its own both end at the
    // standard template.
    const std::string_view kind = facts ? std::string_view(facts->entry_kind) : "standard";
    if (kind == "molecular_dynamics") return EntryTemplate::molecular_dynamics;
    if (kind == "trajectory_analysis") return EntryTemplate::trajectory_analysis;
    if (kind == "docking") return EntryTemplate::docking;
    return EntryTemplate::standard;
}

std::string_view entry_summary_file(EntryTemplate chosen) {
    switch (chosen) {
    case EntryTemplate::non_scientific: return "";
    case EntryTemplate::molecular_dynamics: return "outputs/pipeline_summary.json";
    case EntryTemplate::trajectory_analysis: return "outputs/trajectory_analysis.json";
    case EntryTemplate::docking: return "outputs/docking_results.json";
    case EntryTemplate::standard: return "outputs/workflow-result.json";
    }
    // The switch names each enumerator and has no default, so this is reached only by a value
    // outside the enumeration.
    return "";
}

std::string render_entry_script(std::string_view workflow_id, std::string_view mode,
                                std::string_view workflow_script) {
    const EntryTemplate chosen = entry_template_for(workflow_id, mode);
    const Pieces& p = pieces();
    std::string out(p.prelude);
    switch (chosen) {
    case EntryTemplate::non_scientific:
        out += p.non_scientific;
        break;
    case EntryTemplate::molecular_dynamics:
        out += p.real_helpers;
        out += p.molecular_dynamics;
        break;
    case EntryTemplate::trajectory_analysis:
        out += p.real_helpers;
        out += p.trajectory_analysis;
        break;
    case EntryTemplate::docking:
        out += p.real_helpers;
        out += p.docking;
        break;
    case EntryTemplate::standard:
        // Only this template runs the given script, so an empty one is an error here and is
        // ignored for the others.
        if (workflow_script.empty())
            throw ValueError("workflow '" + std::string(workflow_id) + "' has no entry script");
        out += p.real_helpers;
        out += p.standard_head;
        out += python_string_literal(workflow_id);
        out += p.standard_middle;
        out += python_string_literal(workflow_script);
        out += p.standard_tail;
        break;
    }
    out += p.footer;
    return out;
}

}  // namespace quvela::workflows
