// Fields of a provider's JSON answer, read leniently: a field that is
// missing or of another kind reads as empty text, no object or an empty
// list, as the services leave out what they have nothing for.
#pragma once

#include <string>
#include <string_view>

#include "portable/json.hpp"

namespace quvela::compute::cloud {

inline std::string text_field(const Json& object, std::string_view name) {
    const Json* value = object.is_object() ? object.find(name) : nullptr;
    return value && value->is_string() ? value->as_string() : std::string();
}

inline const Json* object_field(const Json& object, std::string_view name) {
    const Json* value = object.is_object() ? object.find(name) : nullptr;
    return value && value->is_object() ? value : nullptr;
}

inline const JsonArray& array_field(const Json& object, std::string_view name) {
    static const JsonArray EMPTY;
    const Json* value = object.is_object() ? object.find(name) : nullptr;
    return value && value->is_array() ? value->as_array() : EMPTY;
}

}  // namespace quvela::compute::cloud
