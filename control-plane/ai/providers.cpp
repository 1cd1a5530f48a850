/*
 * Turns one provider-neutral request into the HTTP call of a given model provider and turns its
 * JSON reply back into text, tool calls and an optional response id. The router picks a client by
 * provider type; the client checks the key, builds URL, body and headers, awaits the shared
 * transport, then reads the reply through the helpers in the unnamed namespace. Replies are read
 * leniently where an entry can be skipped and strictly where the answer itself would be lost.
 * Errors found here are thrown as ProviderError, while values that break the limits of the
 * response record fail in its own validation.
 */
#include "ai/providers.hpp"

#include <array>

#include "ai/transport.hpp"
#include "domain/record.hpp"
#include "portable/encoding.hpp"

namespace quvela::ai {

namespace asio = boost::asio;

namespace provider_checks {
// Checks only that the five members are present, not what they hold. The OpenAI client sends these
// objects on unchanged, and the other clients pick members out of them.
void tool_schemas(std::vector<Json>& tools) {
    static constexpr std::array<std::string_view, 5> KEYS{"type", "name", "description", "parameters", "strict"};
    for (const Json& tool : tools) {
        if (!tool.is_object()) throw ValueError("tool schemas must be objects");
        for (std::string_view key : KEYS)
            if (!tool.contains(key)) throw ValueError("tool schema is missing \"" + std::string(key) + "\"");
    }
}
}  // namespace provider_checks

namespace wire {

std::string join_endpoint(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

// Lets a setting hold either a base or the full endpoint. Slashes are trimmed only for the
// comparison; a full endpoint is returned as it was given, trailing slash and all.
std::string endpoint_for(std::string_view base, std::string_view path) {
    std::string_view trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // The leading slash makes the match start at a whole path segment, so a base ending in
    // "/myresponses" is not taken for one ending in "/responses".
    if (trimmed.ends_with("/" + std::string(path))) return std::string(base);
    return join_endpoint(base, path);
}

// Encodes slashes and colons too, so a model name stays a single path segment:
// "models/gemini:2.5-x" becomes "models%2Fgemini%3A2.5-x".
std::string percent_encode_all(std::string_view text) { return encoding::uri_encode(text); }

// Builds a reduced copy by walking arrays and objects down to their scalars; the input is left
// alone. Member order is kept, and a null or other scalar comes back as it is.
Json gemini_schema(const Json& schema) {
    if (schema.is_array()) {
        JsonArray items;
        for (const Json& item : schema.as_array()) items.push_back(gemini_schema(item));
        return Json(std::move(items));
    }
    if (!schema.is_object()) return schema;
    JsonObject members;
    for (const auto& [key, value] : schema.as_object()) {
        // Tested on every object in the tree, so these keys vanish at any depth, whatever their
        // value.
        if (key == "format" || key == "strict" || key == "additionalProperties") continue;
        if (key == "type" && value.is_array()) {
            bool has_null = false;
            // Points into value's own array, which outlives the loop. Only the first entry other
            // than "null" is remembered: ["null","string","integer"] ends as "string".
            const Json* first = nullptr;
            for (const Json& entry : value.as_array()) {
                if (entry.is_string() && entry.as_string() == "null") has_null = true;
                else if (!first) first = &entry;
            }
            if (has_null) {
                // A list holding nothing but "null" has no such entry, and the type is then
                // written as JSON null.
                members.emplace_back(key, first ? *first : Json());
                members.emplace_back("nullable", true);
                // Skips the general copy below, which would add "type" a second time.
                continue;
            }
        }
        // A type list without "null" also arrives here and stays a list.
        members.emplace_back(key, gemini_schema(value));
    }
    return Json(std::move(members));
}

// Gives one more message than the request holds, because the context turn is put in front on every
// call. The instructions are not included; each client places them where its provider expects
// them.
std::vector<std::pair<std::string, std::string>> conversation(const ProviderRequest& request) {
    std::vector<std::pair<std::string, std::string>> messages;
    messages.emplace_back("user", std::string(CONTEXT_DISCLOSURE) + "\nQUVELA_CONTEXT_JSON=" + request.context_json);
    for (const AssistantMessage& message : request.messages)
        messages.emplace_back(std::string(domain::to_text(message.role)), message.content);
    return messages;
}

}  // namespace wire

namespace {

// This base already contains the version, and the client adds just "responses". The Anthropic and
// Gemini bases stop at the host, and their paths bring the version along.
constexpr std::string_view OPENAI_BASE = "https://api.openai.com/v1";
constexpr std::string_view ANTHROPIC_BASE = "https://api.anthropic.com";
constexpr std::string_view GEMINI_BASE = "https://generativelanguage.googleapis.com";
constexpr std::string_view OLLAMA_BASE = "http://127.0.0.1:11434";

// Decides whether an identifier counts as given: null, false, zero, "" and empty arrays or objects
// do not.
bool truthy(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::null: return false;
        case Json::Kind::boolean: return value.as_bool();
        case Json::Kind::integer:
        // Compared as text so that integers too large for a machine type need no conversion.
        case Json::Kind::big_integer: return value.integer_text() != "0";
        case Json::Kind::number: return value.as_double() != 0.0;
        case Json::Kind::string: return !value.as_string().empty();
        default: return value.size() != 0;
    }
}

// A value's text form, as the replies' identifiers are read.
std::string text_form(const Json& value) {
    switch (value.kind()) {
        case Json::Kind::string: return value.as_string();
        // Capitalised as Python writes them, in keeping with the Python forms used for floats and
        // containers below.
        case Json::Kind::boolean: return value.as_bool() ? "True" : "False";
        case Json::Kind::integer:
        case Json::Kind::big_integer: return value.integer_text();
        case Json::Kind::number: return python_float_repr(value.as_double());
        default: return write_json(value, JsonFormat::python_default());
    }
}

// The first of `candidates` that is present and not empty, in text form.
std::optional<std::string> first_identifier(std::initializer_list<const Json*> candidates) {
    // The order of the list is the order of preference. Null pointers are allowed, so results of
    // find can be passed in directly, and an empty call_id gives way to a usable id.
    for (const Json* candidate : candidates)
        if (candidate && truthy(*candidate)) return text_form(*candidate);
    return std::nullopt;
}

std::optional<std::string> response_id(const Json& reply) { return first_identifier({reply.find("id")}); }

// A missing name, or one that is not a string, becomes "" and is not reported here; the record's
// validation refuses it when the response is built.
std::string name_of(const Json& object) {
    const Json* name = object.find("name");
    return name && name->is_string() ? name->as_string() : std::string();
}

// Accepts arguments either as JSON text or as a ready object, so "{\"a\":1}" and {"a":1} give the
// same result. Absent arguments, null and lists such as "[1,2]" are refused; an empty object is
// fine.
Json tool_arguments(const Json* given) {
    Json value;
    if (given && given->is_string()) {
        try {
            value = parse_json(given->as_string());
        } catch (const std::exception&) {
            // Replaces the parser's own exception, so callers see the same error type as for other
            // bad replies.
            throw ProviderError("Model returned malformed tool arguments.");
        }
    } else if (given) {
        value = *given;
    }
    if (!given || !value.is_object()) throw ProviderError("Model returned non-object tool arguments.");
    return value;
}

// Content may be a plain string or a list of parts. Only parts typed "text" or "output_text"
// count, joined by line breaks; refusals and unknown parts are skipped, and any other shape gives
// an empty text.
std::string message_text(const Json* content) {
    if (!content) return {};
    if (content->is_string()) return content->as_string();
    if (!content->is_array()) return {};
    std::string text;
    // A flag, not a test for empty text, because an empty first part still earns its separator: ""
    // and "b" give "\nb".
    bool first = true;
    for (const Json& item : content->as_array()) {
        if (!item.is_object()) continue;
        const Json* type = item.find("type");
        const Json* part = item.find("text");
        if (!type || !type->is_string() || !part || !part->is_string()) continue;
        if (type->as_string() != "text" && type->as_string() != "output_text") continue;
        if (!first) text += "\n";
        text += part->as_string();
        first = false;
    }
    return text;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    // The separator depends on the position alone, so empty texts keep their line.
    for (std::size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
    return text;
}

ProviderToolCall tool_call(std::string call_id, std::string name, Json arguments) {
    ProviderToolCall call;
    call.call_id = std::move(call_id);
    call.name = std::move(name);
    call.arguments = std::move(arguments);
    return call;
}

// The clients' common way out. Building the record applies its limits, so an overlong text or id,
// or a call without a name, throws ValidationError from here and not ProviderError.
ProviderResponse response(std::string text, std::vector<ProviderToolCall> calls, std::optional<std::string> id) {
    ProviderResponse out;
    out.text = std::move(text);
    out.tool_calls = std::move(calls);
    out.response_id = std::move(id);
    return domain::build(std::move(out));
}

// The role and content shape that OpenAI, compatible providers, Ollama and Anthropic share. Gemini
// builds its own from the same pairs.
Json conversation_json(const ProviderRequest& request) {
    JsonArray messages;
    for (auto& [role, content] : wire::conversation(request))
        messages.push_back(Json::object({{"role", role}, {"content", content}}));
    return Json(std::move(messages));
}

// Null is treated like a missing member and sent as false; any other value passes through
// unchanged.
Json strict_of(const Json& tool) {
    const Json* strict = tool.find("strict");
    return strict && !strict->is_null() ? *strict : Json(false);
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* value = object.find(key);
    return value ? *value : Json();
}

// A missing list reads as empty, but a member that is present and not an array, null included, is
// an error. The result refers into the reply, so the caller must keep the reply alive while using
// it.
const Json& reply_list(const Json& reply, std::string_view key, std::string_view failure) {
    // Static because the function returns a reference, and a local would be gone by then.
    static const Json EMPTY = Json::array();
    const Json* value = reply.find(key);
    if (!value) return EMPTY;
    if (!value->is_array()) throw ProviderError(std::string(failure));
    return *value;
}

bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

// ------------------------------------------------------------------ OpenAI

asio::awaitable<ProviderResponse> OpenAIResponsesProvider::complete(AIProviderSettings settings,
                                                                   std::optional<std::string> api_key,
                                                                   ProviderRequest request) {
    if (!has_key(api_key)) throw ProviderError("OpenAI API credential is not configured.");
    // endpoint_for only views the string from value_or, which lives until this statement ends. It
    // returns a string of its own, so url stays valid across the await.
    const std::string url = wire::endpoint_for(settings.base_url.value_or(std::string(OPENAI_BASE)), "responses");
    // The body asks for no parallel calls and no stored response. The reading loop still accepts
    // several calls and does not depend on the request being honoured.
    JsonObject body{
        {"model", settings.model},
        {"instructions", request.instructions},
        {"input", conversation_json(request)},
        {"reasoning", Json::object({{"effort", settings.reasoning_effort}})},
        {"max_output_tokens", settings.max_output_tokens},
        {"parallel_tool_calls", false},
        {"store", false},
    };
    // Both members are sent together or not at all, so a request without tools carries no
    // tool_choice. The tools need no reshaping, as they are already in this API's flat form.
    if (!request.tools.empty()) {
        body.emplace_back("tools", Json(JsonArray(request.tools)));
        body.emplace_back("tool_choice", "auto");
    }
    ProviderHeaders headers{{"Authorization", "Bearer " + *api_key}};
    Json payload(std::move(body));
    // Kept in a named local because the references below point into it. Errors from the transport
    // are not caught and reach the caller as they are.
    const Json reply = co_await transport_->post_json(url, std::move(headers), std::move(payload), settings.timeout_seconds);

    const Json& output = reply_list(reply, "output", "OpenAI returned an invalid output list.");
    std::vector<std::string> texts;
    std::vector<ProviderToolCall> calls;
    for (const Json& item : output.as_array()) {
        if (!item.is_object()) continue;
        const Json* type = item.find("type");
        if (!type || !type->is_string()) continue;
        if (type->as_string() == "function_call") {
            // call_id is preferred since it is the one a tool result has to quote. If neither is
            // usable the id is "missing", and several such calls would share it.
            std::string id = first_identifier({item.find("call_id"), item.find("id")}).value_or("missing");
            calls.push_back(tool_call(std::move(id), name_of(item), tool_arguments(item.find("arguments"))));
        } else if (type->as_string() == "message") {
            std::string text = message_text(item.find("content"));
            // Empty texts are left out so that an empty list means no message text was found,
            // which the fallback below depends on.
            if (!text.empty()) texts.push_back(std::move(text));
        }
    }
    if (texts.empty()) {
        const Json* output_text = reply.find("output_text");
        // Used only when the message items gave nothing, so text that appears in both places is
        // not returned twice.
        if (output_text && output_text->is_string()) texts.push_back(output_text->as_string());
    }
    co_return response(joined(texts), std::move(calls), response_id(reply));
}

// -------------------------------------------------------- compatible / Ollama

asio::awaitable<ProviderResponse> OpenAICompatibleProvider::complete(AIProviderSettings settings,
                                                                    std::optional<std::string> api_key,
                                                                    ProviderRequest request) {
    // One class serves both kinds of provider; ollama_ decides on the key, the default base, the
    // token limit and where the message sits in the reply.
    if (!ollama_ && !has_key(api_key)) throw ProviderError("Model provider credential is not configured.");
    std::string url;
    if (ollama_) url = wire::endpoint_for(settings.base_url.value_or(std::string(OLLAMA_BASE)), "api/chat");
    else if (settings.base_url) url = wire::endpoint_for(*settings.base_url, "chat/completions");
    // A compatible provider's settings always carry a base URL.
    else throw ProviderError("Model provider could not be reached securely.");

    // The chat format has no separate field for instructions, so they go first as a system
    // message, ahead of the context turn.
    JsonArray messages{Json::object({{"role", "system"}, {"content", request.instructions}})};
    const Json conversation = conversation_json(request);
    for (const Json& message : conversation.as_array()) messages.push_back(message);
    JsonObject body{{"model", settings.model}, {"messages", Json(std::move(messages))}, {"stream", false}};
    // Ollama's request carries no token limit, so settings.max_output_tokens has no effect there.
    if (!ollama_) body.emplace_back("max_tokens", settings.max_output_tokens);
    if (!request.tools.empty()) {
        // Each flat tool is wrapped in a "function" object as the chat format wants it. Absent
        // members are sent as null, and an absent strict as false.
        JsonArray tools;
        for (const Json& tool : request.tools)
            tools.push_back(Json::object({{"type", "function"},
                                          {"function", Json::object({{"name", member_or_null(tool, "name")},
                                                                     {"description", member_or_null(tool, "description")},
                                                                     {"parameters", member_or_null(tool, "parameters")},
                                                                     {"strict", strict_of(tool)}})}}));
        body.emplace_back("tools", Json(std::move(tools)));
        body.emplace_back("tool_choice", "auto");
    }
    ProviderHeaders headers;
    // A key given for Ollama is ignored and never leaves the process.
    if (!ollama_ && has_key(api_key)) headers.emplace_back("Authorization", "Bearer " + *api_key);
    Json payload(std::move(body));
    const Json reply = co_await transport_->post_json(url, std::move(headers), std::move(payload), settings.timeout_seconds);

    // Points into reply and owns nothing. Ollama puts the message at the top level, the other form
    // inside the first choice, and further choices are not read.
    const Json* message = nullptr;
    if (ollama_) {
        message = reply.find("message");
    } else {
        const Json* choices = reply.find("choices");
        // The order matters: the first element may be looked at only once the value is known to be
        // an array with something in it.
        if (!choices || !choices->is_array() || choices->size() == 0 || !choices->at(std::size_t{0}).is_object())
            throw ProviderError("Compatible provider returned no response choice.");
        message = choices->at(std::size_t{0}).find("message");
    }
    if (!message || !message->is_object()) throw ProviderError("Compatible provider returned an invalid message.");

    std::vector<ProviderToolCall> calls;
    const Json* tool_calls = message->find("tool_calls");
    // A tool_calls member that is not a list counts as no calls, so the text of the message is
    // still returned.
    if (tool_calls && tool_calls->is_array()) {
        const JsonArray& items = tool_calls->as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Json& item = items[i];
            if (!item.is_object()) continue;
            const Json* function = item.find("function");
            // Calls may be nested under "function" or written flat. For a flat one the item itself
            // supplies name and arguments.
            const Json& call = function ? *function : item;
            if (!call.is_object()) continue;
            // The id belongs to the outer item, not to the function object. The fallback uses the
            // position among all items, skipped ones included, so made-up ids within one reply
            // differ: a second call without an id becomes compatible-call-1.
            std::string id = first_identifier({item.find("id")}).value_or("compatible-call-" + std::to_string(i));
            calls.push_back(tool_call(std::move(id), name_of(call), tool_arguments(call.find("arguments"))));
        }
    }
    co_return response(message_text(message->find("content")), std::move(calls), response_id(reply));
}

// --------------------------------------------------------------- Anthropic

asio::awaitable<ProviderResponse> AnthropicProvider::complete(AIProviderSettings settings,
                                                             std::optional<std::string> api_key,
                                                             ProviderRequest request) {
    if (!has_key(api_key)) throw ProviderError("Anthropic API credential is not configured.");
    const std::string url = wire::endpoint_for(settings.base_url.value_or(std::string(ANTHROPIC_BASE)), "v1/messages");
    // Instructions have their own "system" member here, so the messages hold only the
    // conversation. The context turn still comes first among them.
    JsonObject body{{"model", settings.model},
                    {"system", request.instructions},
                    {"messages", conversation_json(request)},
                    {"max_tokens", settings.max_output_tokens}};
    if (!request.tools.empty()) {
        // The parameters travel under the name input_schema; type and strict are not sent.
        JsonArray tools;
        for (const Json& tool : request.tools)
            tools.push_back(Json::object({{"name", member_or_null(tool, "name")},
                                          {"description", member_or_null(tool, "description")},
                                          {"input_schema", member_or_null(tool, "parameters")}}));
        body.emplace_back("tools", Json(std::move(tools)));
    }
    // The key goes in a header of its own without the Bearer prefix, and the API requires the
    // version header beside it.
    ProviderHeaders headers{{"x-api-key", *api_key}, {"anthropic-version", "2023-06-01"}};
    Json payload(std::move(body));
    const Json reply = co_await transport_->post_json(url, std::move(headers), std::move(payload), settings.timeout_seconds);

    const Json& content = reply_list(reply, "content", "Anthropic returned invalid content.");
    std::vector<std::string> texts;
    std::vector<ProviderToolCall> calls;
    const JsonArray& items = content.as_array();
    // Walked by index because the fallback id needs the position. Text blocks count too, so a call
    // that follows one text block becomes anthropic-call-1.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& item = items[i];
        if (!item.is_object()) continue;
        const Json* type = item.find("type");
        if (!type || !type->is_string()) continue;
        if (type->as_string() == "text") {
            const Json* text = item.find("text");
            // Empty texts are kept, unlike in the OpenAI client, and show up as blank lines in the
            // joined text.
            if (text && text->is_string()) texts.push_back(text->as_string());
        } else if (type->as_string() == "tool_use") {
            std::string id = first_identifier({item.find("id")}).value_or("anthropic-call-" + std::to_string(i));
            calls.push_back(tool_call(std::move(id), name_of(item), tool_arguments(item.find("input"))));
        }
    }
    co_return response(joined(texts), std::move(calls), response_id(reply));
}

// ------------------------------------------------------------------ Gemini

asio::awaitable<ProviderResponse> GeminiProvider::complete(AIProviderSettings settings,
                                                          std::optional<std::string> api_key,
                                                          ProviderRequest request) {
    if (!has_key(api_key)) throw ProviderError("Gemini API credential is not configured.");
    const std::string url =
        wire::join_endpoint(settings.base_url.value_or(std::string(GEMINI_BASE)),
                            "v1beta/models/" + wire::percent_encode_all(settings.model) + ":generateContent");
    JsonArray contents;
    // Gemini calls the assistant's side "model"; any other role is sent as "user", the context
    // turn among them.
    for (auto& [role, content] : wire::conversation(request))
        contents.push_back(Json::object({{"role", role == "assistant" ? "model" : "user"},
                                         {"parts", Json::array({Json::object({{"text", content}})})}}));
    JsonObject body{
        {"systemInstruction", Json::object({{"parts", Json::array({Json::object({{"text", request.instructions}})})}})},
        {"contents", Json(std::move(contents))},
        {"generationConfig", Json::object({{"maxOutputTokens", settings.max_output_tokens}})},
    };
    if (!request.tools.empty()) {
        // Parameters pass through gemini_schema first, since Gemini refuses some members that the
        // other providers accept. A missing schema stays null.
        JsonArray declarations;
        for (const Json& tool : request.tools)
            declarations.push_back(Json::object({{"name", member_or_null(tool, "name")},
                                                 {"description", member_or_null(tool, "description")},
                                                 {"parameters", wire::gemini_schema(member_or_null(tool, "parameters"))}}));
        body.emplace_back("tools", Json::array({Json::object({{"functionDeclarations", Json(std::move(declarations))}})}));
    }
    ProviderHeaders headers{{"x-goog-api-key", *api_key}};
    Json payload(std::move(body));
    const Json reply = co_await transport_->post_json(url, std::move(headers), std::move(payload), settings.timeout_seconds);

    const Json* candidates = reply.find("candidates");
    // Unlike a missing output or content list elsewhere, a missing or empty candidates list is an
    // error, because nothing could be answered from it.
    if (!candidates || !candidates->is_array() || candidates->size() == 0 ||
        !candidates->at(std::size_t{0}).is_object())
        throw ProviderError("Gemini returned no response candidate.");
    const Json* content = candidates->at(std::size_t{0}).find("content");
    std::vector<std::string> texts;
    std::vector<ProviderToolCall> calls;
    // A candidate without an object as content is accepted and gives an empty text and no calls.
    if (content && content->is_object()) {
        const Json& parts = reply_list(*content, "parts", "Gemini returned invalid content parts.");
        const JsonArray& items = parts.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Json& part = items[i];
            if (!part.is_object()) continue;
            const Json* text = part.find("text");
            // Not an either-or with the call below: one part may add both a text and a call.
            if (text && text->is_string()) texts.push_back(text->as_string());
            const Json* call = part.find("functionCall");
            // The id is made from the position of the part, whatever the call itself carries:
            // calls in parts 0 and 2 become gemini-call-0 and gemini-call-2.
            if (call && call->is_object())
                calls.push_back(tool_call("gemini-call-" + std::to_string(i), name_of(*call), tool_arguments(call->find("args"))));
        }
    }
    // No response id is reported for Gemini, even if the reply has an "id" member.
    co_return response(joined(texts), std::move(calls), std::nullopt);
}

// ------------------------------------------------------------------ router

ProviderRouter::ProviderRouter(std::shared_ptr<JSONTransport> transport) {
    // Passing null selects the direct transport. It is settled before the clients are made, so the
    // five of them share one object.
    if (!transport) transport = std::make_shared<DirectJSONTransport>();
    clients_[AIProviderType::openai] = std::make_shared<OpenAIResponsesProvider>(transport);
    clients_[AIProviderType::anthropic] = std::make_shared<AnthropicProvider>(transport);
    clients_[AIProviderType::gemini] = std::make_shared<GeminiProvider>(transport);
    clients_[AIProviderType::openai_compatible] = std::make_shared<OpenAICompatibleProvider>(transport);
    // The true switches the compatible client to Ollama's rules.
    clients_[AIProviderType::ollama] = std::make_shared<OpenAICompatibleProvider>(transport, true);
}

asio::awaitable<ProviderResponse> ProviderRouter::complete(AIProviderSettings settings,
                                                          std::optional<std::string> api_key,
                                                          ProviderRequest request) {
    // find, because operator[] would insert a null client for an unknown type. The lookup also has
    // to come before settings is moved away below.
    auto client = clients_.find(settings.provider);
    if (client == clients_.end()) throw ProviderError("Model provider is not supported in this build.");
    // A copy held in the coroutine's frame, so the client lives until the awaited call ends, even
    // if the router goes first.
    std::shared_ptr<ModelProvider> provider = client->second;
    co_return co_await provider->complete(std::move(settings), std::move(api_key), std::move(request));
}

}  // namespace quvela::ai
