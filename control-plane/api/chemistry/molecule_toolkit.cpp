/*
 * Runs embedded Python programs in a child interpreter and turns their JSON answers into
 * capability and analysis records. Discovery probes the candidate interpreters in order until one
 * answers with a JSON object, then publishes the outcome, found or not, as a shared snapshot under
 * the mutex. An analysis checks the structure first, takes that snapshot or discovers one, sends
 * the request on standard input and maps failures of the run to the chemistry error kinds. The
 * mutex guards only the snapshot pointer and is not held while a child runs, so a slow probe does
 * not block readers of the cache.
 */
#include "api/chemistry/molecule_toolkit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"

namespace quvela::chemistry {

const std::vector<std::pair<std::string_view, std::string_view>>& embedded_chemistry_programs();

namespace fs = std::filesystem;

namespace {

std::string_view embedded(std::string_view name) {
    for (const auto& [path, content] : embedded_chemistry_programs())
        if (path == name) return content;
    throw LookupError("missing chemistry program " + std::string(name));
}

// A directory of its own for each interpreter run: with "-c" the working
// directory comes first on the module path, so a stray json.py or rdkit/
// where the control plane was started must never be importable.
class PrivateDirectory {
public:
    PrivateDirectory() {
        std::string pattern = (fs::temp_directory_path() / "quvela-chemistry-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so path_ can be set only after it succeeds.
        if (!::mkdtemp(pattern.data())) throw FileError("cannot create a private working directory");
        path_ = pattern;
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // directory is then left behind.
        fs::remove_all(path_, ignored);
    }
    // A copy would make two destructors remove the same directory.
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Any UTF-8 code point takes at most four bytes, so output past this many
// bytes is certainly past the character limit.
constexpr std::size_t byte_cap(std::size_t characters) { return characters * 4 + 4; }

process::Completed run_python(const std::string& interpreter, std::string_view program, std::string input,
                              int seconds, std::size_t character_cap) {
    // Lives until process::run has returned, so the directory outlasts the child's run.
    PrivateDirectory directory;
    process::Options options;
    options.executable = interpreter;
    options.arguments = {"-c", std::string(program)};
    options.working_directory = directory.path();
    // This has to test the input before it is moved into the limits below. The probe passes no
    // input and gets a null stream.
    options.standard_input = input.empty() ? process::Stream::null() : process::Stream::pipe();
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = std::chrono::seconds(seconds);
    // A coarse limit in bytes: 20,000,000 characters give 80,000,004 bytes. The exact character
    // count is left to the caller.
    limits.max_output_bytes = byte_cap(character_cap);
    limits.end_when_capped = true;
    limits.input = std::move(input);
    return process::run(options, limits);
}

// A missing key and a value of another type both give nullopt, so a probe answer without version
// strings still counts as a working interpreter.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value && value->is_string()) return value->as_string();
    return std::nullopt;
}

bool executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an interpreter passes. The regular file test is
    // needed because directories can carry the execute bit too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view molecule_worker_program() { return embedded("molecule_worker.py"); }
std::string_view rdkit_probe_program() { return embedded("rdkit_probe.py"); }

std::string expand_user(std::string_view path) {
    if (path.empty() || path[0] != '~') return std::string(path);
    if (path.size() > 1 && path[1] != '/') return std::string(path);  // ~user stays
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::string(path);
    // Dropping only the tilde keeps the slash: with HOME=/home/u, "~/bin/python3" becomes
    // "/home/u/bin/python3".
    return std::string(home) + std::string(path.substr(1));
}

MoleculeToolkit::MoleculeToolkit(std::optional<std::string> configured) {
    if (configured) configured_ = expand_user(*configured);
}

std::vector<std::string> MoleculeToolkit::candidates() const {
    std::vector<std::string> found;
    auto add = [&found](std::string candidate) {
        // Compares the text of the paths, so two different paths to the same file both stay.
        for (const std::string& existing : found)
            if (existing == candidate) return;
        found.push_back(std::move(candidate));
    };
    if (configured_) add(*configured_);
    if (const char* variable = std::getenv("QUVELA_SCIENTIFIC_PYTHON"); variable && *variable)
        add(expand_user(variable));
    add(std::string(FIXED_INTERPRETER_CANDIDATE));
    for (std::string_view name : {"python3", "python"}) {
        if (auto path = process::find_on_search_path(name)) {
            add(path->string());
            // "python" is looked up only when "python3" is not on the search path.
            break;
        }
    }
    return found;
}

std::shared_ptr<const MoleculeToolkit::Discovered> MoleculeToolkit::current() const {
    std::lock_guard lock(mutex_);
    return discovered_;
}

std::shared_ptr<const MoleculeToolkit::Discovered> MoleculeToolkit::discover() {
    // Starts out as unavailable with the default message, which is what gets cached when no
    // candidate passes.
    auto result = std::make_shared<Discovered>();
    for (const std::string& candidate : candidates()) {
        if (!executable_file(candidate)) continue;
        std::error_code error;
        // Also makes a relative candidate absolute, which matters because the child runs in
        // another working directory.
        fs::path resolved = fs::canonical(candidate, error);
        if (error) continue;
        process::Completed done;
        try {
            done = run_python(resolved.string(), rdkit_probe_program(), {}, PROBE_SECONDS, 1'000'000);
        } catch (const Error&) {
            // A candidate that cannot be started is no interpreter for us;
            // the next one may be.
            continue;
        }
        if (done.timed_out || done.capped || done.exit_status != 0) continue;
        Json answer;
        try {
            answer = parse_json(done.output);
        } catch (const ValueError&) {
            continue;
        }
        if (!answer.is_object()) continue;
        result->interpreter = resolved.string();
        result->capability = ChemistryCapability{true, resolved.string(), text_member(answer, "python"),
                                                 text_member(answer, "rdkit"), std::string(CHEMISTRY_READY_MESSAGE)};
        break;
    }
    // Of two discoveries at once, the last to finish stays cached, while each caller gets its own
    // result. A refresh that finds nothing replaces an earlier success.
    std::lock_guard lock(mutex_);
    discovered_ = result;
    return result;
}

ChemistryCapability MoleculeToolkit::capability(bool refresh) {
    if (!refresh) {
        if (auto cached = current()) return cached->capability;
    }
    return discover()->capability;
}

MoleculeAnalysis MoleculeToolkit::analyze(const AnalysisRequest& request) {
    // Both structure checks come before discovery, so a refused structure starts no process.
    if (text::strip(request.structure).empty())
        throw MoleculeValidationError("Enter or draw a molecular structure first.");
    if (text::length(request.structure) > STRUCTURE_CHARACTER_LIMIT)
        throw MoleculeValidationError("The molecular structure exceeds the 5 MB limit.");

    std::shared_ptr<const Discovered> state = current();
    // Discovers only when nothing is cached. A cached unavailable result is not null, so it throws
    // below without probing again until capability(true) is called.
    if (!state) state = discover();
    if (!state->capability.available || !state->interpreter)
        throw ChemistryUnavailableError(state->capability.message);

    std::string input = write_json(Json::object({{"input_format", request.input_format},
                                                 {"structure", request.structure},
                                                 {"generate_conformer", request.generate_conformer},
                                                 {"random_seed", static_cast<long long>(request.random_seed)}}),
                                   JsonFormat::compact_utf8());
    process::Completed done;
    try {
        done = run_python(*state->interpreter, molecule_worker_program(), std::move(input), ANALYSIS_SECONDS,
                          WORKER_OUTPUT_CHARACTER_LIMIT);
    } catch (const Error&) {
        throw ChemistryExecutionError("The chemistry worker stopped unexpectedly.");
    }
    if (done.timed_out) throw ChemistryExecutionError("Molecule analysis exceeded the 60 second local limit.");
    // The second test catches what the byte cap lets through: 30 million ASCII characters stay
    // under 80,000,004 bytes but exceed the character limit.
    if (done.capped || text::length(done.output) > WORKER_OUTPUT_CHARACTER_LIMIT)
        throw ChemistryExecutionError("The chemistry worker returned oversized output.");

    Json answer;
    try {
        answer = parse_json(done.output);
    } catch (const ValueError&) {
        throw ChemistryExecutionError("The chemistry worker returned an unreadable response.");
    }
    if (!answer.is_object()) throw ChemistryExecutionError("The chemistry worker returned an unreadable response.");
    const Json* ok = answer.find("ok");
    // Comes before the exit status check, so a worker that refuses a structure and exits with an
    // error still gets its own message through.
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
        std::optional<std::string> message = text_member(answer, "error");
        throw MoleculeValidationError(message && !message->empty() ? *message
                                                                    : std::string("The molecular structure is invalid."));
    }
    // Only an answer with ok set to true gets here; a failing exit status still overrules it.
    if (done.exit_status != 0) throw ChemistryExecutionError("The chemistry worker stopped unexpectedly.");

    JsonObject fields;
    // "ok" belongs to the worker's reply and has no field in the MoleculeAnalysis schema.
    for (const auto& [key, value] : answer.as_object())
        if (key != "ok") fields.emplace_back(key, value);
    try {
        // Reading applies the schema's limits, so an empty canonical_smiles fails its minimum
        // length of 1 and is reported as an unreadable response.
        return domain::read<MoleculeAnalysis>(Json(std::move(fields)));
    } catch (const ValidationError&) {
        throw ChemistryExecutionError("The chemistry worker returned an unreadable response.");
    }
}

}  // namespace quvela::chemistry
