// The JavaScript values the bridge reads from the page and the answers it
// gives back: the few JavaScriptCore calls every command shares.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace quvela::desktop {

// A string property of `object`; empty when missing or not a string.
std::string property_string(JSCValue* object, const char* name);
// Whether `object`'s property is the boolean true.
bool property_true(JSCValue* object, const char* name);
// Answers a bridge call with a string (the page parses JSON answers).
void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text);
// `text` as a JSON string, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quvela::desktop
