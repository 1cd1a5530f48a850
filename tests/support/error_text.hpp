// What a piece of a test throws, as users see it: "KindName: message", or
// "no error" when it returns.
#pragma once

#include <exception>
#include <string>

#include "errors.hpp"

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

}  // namespace quvela::testing
