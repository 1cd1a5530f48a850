// What a piece of a test throws, as users see it: "KindName: message", or
// "no error" when it returns; or only the message of an error of one type.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/errors.hpp"

namespace quvela::testing {

template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return std::string(exception_kind_name(e)) + ": " + e.what();
    }
    return "no error";
}

// The message of the E that `action` throws, or "<no failure>" when it
// returns (another error passes through).
template <class E>
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace quvela::testing
