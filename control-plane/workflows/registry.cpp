#include "workflows/registry.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace quvela::workflows {

// Defined by the build from catalogue/*.json.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_catalogue_files();

WorkflowNotFoundError::WorkflowNotFoundError(std::string workflow_id)
    : LookupError("'" + workflow_id + "'"), workflow_id_(std::move(workflow_id)) {}

WorkflowRegistry::WorkflowRegistry(std::vector<WorkflowDefinition> definitions) {
    for (WorkflowDefinition& definition : definitions) register_workflow(std::move(definition));
}

void WorkflowRegistry::register_workflow(WorkflowDefinition definition) {
    if (index_.count(definition.id)) throw ValueError("workflow already registered: " + definition.id);
    Entry e;
    e.inputs = std::make_shared<const JsonSchema>(definition.input_schema);
    e.parameters = std::make_shared<const JsonSchema>(definition.parameter_schema);
    const std::string id = definition.id;
    e.definition = std::move(definition);
    entries_.push_back(std::move(e));
    index_.emplace(id, entries_.size() - 1);
}

const WorkflowRegistry::Entry& WorkflowRegistry::entry(std::string_view workflow_id) const {
    const auto it = index_.find(std::string(workflow_id));
    if (it == index_.end()) throw WorkflowNotFoundError(std::string(workflow_id));
    return entries_[it->second];
}

const WorkflowDefinition& WorkflowRegistry::get(std::string_view workflow_id) const {
    return entry(workflow_id).definition;
}

const WorkflowDefinition& WorkflowRegistry::require_runnable(std::string_view workflow_id) const {
    const WorkflowDefinition& definition = get(workflow_id);
    if (!definition.is_runnable())
        throw WorkflowNotRunnableError("workflow '" + definition.id + "' is " +
                                       std::string(domain::to_text(definition.readiness)) +
                                       " and cannot be submitted");
    return definition;
}

std::vector<WorkflowDefinition> WorkflowRegistry::list(bool include_planned) const {
    std::vector<std::pair<std::u32string, const WorkflowDefinition*>> keyed;
    for (const Entry& e : entries_)
        if (include_planned || e.definition.is_runnable())
            keyed.emplace_back(text::decode(text::casefold(e.definition.name)), &e.definition);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WorkflowDefinition> out;
    out.reserve(keyed.size());
    for (const auto& [key, definition] : keyed) out.push_back(*definition);
    return out;
}

const JsonSchema& WorkflowRegistry::input_schema(std::string_view workflow_id) const {
    return *entry(workflow_id).inputs;
}

const JsonSchema& WorkflowRegistry::parameter_schema(std::string_view workflow_id) const {
    return *entry(workflow_id).parameters;
}

std::vector<WorkflowDefinition> builtin_workflow_definitions() {
    std::map<std::string, std::string_view, std::less<>> files;
    for (const auto& [name, content] : embedded_catalogue_files()) files.emplace(std::string(name), content);
    const auto take = [&](const std::string& name) {
        const auto it = files.find(name);
        if (it == files.end()) throw ValueError("workflow catalogue lacks " + name);
        const std::string_view content = it->second;
        files.erase(it);
        return parse_json(content);
    };
    const Json index = take("index.json");
    std::vector<WorkflowDefinition> definitions;
    for (const Json& id : index.at("registration_order").as_array()) {
        const std::string name = id.as_string() + ".json";
        WorkflowDefinition definition = domain::read<WorkflowDefinition>(take(name));
        if (definition.id != id.as_string())
            throw ValueError("workflow catalogue file " + name + " defines " + definition.id);
        definitions.push_back(std::move(definition));
    }
    // A definition file outside the registration order would be dropped
    // without a word.
    if (!files.empty()) throw ValueError("workflow catalogue file not registered: " + files.begin()->first);
    return definitions;
}

const WorkflowRegistry& default_registry() {
    static const WorkflowRegistry registry(builtin_workflow_definitions());
    return registry;
}

}  // namespace quvela::workflows
