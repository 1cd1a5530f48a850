// The error kinds of the system. Every error has a stable kind name: stored
// failure texts name only the kind of an unexpected error, so these names
// are part of what users read ("Finalization failed (ValueError).").
#pragma once

#include <stdexcept>
#include <string_view>

namespace quvela {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual std::string_view kind_name() const noexcept { return "Error"; }
};

#define QUVELA_ERROR_KIND(Name, Base)                                       \
    class Name : public Base {                                              \
    public:                                                                 \
        using Base::Base;                                                   \
        std::string_view kind_name() const noexcept override { return #Name; } \
    }

// A record an operation needs is missing; the text names the identifier.
QUVELA_ERROR_KIND(LookupError, Error);
// A value outside its allowed range.
QUVELA_ERROR_KIND(ArgumentError, Error);
// A file could not be read, written or trusted.
QUVELA_ERROR_KIND(FileError, Error);
// Invalid input, digest mismatch, malformed record.
QUVELA_ERROR_KIND(ValueError, Error);
// Conflicts, supervisor and installer failures.
QUVELA_ERROR_KIND(RuntimeError, Error);
QUVELA_ERROR_KIND(TimeoutError, Error);

}  // namespace quvela
