// What reading a record from JSON text answers, for table tests: "ok", or
// the messages of a failed read joined by " | ", or a value error's text.
#pragma once

#include <string>

#include "domain/record.hpp"
#include "core/errors.hpp"

namespace quvela::testing {

template <class R>
std::string read_outcome(const std::string& json) {
    try {
        domain::read_text<R>(json);
        return "ok";
    } catch (const ValidationError& e) {
        std::string out;
        for (const auto& error : e.errors()) out += (out.empty() ? "" : " | ") + error.msg;
        return out;
    } catch (const ValueError& e) {
        return e.what();
    }
}

}  // namespace quvela::testing
