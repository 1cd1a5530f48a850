/*
 * Parses the JSON catalogue embedded in the binary, checks it, and serves it as workflow
 * definitions and bundle facts. catalogue() parses the files once and splits each into a
 * definition part and a bundle part. builtin_workflow_definitions() reads the first parts as
 * records, which default_registry() indexes by id; builtin_bundle_facts() reads the second parts
 * in an order of their own. The registry class does not depend on the catalogue and takes
 * definitions from any caller. A failed check throws, so a malformed catalogue yields an error
 * instead of a partial list.
 */
#include "workflows/registry.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace quvela::workflows {

// Defined by the build from catalogue/*.json.
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_catalogue_files();

// The base is initialised first and builds its text from the still intact id; only then is the id
// moved into the member.
WorkflowNotFoundError::WorkflowNotFoundError(std::string workflow_id)
    : LookupError("'" + workflow_id + "'"), workflow_id_(std::move(workflow_id)) {}

// Registers in the order given. A duplicate id or an invalid schema throws out of the constructor,
// so no half-filled registry comes into being.
WorkflowRegistry::WorkflowRegistry(std::vector<WorkflowDefinition> definitions) {
    for (WorkflowDefinition& definition : definitions) register_workflow(std::move(definition));
}

void WorkflowRegistry::register_workflow(WorkflowDefinition definition) {
    if (index_.count(definition.id)) throw ValueError("workflow already registered: " + definition.id);
    Entry e;
    // Both schemas are compiled before anything is stored, so a schema that throws leaves entries_
    // and index_ as they were.
    e.inputs = std::make_shared<const JsonSchema>(definition.input_schema);
    e.parameters = std::make_shared<const JsonSchema>(definition.parameter_schema);
    // Copied out because the next line moves the definition away while the index still needs its
    // id.
    const std::string id = definition.id;
    e.definition = std::move(definition);
    entries_.push_back(std::move(e));
    // The index holds a position, not a pointer, because growth of entries_ relocates its
    // elements; the third entry gets position 2. For the same reason a definition reference from
    // get() must not be kept across a later registration.
    index_.emplace(id, entries_.size() - 1);
}

const WorkflowRegistry::Entry& WorkflowRegistry::entry(std::string_view workflow_id) const {
    // The map is keyed by std::string with the default hash, so the view has to be copied for the
    // lookup.
    const auto it = index_.find(std::string(workflow_id));
    if (it == index_.end()) throw WorkflowNotFoundError(std::string(workflow_id));
    return entries_[it->second];
}

const WorkflowDefinition& WorkflowRegistry::get(std::string_view workflow_id) const {
    return entry(workflow_id).definition;
}

const WorkflowDefinition& WorkflowRegistry::require_runnable(std::string_view workflow_id) const {
    const WorkflowDefinition& definition = get(workflow_id);
    // This is the same test that list(false) filters by, so each workflow listed there passes
    // here.
    if (!definition.is_runnable())
        throw WorkflowNotRunnableError("workflow '" + definition.id + "' is " +
                                       std::string(domain::to_text(definition.readiness)) +
                                       " and cannot be submitted");
    return definition;
}

std::vector<WorkflowDefinition> WorkflowRegistry::list(bool include_planned) const {
    // Keys are folded and decoded once per entry, not in each comparison. Decoding to char32_t
    // makes the comparison go by code point, and the pointers reach into entries_, which stays
    // unchanged during the call.
    std::vector<std::pair<std::u32string, const WorkflowDefinition*>> keyed;
    for (const Entry& e : entries_)
        if (include_planned || e.definition.is_runnable())
            keyed.emplace_back(text::decode(text::casefold(e.definition.name)), &e.definition);
    // Compares the key alone: "Alpha" and "alpha" fold to equal keys, and the stable sort then
    // leaves them as registered.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<WorkflowDefinition> out;
    out.reserve(keyed.size());
    for (const auto& [key, definition] : keyed) out.push_back(*definition);
    return out;
}

// The reference is to the shared schema object, which stays in place when entries_ grows.
const JsonSchema& WorkflowRegistry::input_schema(std::string_view workflow_id) const {
    return *entry(workflow_id).inputs;
}

const JsonSchema& WorkflowRegistry::parameter_schema(std::string_view workflow_id) const {
    return *entry(workflow_id).parameters;
}

namespace {

// The key of a catalogue file that holds its bundle facts; the rest is the
// definition.
constexpr std::string_view BUNDLE_KEY = "bundle";

// One catalogue file after the split; the name includes the ".json" suffix, and the definition no
// longer has the bundle key.
struct CatalogueFile {
    std::string name;
    Json definition;
    Json bundle;
};

struct Catalogue {
    std::vector<CatalogueFile> files;  // registration order
    // Ids without the ".json" suffix; builtin_bundle_facts() checks them against the files.
    std::vector<std::string> bundle_order;
};

// The lambda runs on the first call, and concurrent first callers wait for it. If it throws, the
// static stays uninitialised and the next call tries again.
const Catalogue& catalogue() {
    static const Catalogue loaded = [] {
        std::map<std::string, std::string_view, std::less<>> files;
        for (const auto& [name, content] : embedded_catalogue_files()) files.emplace(std::string(name), content);
        // Removes each file from the map as it is parsed. What remains at the end was never
        // referenced, and an id listed twice in registration_order fails on its second take.
        const auto take = [&](const std::string& name) {
            const auto it = files.find(name);
            if (it == files.end()) throw ValueError("workflow catalogue lacks " + name);
            // Read before the erase, which destroys the node; the map holds only a view, so the
            // text itself outlives it.
            const std::string_view content = it->second;
            files.erase(it);
            return parse_json(content);
        };
        const Json index = take("index.json");
        Catalogue out;
        for (const Json& id : index.at("registration_order").as_array()) {
            const std::string name = id.as_string() + ".json";
            const Json whole = take(name);
            JsonObject definition;
            Json bundle;
            // Copies the members in file order, so the definition keeps the order of its keys.
            for (const auto& [key, value] : whole.as_object()) {
                if (key == BUNDLE_KEY)
                    bundle = value;
                else
                    definition.emplace_back(key, value);
            }
            out.files.push_back({name, Json(std::move(definition)), std::move(bundle)});
        }
        // A definition file outside the registration order would be dropped
        // without a word.
        if (!files.empty()) throw ValueError("workflow catalogue file not registered: " + files.begin()->first);
        for (const Json& id : index.at("bundle_order").as_array()) out.bundle_order.push_back(id.as_string());
        return out;
    }();
    return loaded;
}

// Being noreturn, it lets the readers below go on after a check as if the value had the right
// type.
[[noreturn]] void bad_facts(const std::string& file, const std::string& what) {
    throw ValueError("workflow catalogue file " + file + ": " + what);
}

// An empty list passes, but an empty text inside a list does not. Callers that need at least one
// element check that themselves.
std::vector<std::string> texts(const std::string& file, const Json& value, const std::string& what) {
    if (!value.is_array()) bad_facts(file, what + " must be a list of texts");
    std::vector<std::string> out;
    for (const Json& item : value.as_array()) {
        if (!item.is_string() || item.as_string().empty()) bad_facts(file, what + " must be a list of texts");
        out.push_back(item.as_string());
    }
    return out;
}

// A plain text is a fixed requirement and leaves parameters and cases empty. An object such as
// {"parameters": ["p"], "cases": {"x": "r1"}, "otherwise": "r2"} gives parameters {p}, cases {(x,
// r1)} and requirement r2.
RequirementChoice read_choice(const std::string& file, const Json& value) {
    RequirementChoice choice;
    if (value.is_string()) {
        choice.requirement = value.as_string();
        return choice;
    }
    if (!value.is_object()) bad_facts(file, "a runtime requirement must be a text or an object");
    for (const auto& [key, member] : value.as_object()) {
        if (key == "when_positive") {
            if (!member.is_string()) bad_facts(file, "when_positive must be a text");
            choice.when_positive = member.as_string();
        } else if (key == "parameters") {
            choice.parameters = texts(file, member, "parameters");
        } else if (key == "cases") {
            if (!member.is_object()) bad_facts(file, "cases must be an object");
            for (const auto& [text, requirement] : member.as_object()) {
                if (!requirement.is_string()) bad_facts(file, "a case must name a requirement");
                choice.cases.emplace_back(text, requirement.as_string());
            }
        } else if (key == "otherwise") {
            if (!member.is_string()) bad_facts(file, "otherwise must be a text");
            choice.requirement = member.as_string();
        } else {
            bad_facts(file, "unknown runtime requirement key " + key);
        }
    }
    // Checked after the loop because the keys may come in any order. when_positive and cases stay
    // optional.
    if (choice.parameters.empty() || choice.requirement.empty())
        bad_facts(file, "a runtime requirement choice needs parameters and otherwise");
    return choice;
}

// Unknown keys are refused, so a misspelt key is reported instead of silently leaving its field
// empty.
WorkflowBundleFacts read_facts(const CatalogueFile& file) {
    const Json& bundle = file.bundle;
    if (!bundle.is_object()) bad_facts(file.name, "bundle facts are missing");
    WorkflowBundleFacts facts;
    facts.workflow_id = file.definition.at("id").as_string();
    for (const auto& [key, member] : bundle.as_object()) {
        if (key == "entry_kind") {
            static const std::vector<std::string> kinds{"molecular_dynamics", "trajectory_analysis", "docking",
                                                        "standard"};
            if (!member.is_string() || std::find(kinds.begin(), kinds.end(), member.as_string()) == kinds.end())
                bad_facts(file.name, "unknown entry_kind");
            facts.entry_kind = member.as_string();
        } else if (key == "runtime_files") {
            facts.runtime_files = texts(file.name, member, "runtime_files");
        } else if (key == "runtime_requirements") {
            if (!member.is_array()) bad_facts(file.name, "runtime_requirements must be a list");
            for (const Json& item : member.as_array()) facts.runtime_requirements.push_back(read_choice(file.name, item));
        } else if (key == "engine_names") {
            facts.engine_names = texts(file.name, member, "engine_names");
        } else {
            bad_facts(file.name, "unknown bundle key " + key);
        }
    }
    if (facts.entry_kind.empty()) bad_facts(file.name, "entry_kind is missing");
    // Every bundle carries its provenance module and copies each file once.
    if (facts.runtime_files.empty()) bad_facts(file.name, "runtime_files are missing");
    // Searches only the elements before i; a result other than position i means an earlier copy.
    // For {a, b, a}, i = 2 finds a at position 0 and throws.
    for (std::size_t i = 0; i < facts.runtime_files.size(); ++i)
        if (std::find(facts.runtime_files.begin(), facts.runtime_files.begin() + i, facts.runtime_files[i]) !=
            facts.runtime_files.begin() + i)
            bad_facts(file.name, "runtime file listed twice: " + facts.runtime_files[i]);
    return facts;
}

}  // namespace

std::vector<WorkflowDefinition> builtin_workflow_definitions() {
    std::vector<WorkflowDefinition> definitions;
    for (const CatalogueFile& file : catalogue().files) {
        WorkflowDefinition definition = domain::read<WorkflowDefinition>(file.definition);
        // Ties the file name to the id inside it: the bundle order finds files by name, while
        // find_bundle_facts() compares ids.
        if (definition.id + ".json" != file.name)
            throw ValueError("workflow catalogue file " + file.name + " defines " + definition.id);
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

const std::vector<WorkflowBundleFacts>& builtin_bundle_facts() {
    static const std::vector<WorkflowBundleFacts> all = [] {
        const Catalogue& c = catalogue();
        std::vector<WorkflowBundleFacts> out;
        for (const std::string& id : c.bundle_order) {
            // bundle_order holds bare ids, so the suffix is added to match the file name.
            const auto it = std::find_if(c.files.begin(), c.files.end(),
                                         [&](const CatalogueFile& f) { return f.name == id + ".json"; });
            if (it == c.files.end()) throw ValueError("workflow catalogue bundle order names unknown " + id);
            if (std::any_of(out.begin(), out.end(), [&](const WorkflowBundleFacts& f) { return f.workflow_id == id; }))
                throw ValueError("workflow catalogue bundle order names " + id + " twice");
            out.push_back(read_facts(*it));
        }
        // The names so far are known and not repeated, so a differing count means that a workflow
        // was left out: 14 names for 15 files throws.
        if (out.size() != c.files.size()) throw ValueError("workflow catalogue bundle order misses a workflow");
        return out;
    }();
    return all;
}

// The pointer reaches into the static list, so callers neither own nor free it.
const WorkflowBundleFacts* find_bundle_facts(std::string_view workflow_id) {
    for (const WorkflowBundleFacts& facts : builtin_bundle_facts())
        if (facts.workflow_id == workflow_id) return &facts;
    return nullptr;
}

// Built from a temporary list of definitions on the first call; later calls return the same
// object.
const WorkflowRegistry& default_registry() {
    static const WorkflowRegistry registry(builtin_workflow_definitions());
    return registry;
}

}  // namespace quvela::workflows
