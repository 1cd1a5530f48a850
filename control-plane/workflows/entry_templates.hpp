// The generated entry script of a job bundle (workflow/entrypoint.py): one of
// five fixed Python templates (resources/entry, embedded at build time),
// chosen by execution mode and workflow. The same
// workflow and mode always give the same bytes, so a rebuilt bundle keeps its
// manifest digest.
#pragma once

#include <string>
#include <string_view>

namespace quvela::workflows {

enum class EntryTemplate { non_scientific, molecular_dynamics, trajectory_analysis, docking, standard };

// Any mode other than "real" takes the non-scientific template; a real run
// the template of its catalogue entry kind (standard outside the catalogue).
EntryTemplate entry_template_for(std::string_view workflow_id, std::string_view mode);

// The summary file that the template's workflow script must write, relative
// to the bundle root ("" for the non-scientific template).
std::string_view entry_summary_file(EntryTemplate chosen);

// The entry script for a workflow and a mode value ("real", "demo", ...).
// `workflow_script` is the catalogue's entry script of the workflow; only the
// standard template embeds it (with the workflow id), as Python literals.
std::string render_entry_script(std::string_view workflow_id, std::string_view mode,
                                std::string_view workflow_script);

// A double-quoted Python string literal holding exactly `text` (UTF-8):
// printable ASCII as itself, everything else as an escape.
std::string python_string_literal(std::string_view text);

}  // namespace quvela::workflows
