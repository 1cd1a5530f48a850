/*
 * Turns the worker's arguments into one run of execute_stage and its outcome into an exit status.
 * The arguments are decoded first if they came in the encoded form, then parsed, then the location
 * and owner are checked, and only then is a store made. Wrong usage gives 2 with the usage text, a
 * failure of the worker 70 with one line naming its kind, and otherwise the status is the one
 * execute_stage returns.
 */
#include "entry.hpp"

#include <optional>

#include "codec.hpp"
#include "portable/errors.hpp"

namespace quvela::worker {

namespace {

constexpr std::string_view USAGE =
    "usage: quvela-cloud-entrypoint [-h] --stage-uri STAGE_URI --manifest-sha256 MANIFEST_SHA256\n"
    "                               [--expected-bucket-owner EXPECTED_BUCKET_OWNER]\n"
    "                               ...\n";

struct CommandLine {
    std::string stage_uri;
    std::string manifest_sha256;
    std::optional<std::string> expected_bucket_owner;
    std::vector<std::string> command;
    bool help = false;
};

struct UsageError {
    std::string message;
};

// Options in any order, each with one value, then the command.
CommandLine parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    std::optional<std::string> uri, digest;
    std::size_t i = 0;
    // The loop stops at "--" or at the first word that is no option, and i then marks where the
    // command begins. An option given twice keeps its last value.
    for (; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "-h" || a == "--help") {
            line.help = true;
            return line;
        }
        if (a == "--") break;
        if (!a.starts_with("-") || a == "-") break;
        std::string name = a, value;
        bool inline_value = false;
        if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        if (name != "--stage-uri" && name != "--manifest-sha256" && name != "--expected-bucket-owner")
            throw UsageError{"unrecognized arguments: " + a};
        if (!inline_value) {
            // A value that begins with "-" is taken only in the form --name=value. This way
            // "--stage-uri --" is reported as a missing value.
            if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("-"))
                throw UsageError{"argument " + name + ": expected one argument"};
            value = arguments[++i];
        }
        if (name == "--stage-uri") uri = value;
        else if (name == "--manifest-sha256") digest = value;
        else line.expected_bucket_owner = value;
    }
    // Tests whether the options were given, not whether they are empty: "--stage-uri=" passes here
    // and is left to parse_stage_uri.
    if (!uri || !digest) {
        std::string missing;
        if (!uri) missing = "--stage-uri";
        if (!digest) missing += std::string(missing.empty() ? "" : ", ") + "--manifest-sha256";
        throw UsageError{"the following arguments are required: " + missing};
    }
    line.stage_uri = *uri;
    line.manifest_sha256 = *digest;
    line.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    // Drops one leading "--" and no more, so "-- a -- b" runs a with the arguments "--" and "b".
    if (!line.command.empty() && line.command.front() == "--") line.command.erase(line.command.begin());
    return line;
}

// Writes the kind but not the error's message, so callers have nothing else to pass on.
int failed(std::ostream& err, std::string_view kind) {
    err << "Quvela cloud entrypoint failed (" << kind << ")." << std::endl;
    return 70;
}

}  // namespace

int entry_main(const std::vector<std::string>& arguments, const StoreFactory& stores, std::ostream& out,
               std::ostream& err) {
    std::vector<std::string> effective = arguments;
    try {
        // Applies to exactly two arguments. With any other number "--encoded-argv" reaches parse,
        // which does not know it, and the status is 2.
        if (arguments.size() == 2 && arguments[0] == "--encoded-argv") effective = decode_argv(arguments[1]);
    } catch (const WorkerError& error) {
        return failed(err, error.kind());
    }
    CommandLine line;
    try {
        line = parse(effective);
    } catch (const UsageError& error) {
        err << USAGE << "quvela-cloud-entrypoint: error: " << error.message << std::endl;
        return 2;
    }
    if (line.help) {
        out << USAGE << "\nExecute a verified Quvela cloud stage\n";
        return 0;
    }
    // The special exceptions are caught before std::exception, their common base, which would
    // otherwise turn them into "RuntimeError".
    try {
        StageLocation location = parse_stage_uri(line.stage_uri);
        if (location.kind != StoreKind::s3 && line.expected_bucket_owner)
            refuse("--expected-bucket-owner is only valid for S3 stages");
        if (line.expected_bucket_owner) {
            const std::string& owner = *line.expected_bucket_owner;
            if (owner.size() != 12 || owner.find_first_not_of("0123456789") != std::string::npos)
                refuse("expected bucket owner must be a 12-digit AWS account ID");
            location.expected_bucket_owner = owner;
        }
        // An empty factory and a factory that returns null are treated alike.
        std::unique_ptr<ObjectStore> store = stores ? stores(location) : nullptr;
        if (!store) throw WorkerError(CLIENT_UNAVAILABLE, "provider client library unavailable");
        const StoreTexts texts = location.kind == StoreKind::azure_blob ? blob_texts()
                                 : location.kind == StoreKind::gcs      ? gcs_texts()
                                                                        : s3_texts();
        return execute_stage(*store, texts, location, line.manifest_sha256, line.command);
    } catch (const WorkerError& error) {
        return failed(err, error.kind());
    } catch (const std::filesystem::filesystem_error&) {
        return failed(err, FILE_FAILURE);
    } catch (const std::bad_alloc&) {
        return failed(err, "MemoryError");
    } catch (const std::exception&) {
        return failed(err, "RuntimeError");
    }
}

}  // namespace quvela::worker
