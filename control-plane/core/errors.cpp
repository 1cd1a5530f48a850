/*
 * Builds the texts of validation and system-call errors, and classifies exceptions by their
 * dynamic type. Classification tries the program's own kinds first and then the standard ones,
 * from derived to base. The exception_ptr overloads rethrow to get at the object and pass it to
 * the overloads that take a reference.
 */
#include "core/errors.hpp"

#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <system_error>
#include <typeinfo>

namespace quvela {

namespace {
std::string summarise(const std::vector<FieldError>& errors) {
    std::string text = std::to_string(errors.size()) +
                       (errors.size() == 1 ? " validation error" : " validation errors");
    for (const FieldError& e : errors) {
        text += "\n";
        // The path {"jobs", "0", "name"} reads "jobs.0.name"; an empty path leaves its line blank.
        for (std::size_t i = 0; i < e.loc.size(); ++i) text += (i ? "." : "") + e.loc[i];
        text += "\n  " + e.msg;
    }
    return text;
}
}  // namespace

// The base class is initialised before the member, so the summary is built while `errors` is still
// whole and the move comes after.
ValidationError::ValidationError(std::vector<FieldError> errors)
    : ValueError(summarise(errors)), errors_(std::move(errors)) {}

std::string errno_message(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

FileError errno_error(std::string_view what, const std::filesystem::path& path, int error) {
    return FileError(errno_message(std::string(what) + " " + path.string(), error));
}

std::string_view exception_kind_name(const std::exception& error) noexcept {
    if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind_name();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "OSError";
    if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    if (dynamic_cast<const std::domain_error*>(&error)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
    if (dynamic_cast<const std::length_error*>(&error)) return "ValueError";
    if (dynamic_cast<const std::overflow_error*>(&error)) return "OverflowError";
    if (dynamic_cast<const std::range_error*>(&error)) return "OverflowError";
    if (dynamic_cast<const std::bad_cast*>(&error)) return "TypeError";
    // The two broad bases come last. system_error, overflow_error and range_error derive from
    // runtime_error, and invalid_argument, domain_error, out_of_range and length_error from
    // logic_error, so an earlier test here would hide their own names.
    if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
    if (dynamic_cast<const std::logic_error*>(&error)) return "RuntimeError";
    return "Exception";
}

std::optional<std::string> shown_text(const std::exception& error) {
    // ShownError does not derive from std::exception; the cast finds it sideways, through the
    // object's dynamic type.
    if (dynamic_cast<const OrchestrationError*>(&error) || dynamic_cast<const ShownError*>(&error))
        return std::string(error.what());
    return std::nullopt;
}

std::optional<std::string> shown_text(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return shown_text(e);
    } catch (...) {
        return std::nullopt;
    }
}

std::string_view exception_kind_name(const std::exception_ptr& error) noexcept {
    if (!error) return "Exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return exception_kind_name(e);
    } catch (...) {
        return "Exception";
    }
}

}  // namespace quvela
