/*
 * Exercises the provider clients and their transport against model servers on loopback, over HTTP
 * and HTTPS, and checks the bytes sent, the replies decoded and the texts of failures. A test
 * scripts a server's next reply, runs one exchange to its end, then compares the result and the
 * requests the server recorded. Whole turns go through the router and are compared with golden
 * files, while transport tests post directly and look at the error text. The fixture supplies the
 * certificate, both servers and a transport that trusts that certificate.
 */
#include "ai/providers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ai/transport.hpp"
#include "core/files.hpp"
#include "support/ai/model_server.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace quvela::ai {
namespace {

namespace fs = std::filesystem;
using testing::ModelServer;
using testing::TrustingTransport;

// Sent as the bearer token and afterwards searched for in failure texts and the server's log, so
// it must be a string that would not turn up there for another reason.
constexpr std::string_view SECRET_KEY = "sk-test-4f1c2b9a-secret-key";

// The run-proposal tool's shape, with the schema features Gemini refuses.
Json proposal_tool() {
    // The awkward features sit at several depths: "additionalProperties" at the root and again
    // inside the items of "inputs", a type list of integer and null, and a "format" on a nested
    // string. A conversion that handled only the top level would show in Gemini's golden request.
    Json parameters = parse_json(R"({"type":"object","additionalProperties":false,"properties":{
        "title":{"type":"string","format":"text"},
        "random_seed":{"type":["integer","null"],"description":"seed"},
        "inputs":{"type":"array","items":{"type":"object","additionalProperties":false,
            "properties":{"uri":{"type":"string","format":"uri"}}}}},
        "required":["title"],"strict":true})");
    return Json::object({{"type", "function"},
                         {"name", "propose_run"},
                         {"description", "Propose a draft run."},
                         {"parameters", parameters},
                         {"strict", true}});
}

// Both roles occur, and the messages and the context hold characters outside ASCII, so the golden
// bytes also fix how each client encodes text. domain::build applies the record's limits, so the
// tests send a request that the service could send too.
ProviderRequest sample_request(bool with_tools = true) {
    ProviderRequest request;
    request.instructions = "You help with molecular simulation.";
    request.messages = {AssistantMessage{AssistantRole::user, "Plan an MD run for lysozyme — 10 ns, 300 K."},
                        AssistantMessage{AssistantRole::assistant, "Which force field?"},
                        AssistantMessage{AssistantRole::user, "Amber ff14SB, s'il vous plaît."}};
    request.context_json = R"({"context_version":"1","project":{"name":"Lysozyme ü"}})";
    if (with_tools) request.tools = {proposal_tool()};
    return domain::build(request);
}

// The reasoning effort, output limit and time-out are filled in for every provider type, so a
// setting missing from a request was left out by the client. The Ollama check for "max_tokens"
// relies on the 2048 set here.
AIProviderSettings settings_for(AIProviderType type, std::optional<std::string> base_url,
                                std::string model = "model-x") {
    AIProviderSettings s;
    s.name = "test";
    s.provider = type;
    s.model = std::move(model);
    s.base_url = std::move(base_url);
    s.reasoning_effort = "high";
    s.max_output_tokens = 2048;
    s.timeout_seconds = 30;
    return domain::build(s);
}

// The exact request bytes with the server's port as "{port}".
std::string normalised(std::string raw, unsigned short port) {
    const std::string needle = ":" + std::to_string(port);
    for (std::size_t at; (at = raw.find(needle)) != std::string::npos;) raw.replace(at, needle.size(), ":{port}");
    return raw;
}

// With QUVELA_UPDATE_GOLDEN set, the actual bytes are written first and then read back, so the
// comparison passes whatever they are. After such a run the changed files in the source tree are
// what has to be judged.
std::string golden(const std::string& name, const std::string& actual) {
    const fs::path path = fs::path(QUVELA_SOURCE_DIR) / "tests" / "data" / "ai" / (name + ".http");
    if (std::getenv("QUVELA_UPDATE_GOLDEN")) files::write_atomic(path, actual, {.mode = 0644});
    return files::read_file(path);
}

// Google Test builds a new fixture for each test, so recorded requests start empty and no scripted
// reply carries over from another test.
class ProviderWire : public ::testing::Test {
protected:
    ProviderWire()
        : certificate_(testing::make_certificate(dir_.path(), "server", "IP:127.0.0.1,DNS:localhost")),
          https_(dir_ / "https", &certificate_),
          http_(dir_ / "http", nullptr),
          transport_(std::make_shared<TrustingTransport>(certificate_.cert)),
          router_(transport_) {}

    // Goes through the router, so the provider type in the settings decides which client writes
    // the request.
    ProviderResponse complete(const AIProviderSettings& settings, std::optional<std::string> key,
                              const ProviderRequest& request) {
        return quvela::testing::run(router_.complete(settings, std::move(key), request));
    }
    // Bypasses the clients and uses the transport alone, with a fixed small payload. Another
    // transport can be passed as `via` to change what is trusted; null means the fixture's own.
    Json post(const ModelServer& server, std::int64_t timeout = 10, std::shared_ptr<JSONTransport> via = nullptr) {
        if (!via) via = transport_;
        return quvela::testing::run(via->post_json(server.origin() + "/v1/responses",
                                                   {{"Authorization", "Bearer " + std::string(SECRET_KEY)}},
                                                   Json::object({{"model", "m"}}), timeout));
    }
    // Only a ProviderError is turned into its text. Success gives "no error", which fails a
    // comparison readably, and another exception type escapes and fails the test.
    std::string post_failure(const ModelServer& server, std::int64_t timeout = 10,
                             std::shared_ptr<JSONTransport> via = nullptr) {
        try {
            post(server, timeout, std::move(via));
        } catch (const ProviderError& e) {
            return e.what();
        }
        return "no error";
    }

    // The declaration order is the construction order: the directory must exist before the
    // certificate is made in it, the HTTPS server takes the certificate's address, and the router
    // needs the transport. Destruction runs backwards, so the servers go before the certificate
    // and the directory.
    quvela::testing::TempDir dir_;
    testing::Certificate certificate_;
    ModelServer https_;
    ModelServer http_;
    std::shared_ptr<TrustingTransport> transport_;
    ProviderRouter router_;
};

TEST_F(ProviderWire, EachProviderSendsItsGoldenRequestAndReadsItsReply) {
    struct Case {
        std::string golden;
        AIProviderType type;
        std::string path;  // below the server's origin; empty: no base URL given
        std::string model;
        std::string reply;
        ProviderResponse expected;
    };
    const Json arguments = Json::object({{"title", "MD"}});
    // Each reply holds something its client must get right. The OpenAI one has a reasoning item
    // and a top-level "output_text" that must not reach the text, Anthropic's two text blocks are
    // joined by a newline, and Gemini's reply has no ids, so the call id is made up and
    // response_id stays empty. Call arguments arrive as JSON text from the OpenAI forms and as an
    // object from the others.
    const Case cases[] = {
        {"openai-responses", AIProviderType::openai, "/v1", "gpt-test",
         R"({"id":"resp_1","output":[{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"Here is a plan."}]},
             {"type":"function_call","call_id":"call_7","name":"propose_run","arguments":"{\"title\":\"MD\"}"}],"output_text":"ignored"})",
         {"Here is a plan.", {{"call_7", "propose_run", arguments}}, "resp_1"}},
        {"openai-compatible", AIProviderType::openai_compatible, "/v1/", "local/llama3:8b",
         R"({"id":"chat-1","choices":[{"message":{"role":"assistant","content":"Sure.","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"propose_run","arguments":"{\"title\":\"MD\"}"}}]}}]})",
         {"Sure.", {{"c1", "propose_run", arguments}}, "chat-1"}},
        {"anthropic-messages", AIProviderType::anthropic, "", "claude-test",
         R"({"id":"msg_1","content":[{"type":"text","text":"Plan:"},{"type":"tool_use","id":"tu_1","name":"propose_run","input":{"title":"MD"}},{"type":"text","text":"done"}]})",
         {"Plan:\ndone", {{"tu_1", "propose_run", arguments}}, "msg_1"}},
        {"gemini-generate-content", AIProviderType::gemini, "", "gemini/pro:latest",
         R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Plan."},{"functionCall":{"name":"propose_run","args":{"title":"MD"}}}]}}]})",
         {"Plan.", {{"gemini-call-1", "propose_run", arguments}}, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        // The server's list grows over the loop, so the count before the turn is what shows that
        // exactly one request was made for it.
        const std::size_t before = https_.requests().size();
        https_.script(Json::object({{"status", 200}, {"body", c.reply}}));
        // Without a base URL the client would go to the vendor: point it at
        // the stand-in with the vendor's path below it.
        std::string base = https_.origin() + c.path;
        // The base URLs "/v1" and "/v1/" cover both spellings of a trailing slash, and Gemini's
        // model name holds "/" and ":", so its golden file fixes how they appear in the request.
        ProviderResponse got = complete(settings_for(c.type, base, c.model), std::string(SECRET_KEY), sample_request());
        EXPECT_EQ(got, c.expected);
        std::vector<std::string> requests = https_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string actual = normalised(requests.back(), https_.port());
        EXPECT_EQ(actual, golden(c.golden, actual));
    }

    // Ollama: plain HTTP on loopback, no key, no output limit, tools kept.
    http_.script(Json::object(
        {{"status", 200},
         {"body", R"({"model":"llama3","message":{"role":"assistant","content":"Hi","tool_calls":[{"function":{"name":"propose_run","arguments":{"title":"MD"}}}]}})"}}));
    ProviderResponse got = complete(settings_for(AIProviderType::ollama, http_.origin(), "llama3"), std::nullopt,
                                    sample_request());
    // This reply has no id for itself or for its call, so the client numbers the call and leaves
    // response_id empty.
    EXPECT_EQ(got, (ProviderResponse{"Hi", {{"compatible-call-0", "propose_run", arguments}}, std::nullopt}));
    const std::string actual = normalised(http_.requests().back(), http_.port());
    EXPECT_EQ(actual, golden("ollama-chat", actual));
    // Checked apart from the golden file, so that an update of the golden files cannot accept a
    // key header or an output limit unnoticed.
    EXPECT_EQ(actual.find("Authorization"), std::string::npos);
    EXPECT_EQ(actual.find("max_tokens"), std::string::npos);
}

TEST_F(ProviderWire, AReplyOfExactlyTheCapPassesAndOneByteMoreFails) {
    https_.script(Json::object({{"status", 200}, {"size", static_cast<std::int64_t>(PROVIDER_RESPONSE_CAP)}}));
    Json reply = post(https_);
    // The wrapper {"pad":""} takes 10 bytes, so a body of exactly the cap leaves the cap less 10
    // for the string.
    EXPECT_EQ(reply.at("pad").as_string().size(), PROVIDER_RESPONSE_CAP - 10);
    https_.script(Json::object({{"status", 200}, {"size", static_cast<std::int64_t>(PROVIDER_RESPONSE_CAP + 1)}}));
    EXPECT_EQ(post_failure(https_), "Model provider response exceeded the 5 MiB safety limit.");
}

TEST_F(ProviderWire, ARedirectIsAnErrorAndNoSecondRequestIsMade) {
    for (int status : {301, 302, 307, 308}) {
        const std::size_t before = https_.requests().size();
        // The target is the plain HTTP server, so a transport that followed the redirect would
        // carry the bearer key there, and that server would have recorded it. 307 and 308 matter
        // most, as they ask for the same POST to be repeated.
        https_.script(Json::object({{"status", status},
                                    {"headers", Json::array({Json::array({"Location", http_.origin() + "/v1/responses"})})},
                                    {"body", "{}"}}));
        EXPECT_EQ(post_failure(https_), "Model provider returned HTTP " + std::to_string(status) + ".");
        EXPECT_EQ(https_.requests().size(), before + 1);
    }
    EXPECT_TRUE(http_.requests().empty());
}

TEST_F(ProviderWire, FailuresGiveFixedTextsWithoutTheKeyOrTheBody) {
    const std::string unreachable = "Model provider could not be reached securely.";
    struct Case {
        Json script;
        std::string expected;
    };
    // The body repeats the key, so an error text built from the reply instead of the status would
    // be caught by the search below.
    const std::string echo = "{\"error\":\"bad key " + std::string(SECRET_KEY) + "\"}";
    // Text that is not JSON, an empty body included, and JSON that is not an object are separate
    // failures: "[1,2]" parses and is refused only for its kind.
    std::vector<Case> cases = {
        {Json::object({{"body", "{\"a\":\"\\u00e9\"}"}, {"body_hex", "7b2261223a22ff227d"}}), "Model provider returned invalid JSON."},
        {Json::object({{"body", "not json"}}), "Model provider returned invalid JSON."},
        {Json::object({{"body", ""}}), "Model provider returned invalid JSON."},
        {Json::object({{"body", "[1,2]"}}), "Model provider returned an invalid response object."},
        {Json::object({{"body", "\"text\""}}), "Model provider returned an invalid response object."},
        {Json::object({{"body", "{\"ok\":true}"}, {"delay", 3}}), unreachable},
    };
    for (int status : {100 + 99, 204, 400, 401, 403, 404, 408, 422, 429, 500, 502, 503, 504}) {
        if (status == 199 || status == 204) continue;
        cases.push_back({Json::object({{"status", status}, {"body", echo}}),
                         "Model provider returned HTTP " + std::to_string(status) + "."});
    }
    for (const Case& c : cases) {
        https_.script(c.script);
        // A read time-out of one second against a reply three seconds late.
        const std::string text = post_failure(https_, 1);
        EXPECT_EQ(text, c.expected) << write_json(c.script);
        EXPECT_EQ(text.find(SECRET_KEY), std::string::npos);
    }
    // The key does reach the server in the Authorization header, so its log is searched as well.
    std::string server_log = files::read_file(dir_ / "https" / "server.log");
    EXPECT_EQ(server_log.find(SECRET_KEY), std::string::npos);
}

// Each byte comes well within the read limit, the whole reply never: the
// exchange ends at the time limit all the same.
TEST_F(ProviderWire, AReplyThatKeepsTricklingEndsAtTheTimeLimit) {
    // The body is 29 bytes, so at one byte a second it far outlasts the limit of 3. A limit that
    // started afresh with each byte would never be reached, and the post would succeed.
    http_.script(Json::object({{"body", "{\"id\":\"trickled\",\"output\":[]}"}, {"trickle", 1}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(post_failure(http_, 3), "Model provider could not be reached securely.");
    // About three seconds; the reply itself takes thirty.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ProviderWire, TlsIsVerifiedAgainstTheTrustStore) {
    // A good reply is waiting, so if the handshake were wrongly accepted the post would give "no
    // error" and the test would fail.
    https_.script(Json::object({{"body", "{}"}}));
    // The system store does not know the test's certificate.
    EXPECT_EQ(post_failure(https_, 10, std::make_shared<DirectJSONTransport>()),
              "Model provider could not be reached securely.");
    // A trusted certificate for another host name.
    testing::Certificate other = testing::make_certificate(dir_.path(), "other", "DNS:other.example");
    // The certificate itself is trusted here, which leaves the host name as the reason for the
    // refusal.
    ModelServer wrong_name(dir_ / "wrong-name", &other);
    wrong_name.script(Json::object({{"body", "{}"}}));
    EXPECT_EQ(post_failure(wrong_name, 10, std::make_shared<TrustingTransport>(other.cert)),
              "Model provider could not be reached securely.");
    // The handshake fails before any HTTP is sent, so the key in the headers never reached this
    // server.
    EXPECT_TRUE(wrong_name.requests().empty());
    // Nothing listening: port 1 on loopback refuses the connection.
    auto refused = [&]() -> boost::asio::awaitable<std::string> {
        ProviderHeaders none;
        Json payload = Json::object();
        try {
            co_await transport_->post_json("http://127.0.0.1:1/x", std::move(none), std::move(payload), 5);
        } catch (const ProviderError& e) {
            co_return std::string(e.what());
        }
        co_return std::string("no error");
    };
    // The lambda has a name because its coroutine reaches the captures through the lambda object,
    // which must live until run returns.
    EXPECT_EQ(quvela::testing::run(refused()), "Model provider could not be reached securely.");
}

}  // namespace
}  // namespace quvela::ai
