// The failures of the programs that run on targets (the cloud worker and
// the volume transfer program): each has a kind, the only thing a program's
// one error line names; the message stays inside the program.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "portable/json.hpp"

namespace quvela::worker {

class WorkerError : public std::runtime_error {
public:
    WorkerError(std::string_view kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    std::string_view kind() const noexcept { return kind_; }

private:
    std::string_view kind_;  // one of the constants below
};

// A refused argument, URI, index, object, result manifest or artifact.
inline constexpr std::string_view REFUSED = "CloudStageError";
// Bytes that are not the JSON they must be.
inline constexpr std::string_view BAD_JSON = "JSONDecodeError";
// A file or directory of the working directory.
inline constexpr std::string_view FILE_FAILURE = "OSError";
// No client for the stage's store is built into this program.
inline constexpr std::string_view CLIENT_UNAVAILABLE = "ProviderClientUnavailable";

[[noreturn]] inline void refuse(const std::string& message) { throw WorkerError(REFUSED, message); }

// JSON as Python's json.loads reads it (NaN and the infinities included);
// anything else is a failure of kind BAD_JSON.
Json parse_json_text(std::string_view text);

}  // namespace quvela::worker
