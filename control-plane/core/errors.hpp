// The error kinds of the control plane beyond the system's own
// (portable/error_kinds.hpp), what users may read of an error, and the kind name
// of any exception.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "portable/error_kinds.hpp"

namespace quvela {

// A controlled failure of job orchestration: its text is written by the
// system, so (after redaction) it may be stored in a job's event log, where
// any other error appears by its kind name only.
QUVELA_ERROR_KIND(OrchestrationError, RuntimeError);

// Marks an error whose text this system composed for the user, naming the
// cause (and where it can, the next step) from what is safe to say: our own
// refusals, and of a provider only its operation, HTTP status and error
// code. After redaction such a text may be shown and stored where any other
// error appears by its kind name only.
class ShownError {
public:
    virtual ~ShownError() = default;
};

// An error of kind `Kind` (its kind name unchanged) whose text is shown.
template <class Kind>
class Shown : public Kind, public ShownError {
public:
    using Kind::Kind;
};

// The text of `error` when users may read it (an OrchestrationError or a
// ShownError), not yet redacted; otherwise nothing.
std::optional<std::string> shown_text(const std::exception& error);
std::optional<std::string> shown_text(const std::exception_ptr& error);

// One failing field of a record or request body.
struct FieldError {
    std::vector<std::string> loc;  // path of field names and indexes
    std::string msg;
    std::string type;  // "missing", "extra_forbidden", "value_error", "int_type", ...
};

class ValidationError : public ValueError {
public:
    explicit ValidationError(std::vector<FieldError> errors);
    const std::vector<FieldError>& errors() const noexcept { return errors_; }
    std::string_view kind_name() const noexcept override { return "ValidationError"; }

private:
    std::vector<FieldError> errors_;
};

// How a failed system call reads: "WHAT: <the error's text>". Pass errno as
// it stands right after the call, before anything else can change it.
std::string errno_message(std::string_view what, int error);
// The FileError of a failed operation on a file: "WHAT PATH: <the error's text>".
FileError errno_error(std::string_view what, const std::filesystem::path& path, int error);

// The kind name of any exception: ours by kind_name(), the standard library's
// by their Python counterparts, anything else "Exception".
std::string_view exception_kind_name(const std::exception& error) noexcept;
std::string_view exception_kind_name(const std::exception_ptr& error) noexcept;

}  // namespace quvela
