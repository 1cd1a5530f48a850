/*
 * Converts between JavaScript values and C++ strings for the bridge, releasing every JSCValue it
 * obtains and treating a property of the wrong type as absent.
 */
#include "js_values.hpp"

#include <cstdio>

namespace quvela::desktop {

std::string property_string(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

bool property_true(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    // The type is tested before the value, so truthy values such as 1 or "true" do not count.
    bool result = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    return result;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control range, where a
    // signed char would put them.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace quvela::desktop
