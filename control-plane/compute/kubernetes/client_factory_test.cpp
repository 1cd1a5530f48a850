// The kubeconfig as it is read (lists, contexts, each credential form and the
// refusals), the factory's laziness and cache, and API clients reaching the
// cloud stand-ins' echo service over the cluster's own CA with a client
// certificate, a token, a token file or an exec credential plugin.
#include "compute/kubernetes/client_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::kubernetes {
namespace {

namespace fs = std::filesystem;
namespace stand_in = quvela::cloud::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The one secret of the fixtures: it must never reach an error text.
constexpr const char* SECRET = "s3cr3t-t0ken";

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next line reads it. Binary mode keeps the bytes as given.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The owner's execute bit is what lets the script be started as a plugin by its path.
void write_script(const fs::path& path, const std::string& text) {
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// An encoder of the tests' own, so expected values do not depend on the encoder under test. Three
// bytes form 24 bits, read off as four characters of six bits each. The seven bytes of "CA DATA"
// make groups of 3, 3 and 1, so twelve characters with "==" at the end.
std::string base64_of(const std::string& raw) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        unsigned bits = static_cast<unsigned char>(raw[i]) << 16;
        if (i + 1 < raw.size()) bits |= static_cast<unsigned char>(raw[i + 1]) << 8;
        if (i + 2 < raw.size()) bits |= static_cast<unsigned char>(raw[i + 2]);
        out += ALPHABET[(bits >> 18) & 63];
        out += ALPHABET[(bits >> 12) & 63];
        // A group's third character needs a second byte and its fourth a third byte; where that
        // byte is missing, padding stands instead.
        out += i + 1 < raw.size() ? ALPHABET[(bits >> 6) & 63] : '=';
        out += i + 2 < raw.size() ? ALPHABET[bits & 63] : '=';
    }
    return out;
}

// A kubeconfig of one cluster, user and context named "c", "u", "ctx".
std::string one_context(const std::string& cluster, const std::string& user, const std::string& current = "ctx") {
    // The cluster and user texts are pasted into YAML, so their lines need at least four spaces of
    // indentation and a newline at the end. The contexts come last, which lets a test append
    // another one to the result.
    return "apiVersion: v1\nkind: Config\ncurrent-context: " + current + "\nclusters:\n- name: c\n  cluster:\n" +
           cluster + "users:\n- name: u\n  user:\n" + user +
           "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n";
}

// The factory reads the context alone; the image and the claim only fill in the rest of the
// profile.
KubernetesProfileConfig profile(std::optional<std::string> context = {}) {
    KubernetesProfileConfig config;
    config.context = std::move(context);
    config.default_image = "registry.example/quvela/runtime@sha256:" + std::string(64, 'a');
    config.persistent_volume_claim = "quvela-workspace";
    return config;
}

// Other exception types pass through and fail the test. When nothing is thrown, the returned text
// shows up in the failed comparison, which tells a missing refusal from a wrong message.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeError& error) {
        return error.what();
    }
    return "no failure";
}

// Every resource path is made one way: the paths of valid names as the API
// calls have always sent them, and names the API server would refuse (they
// come from profiles and provider answers) escaped within their segment.
TEST(ApiPath, EverySegmentIsEscapedTheOneWayAndValidNamesStayAsTheyWere) {
    struct Row {
        std::vector<std::string> segments;
        std::string path;
    };
    const std::vector<Row> rows = {
        {{"nodes"}, "/nodes"},
        {{"namespaces", "quvela"}, "/namespaces/quvela"},
        {{"namespaces", "quvela", "pods"}, "/namespaces/quvela/pods"},
        {{"namespaces", "quvela", "pods", "quvela-xfer-0123456789abcdef0123"},
         "/namespaces/quvela/pods/quvela-xfer-0123456789abcdef0123"},
        {{"namespaces", "team-a", "pods", "run-1.x-abcde", "log"}, "/namespaces/team-a/pods/run-1.x-abcde/log"},
        {{"namespaces", "quvela", "persistentvolumeclaims", "workspace"},
         "/namespaces/quvela/persistentvolumeclaims/workspace"},
        {{"namespaces", "quvela", "configmaps", "quvela-cancel-run.1"},
         "/namespaces/quvela/configmaps/quvela-cancel-run.1"},
        {{"namespaces", "quvela", "pods", "p", "exec"}, "/namespaces/quvela/pods/p/exec"},
        // Names that would add a segment, a query or a fragment.
        {{"namespaces", "a/b", "jobs"}, "/namespaces/a%2Fb/jobs"},
        {{"namespaces", "quvela", "jobs", "x?watch=true"}, "/namespaces/quvela/jobs/x%3Fwatch%3Dtrue"},
        {{"namespaces", "quvela", "jobs", "x#y"}, "/namespaces/quvela/jobs/x%23y"},
        // Steps up or across the path, which curl and proxies would resolve.
        {{"namespaces", "..", "pods"}, "/namespaces/%2E%2E/pods"},
        {{"namespaces", ".", "pods"}, "/namespaces/%2E/pods"},
        {{"namespaces", "...", "pods"}, "/namespaces/.../pods"},
        {{"namespaces", "quvela", "pods", "..a"}, "/namespaces/quvela/pods/..a"},
        // Everything else outside the unreserved characters, byte by byte.
        {{"namespaces", "a b%c", "pods"}, "/namespaces/a%20b%25c/pods"},
        {{"namespaces", "quvela", "pods", "caf\xc3\xa9"}, "/namespaces/quvela/pods/caf%C3%A9"},
        {{"namespaces", "q", "pods", "A_b~c"}, "/namespaces/q/pods/A_b~c"},
        {{"namespaces", "q", "pods", std::string("a\0b\n", 4)}, "/namespaces/q/pods/a%00b%0A"},
        // Total: an empty name stays an empty segment.
        {{"namespaces", "", "pods"}, "/namespaces//pods"},
    };
    for (const Row& row : rows) {
        // The views point into the row's own strings, which outlive them, and keep their length,
        // so the name with a zero byte in it is passed whole.
        std::vector<std::string_view> views(row.segments.begin(), row.segments.end());
        std::string path;
        // api_path takes an initializer_list, whose length is fixed when compiling, so a vector
        // cannot be handed over and each length needs its own call. A row with more than five
        // segments needs another case here.
        switch (views.size()) {
            case 1: path = api_path({views[0]}); break;
            case 2: path = api_path({views[0], views[1]}); break;
            case 3: path = api_path({views[0], views[1], views[2]}); break;
            case 4: path = api_path({views[0], views[1], views[2], views[3]}); break;
            case 5: path = api_path({views[0], views[1], views[2], views[3], views[4]}); break;
            default: FAIL() << "no row has " << views.size() << " segments";
        }
        // The path alone may not tell which row failed, so the message shows the segments as they
        // were before escaping.
        EXPECT_EQ(path, row.path) << text::join(row.segments, "|");
    }
}

// File a has no cluster of its own, so its context "first" takes the user from a but the server
// and the CA from b. File b also defines "first", with a cluster that exists nowhere; loading
// would fail if that entry won over a's.
TEST(Kubeconfig, ListsMergeWithTheFirstFileWinningAndContextsChooseTheirEntries) {
    quvela::testing::TempDir dir;
    const fs::path a = dir.path() / "a" / "config";
    const fs::path b = dir.path() / "b" / "config";
    // Both name the user "u"; the first file's entry is kept whole, so the
    // second's token never joins the first's client certificate.
    write_text(a, "current-context: first\nusers:\n- name: u\n  user:\n    client-certificate: cert.pem\n"
                  "    client-key: key.pem\n    tokenFile: token\ncontexts:\n- name: first\n  context:\n"
                  "    cluster: c\n    user: u\n");
    // The certificate and key lie beside a's config and the CA beside b's: relative names must
    // resolve against the file that holds them, even after the merge.
    write_text(dir.path() / "a" / "cert.pem", "CERT");
    write_text(dir.path() / "a" / "key.pem", "KEY");
    write_text(b, "current-context: second\nclusters:\n- name: c\n  cluster:\n    server: https://b.example:6443\n"
                  "    certificate-authority: ca.pem\nusers:\n- name: u\n  user:\n    token: from-b\n"
                  "- name: v\n  user:\n    token: v-token\ncontexts:\n- name: second\n  context:\n"
                  "    cluster: c\n    user: v\n- name: first\n  context:\n    cluster: nowhere\n");
    write_text(dir.path() / "b" / "ca.pem", "CA OF B");
    // Reuses the names "c" and "u" of the other files with different values, so a result that
    // mixed in the home file would show.
    write_text(dir.path() / "home" / ".kube" / "config",
               one_context("    server: https://home.example\n", "    token: home-token\n"));
    // An empty certificate, token or ca means that the connection must not have one, since the
    // comparisons below turn an absent value into an empty text.
    struct Case {
        std::string name;
        std::string kubeconfig;  // absent variable when empty
        std::optional<std::string> context;
        std::string server, user, certificate, token, ca;
    };
    // Holds an empty entry between the two colons, a file that does not exist, and a second time.
    // Loading must cope with each of them, and kubeconfig_paths at the end must give a, the
    // missing file and b.
    const std::string list = a.string() + "::" + (dir.path() / "missing").string() + ":" + b.string() + ":" + a.string();
    // The order decides which current-context counts: with a first it is "first" and so user u,
    // with b first it is "second" and so user v.
    const Case cases[] = {
        {"the first current-context", list, {}, "https://b.example:6443", "u", "CERT", "", "CA OF B"},
        {"a context of the second file", list, "second", "https://b.example:6443", "v", "", "v-token", "CA OF B"},
        {"the other order", b.string() + ":" + a.string(), {}, "https://b.example:6443", "v", "", "v-token", "CA OF B"},
        {"HOME without KUBECONFIG", "", {}, "https://home.example", "u", "", "home-token", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME is set in each case, so the first three also show that KUBECONFIG replaces the file
        // under HOME instead of adding to it.
        process::Environment environment{{"HOME", (dir.path() / "home").string()}};
        if (!c.kubeconfig.empty()) environment.emplace_back("KUBECONFIG", c.kubeconfig);
        const KubeconfigConnection connection = load_kubeconfig(c.context, environment);
        EXPECT_EQ(connection.server, c.server);
        EXPECT_EQ(connection.user, c.user);
        EXPECT_EQ(connection.client_certificate_pem.value_or(""), c.certificate);
        EXPECT_EQ(connection.token.value_or(""), c.token);
        EXPECT_EQ(connection.ca_pem.value_or(""), c.ca);
        // The home file's user is called "u" too but has no token file; the certificate tells the
        // two apart.
        if (c.user == "u" && !c.certificate.empty())
            EXPECT_EQ(connection.token_file, dir.path() / "a" / "token");  // relative to its own file
    }
    EXPECT_THAT(kubeconfig_paths({{"KUBECONFIG", list}}),
                ::testing::ElementsAre(a, dir.path() / "missing", b));
}

// Each row is written out as a kubeconfig and loaded. A row with an error text must be refused
// with it; one without must load and pass its own check.
TEST(Kubeconfig, EachCredentialFormAndEachRefusal) {
    quvela::testing::TempDir dir;
    write_text(dir.path() / "ca.pem", "CA FILE");
    write_text(dir.path() / "client.pem", "CERT FILE");
    write_text(dir.path() / "client.key", "KEY FILE");
    const std::string server = "    server: https://10.0.0.1:6443/prefix\n";
    // A row without an error must bring a check, since calling an empty std::function throws.
    struct Case {
        std::string name;
        std::string cluster, user;
        std::string error;  // a part of the failure's text, or empty
        std::function<void(const KubeconfigConnection&)> check = {};
    };
    const std::string ca_data = base64_of("CA DATA");
    const Case cases[] = {
        {"CA data wins over its file", server + "    certificate-authority: ca.pem\n    certificate-authority-data: " +
                                           ca_data + "\n    tls-server-name: api.internal\n",
         "    token: " + std::string(SECRET) + "\n", "",
         [](const KubeconfigConnection& c) {
             // The file ca.pem holds "CA FILE", so this text shows which of the two sources was
             // used.
             EXPECT_EQ(c.ca_pem, "CA DATA");
             EXPECT_EQ(c.tls_server_name, "api.internal");
             EXPECT_EQ(c.token, SECRET);
         }},
        {"certificate files", server + "    certificate-authority: ca.pem\n",
         "    client-certificate: client.pem\n    client-key: client.key\n", "",
         [](const KubeconfigConnection& c) {
             EXPECT_EQ(c.ca_pem, "CA FILE");
             EXPECT_EQ(c.client_certificate_pem, "CERT FILE");
             EXPECT_EQ(c.client_key_pem, "KEY FILE");
         }},
        {"certificate data, wrapped", server,
         "    client-certificate-data: \"" + base64_of("CERT DATA").insert(4, "\\n") +
             "\"\n    client-key-data: " + base64_of("KEY DATA") + "\n",
         "",
         [](const KubeconfigConnection& c) {
             // No CA was configured, so none may be made up here. The certificate's Base64 has a
             // YAML line break after its first four characters, which must not stop it from being
             // decoded.
             EXPECT_FALSE(c.ca_pem);
             EXPECT_EQ(c.client_certificate_pem, "CERT DATA");
             EXPECT_EQ(c.client_key_pem, "KEY DATA");
         }},
        {"an exec plugin", server,
         "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: ./bin/plugin\n"
         "      args: [get-token, --cluster, c]\n      env:\n      - name: PLUGIN_REGION\n        value: north\n"
         "      interactiveMode: IfAvailable\n      provideClusterInfo: true\n",
         "",
         [&](const KubeconfigConnection& c) {
             ASSERT_TRUE(c.exec);
             // The kubeconfig says "./bin/plugin": a command with a slash is resolved against the
             // kubeconfig's directory, and the "./" is gone from the result. The plugin need not
             // exist, as loading does not run it.
             EXPECT_EQ(c.exec->command, (dir.path() / "bin" / "plugin").string());
             EXPECT_THAT(c.exec->args, ::testing::ElementsAre("get-token", "--cluster", "c"));
             EXPECT_EQ(c.exec->env, (std::vector<std::pair<std::string, std::string>>{{"PLUGIN_REGION", "north"}}));
             EXPECT_TRUE(c.exec->provide_cluster_info);
         }},
        {"the legacy auth-provider", server,
         "    auth-provider:\n      name: oidc\n      config:\n        id-token: " + std::string(SECRET) + "\n",
         "Kubernetes kubeconfig user \"u\" uses the legacy auth-provider \"oidc\", which Quvela does not support; "
         "configure an exec credential plugin instead"},
        {"insecure-skip-tls-verify", server + "    insecure-skip-tls-verify: true\n", "",
         "Kubernetes kubeconfig cluster \"c\" sets insecure-skip-tls-verify, which Quvela refuses: give the cluster's "
         "certificate-authority instead"},
        {"a plain http server", "    server: http://10.0.0.1:8080\n", "    token: " + std::string(SECRET) + "\n",
         "has a server that is not an https URL"},
        {"a username and password", server, "    username: admin\n    password: " + std::string(SECRET) + "\n",
         "uses a username and password"},
        {"a certificate without its key", server, "    client-certificate: client.pem\n",
         "a client certificate without its key"},
        {"a missing CA file", server + "    certificate-authority: nowhere.pem\n", "",
         "names a certificate-authority file"},
        {"data that is not Base64", server + "    certificate-authority-data: '@@'\n", "",
         "certificate-authority-data that is not Base64"},
        {"an exec plugin of a removed version", server,
         "    exec:\n      apiVersion: client.authentication.k8s.io/v1alpha1\n      command: plugin\n",
         "apiVersion \"client.authentication.k8s.io/v1alpha1\""},
        {"an exec plugin that needs a terminal", server,
         "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: plugin\n"
         "      interactiveMode: Always\n",
         "needs an interactive terminal"},
        {"no server", "    server: ''\n", "", "has no server"},
        {"whom the user acts as, and the cluster's proxy", server + "    proxy-url: http://proxy.internal:3128\n",
         "    token: t\n    as: narrow-user\n    as-uid: 42\n    as-groups: [readers, \"batch users\"]\n"
         "    as-user-extra:\n      scopes: [view, edit]\n      reason/why: [audit]\n",
         "",
         [](const KubeconfigConnection& c) {
             EXPECT_EQ(c.proxy_url, "http://proxy.internal:3128");
             ASSERT_TRUE(c.impersonate);
             // Each group and each extra value gets a header of its own. The extra keys come out
             // sorted, "reason/why" before "scopes" although the file has them the other way
             // round, and the slash is escaped since a header name cannot hold one. The UID is an
             // unquoted number in the YAML and must still arrive as the text "42".
             EXPECT_EQ(impersonation_headers(*c.impersonate),
                       (std::vector<std::pair<std::string, std::string>>{
                           {"Impersonate-User", "narrow-user"},
                           {"Impersonate-Uid", "42"},
                           {"Impersonate-Group", "readers"},
                           {"Impersonate-Group", "batch users"},
                           {"Impersonate-Extra-reason%2Fwhy", "audit"},
                           {"Impersonate-Extra-scopes", "view"},
                           {"Impersonate-Extra-scopes", "edit"}}));
         }},
        {"groups without a user", server, "    token: t\n    as-groups: [readers]\n",
         "Kubernetes kubeconfig user \"u\" sets as-groups without as; Kubernetes impersonates only together with a "
         "user, so add as: with the user name to act as"},
        {"a UID without a user", server, "    token: t\n    as-uid: '42'\n", "sets as-uid without as"},
        {"a user name no header can carry", server, "    token: t\n    as: \"narrow\\r\\nX-Injected: 1\"\n",
         "has an as value with a control character, which an HTTP header cannot carry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file is overwritten for each row, while ca.pem, client.pem and client.key stay
        // beside it for the rows that name them.
        write_text(dir.path() / "config", one_context(c.cluster, c.user));
        const process::Environment environment{{"KUBECONFIG", (dir.path() / "config").string()}};
        if (c.error.empty()) {
            // load_kubeconfig stands outside any try here, so an unexpected refusal fails the test
            // with its own text.
            c.check(load_kubeconfig(std::nullopt, environment));
            continue;
        }
        // The refusal must come from loading itself: no client is made and no server is contacted.
        const std::string failure = failure_of([&] { load_kubeconfig(std::nullopt, environment); });
        EXPECT_THAT(failure, HasSubstr(c.error));
        // Checked for each refusal, though only some rows hold the secret, so a row added later is
        // covered without further work.
        EXPECT_THAT(failure, Not(HasSubstr(SECRET)));
    }

    // The context and the files themselves.
    write_text(dir.path() / "config", one_context(server, "    token: t\n", ""));
    // The brace is left open right after the token, so the parser stops next to the secret; the
    // message may give the line's number but not its text.
    write_text(dir.path() / "broken", "users:\n- name: u\n  user: {token: " + std::string(SECRET) + "\n");
    // Two users of one name within a single file are an error, unlike the same name in two files,
    // where the first file wins.
    write_text(dir.path() / "twice", "users:\n- name: u\n- name: u\n");
    struct Refusal {
        std::string kubeconfig;
        std::optional<std::string> context;
        std::string error;
    };
    const std::string config = (dir.path() / "config").string();
    // A missing file is an error here because it is the only one named; in the list of the merge
    // test it was passed over.
    const Refusal refusals[] = {
        {config, {}, "Kubernetes kubeconfig has no current context; set one (kubectl config use-context) or name a "
                     "context in the profile"},
        {config, "elsewhere", "Kubernetes kubeconfig has no context \"elsewhere\""},
        {(dir.path() / "broken").string(), {}, "is not valid YAML (line"},
        {(dir.path() / "twice").string(), {}, "names \"u\" twice among its users"},
        {(dir.path() / "missing").string(), {}, "none of the files KUBECONFIG names exists"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        const std::string failure = failure_of([&] { load_kubeconfig(r.context, {{"KUBECONFIG", r.kubeconfig}}); });
        EXPECT_THAT(failure, HasSubstr(r.error));
        EXPECT_THAT(failure, Not(HasSubstr(SECRET)));
    }
}

// Each row sets a server, an optional proxy-url and an environment, and compares the proxy that
// kube_proxy_for picks, or the text of its refusal.
TEST(KubeProxy, TheClustersProxyUrlElseTheEnvironmentsUnlessNoProxyOrLoopbackExempts) {
    // One connection serves all rows, with only the fields set that the rows vary and the
    // cluster's name, which the refusals quote.
    KubeconfigConnection connection;
    connection.cluster = "c";
    struct Case {
        std::string name;
        std::string server;
        std::optional<std::string> proxy_url;
        process::Environment environment;
        std::string expected;  // "host:port", "none", or a part of the refusal
    };
    const process::Environment proxied{{"HTTPS_PROXY", "http://proxy.corp:3128"}};
    // Adds an exemption to an environment that does name a proxy, so that a result of "none" can
    // only come from the exemption.
    auto with = [&](std::string name, std::string value) {
        process::Environment out = proxied;
        out.emplace_back(std::move(name), std::move(value));
        return out;
    };
    const Case cases[] = {
        {"the cluster's proxy-url, even for loopback", "https://127.0.0.1:6443", "http://10.1.1.1:8080", proxied,
         "10.1.1.1:8080"},
        {"proxy-url without a port", "https://api.corp", "http://proxy.corp", {}, "proxy.corp:80"},
        {"HTTPS_PROXY", "https://api.corp:6443", std::nullopt, proxied, "proxy.corp:3128"},
        {"https_proxy, and a bare host:port", "https://api.corp:6443", std::nullopt,
         {{"https_proxy", "10.2.2.2:3128"}}, "10.2.2.2:3128"},
        {"HTTP_PROXY alone is for http URLs", "https://api.corp:6443", std::nullopt,
         {{"HTTP_PROXY", "http://proxy.corp:3128"}}, "none"},
        {"loopback is never proxied by the environment", "https://127.0.0.1:6443", std::nullopt, proxied, "none"},
        {"localhost neither", "https://localhost:6443", std::nullopt, proxied, "none"},
        {"NO_PROXY naming the host", "https://api.corp:6443", std::nullopt, with("NO_PROXY", "other, api.corp"), "none"},
        {"NO_PROXY naming its domain", "https://api.eu.corp:6443", std::nullopt, with("NO_PROXY", "corp"), "none"},
        {"a leading dot names subdomains only", "https://corp:6443", std::nullopt, with("no_proxy", ".corp"),
         "proxy.corp:3128"},
        {"a name is no suffix of another", "https://notcorp:6443", std::nullopt, with("NO_PROXY", "corp"),
         "proxy.corp:3128"},
        {"NO_PROXY of a CIDR block", "https://10.9.8.7:6443", std::nullopt, with("NO_PROXY", "10.0.0.0/8"), "none"},
        {"NO_PROXY of an IPv6 address", "https://[fd00::1]:6443", std::nullopt, with("NO_PROXY", "fd00::1"), "none"},
        {"NO_PROXY of another port", "https://api.corp:6443", std::nullopt, with("NO_PROXY", "api.corp:443"),
         "proxy.corp:3128"},
        {"NO_PROXY *", "https://api.corp:6443", std::nullopt, with("NO_PROXY", "*"), "none"},
        {"a SOCKS proxy", "https://api.corp", "socks5://proxy.corp:1080", {},
         "Kubernetes cannot use the proxy-url of kubeconfig cluster \"c\": Quvela tunnels through http:// proxies "
         "only, and this one is socks5://; give the proxy's http:// address"},
        {"an https proxy", "https://api.corp", std::nullopt, {{"HTTPS_PROXY", "https://proxy.corp"}},
         "Kubernetes cannot use HTTPS_PROXY: Quvela tunnels through http:// proxies only"},
        {"a port that is no port", "https://api.corp", "http://proxy.corp:99999", {}, "its port is unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection.server = c.server;
        // Assigned even when the row has none, which clears the value of the row before.
        connection.proxy_url = c.proxy_url;
        std::string outcome;
        try {
            const auto proxy = kube_proxy_for(connection, c.environment);
            // Proxy, no proxy and refusal are brought to one text, so a single comparison serves
            // all rows. A proxy-url without a port shows up as "proxy.corp:80".
            outcome = proxy ? proxy->host + ":" + std::to_string(proxy->port) : "none";
        } catch (const RuntimeError& error) {
            outcome = error.what();
        }
        EXPECT_THAT(outcome, HasSubstr(c.expected));
    }
    // Credentials in the URL become the tunnel's Basic authorization, and
    // never a failure's text.
    connection.server = "https://api.corp";
    // The user name holds an escaped space, so the test also covers decoding.
    connection.proxy_url = "http://proxy%20user:" + std::string(SECRET) + "@proxy.corp:3128";
    const auto proxy = kube_proxy_for(connection, {});
    ASSERT_TRUE(proxy);
    // The "%20" must be decoded before the Base64 step, as the proxy compares the plain name
    // "proxy user".
    EXPECT_EQ(proxy->authorization, "Basic " + base64_of("proxy user:" + std::string(SECRET)));
    connection.proxy_url = "ftp://proxy%20user:" + std::string(SECRET) + "@proxy.corp:3128";
    EXPECT_THAT(failure_of([&] { kube_proxy_for(connection, {}); }), Not(HasSubstr(SECRET)));
}

// ---- clients against the echo service ------------------------------------------

struct Echo {
    const stand_in::StandIn& server = *stand_in::shared_echo().server;
    const fs::path ca = stand_in::shared_echo().ca.cert;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
};

// The logged requests' Authorization headers and client certificate names.
struct Seen {
    // A visible default, so that a request without the header cannot be mistaken for one with an
    // empty value.
    std::string authorization = "(none)";
    std::string subject = "(none)";
};
// Gives one entry for each logged request, in the log's order, so tests can compare the whole
// sequence of tokens. Header names are compared in lower case, since HTTP does not distinguish
// their case.
std::vector<Seen> seen(const stand_in::StandIn& server) {
    std::vector<Seen> out;
    for (const Json& entry : server.requests()) {
        Seen one;
        for (const Json& pair : entry.at("headers").as_array())
            if (text::ascii_lower(pair.at(0).as_string()) == "authorization") one.authorization = pair.at(1).as_string();
        // Without a client certificate the subject is missing or no string, and the default stays.
        if (const Json* subject = entry.find("client_subject"); subject && subject->is_string())
            one.subject = subject->as_string();
        out.push_back(one);
    }
    return out;
}

// A tls-server-name is the name the certificate is checked for and nothing
// else: one that holds "/", "?" or "#" (here naming a second server that the
// same CA vouches for) must not turn the request, and the token with it,
// towards another host. The check then fails, and no server sees a request.
TEST(KubernetesApiClient, ATlsServerNameNeverRedirectsTheToken) {
    Echo echo;
    quvela::testing::TempDir dir;
    const auto other_certificate =
        stand_in::make_server_certificate(stand_in::shared_echo().ca, dir.path() / "other", "other", "IP:127.0.0.1");
    const stand_in::StandIn other("echo_service.py", dir.path() / "other-echo", other_certificate);
    const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
    // Pasted into a URL as the host, each of these would end the authority after the second
    // server's port and turn the rest into a path, a query or a fragment.
    for (const std::string& name : {elsewhere + "/", elsewhere + "?", elsewhere + "#", elsewhere + "/x?y#z"}) {
        SCOPED_TRACE(name);
        write_text(dir.path() / "config",
                   one_context("    server: " + echo.url() + "\n    certificate-authority: " + echo.ca.string() +
                                   "\n    tls-server-name: \"" + name + "\"\n",
                               "    token: " + std::string(SECRET) + "\n"));
        // A new factory for each name, because a cached client would go on using the kubeconfig of
        // the round before.
        OfficialKubernetesClientFactory factory({{{"KUBECONFIG", (dir.path() / "config").string()}}, system_clock()});
        echo.server.clear_requests();
        other.clear_requests();
        try {
            factory.version(profile())->get_code();
            ADD_FAILURE() << "a certificate without the name was accepted";
        } catch (const https::ProviderHttpError& error) {
            // The failure has to be one of connecting; an HTTP refusal would mean that the
            // request, with its token, had already been sent.
            EXPECT_EQ(error.kind(), https::FailureKind::unreachable);
        }
        // The second log shows that the token did not go elsewhere, and the first that it was not
        // sent to the right server before the name was checked.
        EXPECT_TRUE(other.requests().empty());
        EXPECT_TRUE(echo.server.requests().empty());
    }
}

// Each row goes through the factory, the client and real TLS to the echo service, whose log then
// tells which credentials arrived. The rows that expect a failure show that no answer is accepted
// from a server whose certificate does not check out.
TEST(KubernetesApiClient, ReachesItsServerWithAClientCertificateOrABearerToken) {
    Echo echo;
    quvela::testing::TempDir dir;
    const auto certificate = stand_in::make_client_certificate(stand_in::shared_echo().ca, dir.path(), "quvela-user");
    // An unrelated CA: it did not sign the echo service's certificate, so trusting it alone must
    // not be enough.
    const auto other_ca = stand_in::make_test_ca(dir.path() / "other");
    // The blanks and the newline must be gone from the header, which is expected to be "Bearer
    // file-token" exactly.
    write_text(dir.path() / "token", "  file-token\n");
    struct Case {
        std::string name;
        std::string cluster, user;
        std::string authorization, subject;  // as the server saw them; empty: the call fails
    };
    const std::string trusted = "    server: " + echo.url() + "\n    certificate-authority: " + echo.ca.string() + "\n";
    // The row with localhost has a URL host that differs from the name to check, so it passes only
    // if tls-server-name is used for the certificate. The last row names no CA, which leaves the
    // system's store, where the test CA is not found.
    const Case cases[] = {
        {"certificate files", trusted,
         "    client-certificate: " + certificate.cert.string() + "\n    client-key: " + certificate.key.string() + "\n",
         "(none)", "quvela-user"},
        {"certificate data and the CA's data",
         "    server: " + echo.url() + "\n    certificate-authority-data: " + base64_of(*files::read_file_if_exists(echo.ca)) +
             "\n",
         "    client-certificate-data: " + base64_of(*files::read_file_if_exists(certificate.cert)) +
             "\n    client-key-data: " + base64_of(*files::read_file_if_exists(certificate.key)) + "\n",
         "(none)", "quvela-user"},
        {"a token", trusted, "    token: " + std::string(SECRET) + "\n", "Bearer " + std::string(SECRET), "(none)"},
        {"a token file wins over the token", trusted,
         "    token: " + std::string(SECRET) + "\n    tokenFile: " + (dir.path() / "token").string() + "\n",
         "Bearer file-token", "(none)"},
        {"tls-server-name names the certificate",
         "    server: https://localhost:" + std::to_string(echo.server.port()) +
             "\n    tls-server-name: " + stand_in::ECHO_INTERNAL_NAME + "\n    certificate-authority: " +
             echo.ca.string() + "\n",
         "", "(none)", "(none)"},
        {"a name the certificate does not carry",
         trusted + "    tls-server-name: elsewhere.internal\n", "    token: " + std::string(SECRET) + "\n", "", ""},
        {"another CA", "    server: " + echo.url() + "\n    certificate-authority: " + other_ca.cert.string() + "\n",
         "    token: " + std::string(SECRET) + "\n", "", ""},
        {"the system's trust store alone", "    server: " + echo.url() + "\n", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.path() / "config", one_context(c.cluster, c.user));
        OfficialKubernetesClientFactory factory({{{"KUBECONFIG", (dir.path() / "config").string()}}, system_clock()});
        echo.server.clear_requests();
        // Loads the kubeconfig but sends nothing. It stands outside the try, so a kubeconfig that
        // fails to load is not taken for the expected connection failure.
        auto version = factory.version(profile());
        if (c.authorization.empty()) {
            try {
                version->get_code();
                ADD_FAILURE() << "an unchecked server was reached";
            } catch (const https::ProviderHttpError& error) {
                EXPECT_EQ(error.kind(), https::FailureKind::unreachable);
                // The failure came before any HTTP answer, so there is no status to give.
                EXPECT_EQ(api_status(error), std::nullopt);
                EXPECT_THAT(error.what(), Not(HasSubstr(SECRET)));
            }
            continue;
        }
        // The echo service answers with the method and path it received, which shows that the
        // group's prefix alone made the path.
        EXPECT_EQ(version->get_code(), Json::object({{"method", Json("GET")}, {"path", Json("/version")}}));
        const auto requests = seen(echo.server);
        // An assertion that ends the test, since the next lines index the first entry. It also
        // shows that the call was not sent twice.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].authorization, c.authorization);
        EXPECT_EQ(requests[0].subject, c.subject);
    }

    // Groups take their paths below their prefix, queries are encoded, and a
    // refusal carries its status and the Status reason alone.
    write_text(dir.path() / "config", one_context(trusted, "    token: " + std::string(SECRET) + "\n"));
    OfficialKubernetesClientFactory factory({{{"KUBECONFIG", (dir.path() / "config").string()}}, system_clock()});
    // The "=" between name and value stays while the one inside the value becomes "%3D", so the
    // server reads a single parameter.
    EXPECT_EQ(factory.core(profile())->call({.path = "/namespaces/default/pods",
                                             .query = {{"labelSelector", "job-name=quvela-1"}}}),
              Json::object({{"method", Json("GET")},
                            {"path", Json("/api/v1/namespaces/default/pods?labelSelector=job-name%3Dquvela-1")}}));
    // The fault is set for the batch group's paths alone. Its body is a Status object written as a
    // string inside JSON, hence the layers of backslashes.
    echo.server.set_faults(parse_json(
        R"([{"path": "/apis/batch/v1/", "status": 404, "body": "{\"kind\": \"Status\", \"reason\": \"NotFound\", \"message\": \"jobs \\\"x\\\" not found\"}"}])"));
    try {
        factory.batch(profile())->call({.path = "/namespaces/default/jobs/x"});
        ADD_FAILURE() << "no failure";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(api_status(error), 404);
        // The server's "message" is left out on purpose of the check: only the method, the path,
        // the status and the reason may appear, so the text is compared whole.
        EXPECT_STREQ(error.what(), "Kubernetes API server refused GET /apis/batch/v1/namespaces/default/jobs/x: HTTP 404 NotFound.");
    }
    // The echo service is shared, so a fault left in place would reach later tests.
    echo.server.clear_faults();
}

TEST(KubernetesClientFactory, ReadsNothingUntilAClientIsAskedForAndCachesByContext) {
    Echo echo;
    quvela::testing::TempDir dir;
    const fs::path config = dir.path() / "config";
    // Made while the file does not exist yet: a constructor that read it would throw here.
    OfficialKubernetesClientFactory factory({{{"KUBECONFIG", config.string()}}, system_clock()});
    EXPECT_EQ(factory.cached(), 0u);
    // The file appears only now; a failed load was not kept.
    EXPECT_THAT(failure_of([&] { factory.core(profile()); }), HasSubstr("none of the files KUBECONFIG names exists"));
    const std::string cluster = "    server: " + echo.url() + "\n    certificate-authority: " + echo.ca.string() + "\n";
    // Works because one_context ends with its contexts, so this entry joins that list. It uses the
    // same cluster and user as "ctx", which leaves the context's name as the only difference.
    write_text(config, one_context(cluster, "    token: t\n") +
                           "- name: other\n  context:\n    cluster: c\n    user: u\n");
    auto current = factory.api_client(profile());
    // Compares pointers: the groups must share the very client, and with it the token, not just an
    // equal one.
    EXPECT_EQ(factory.batch(profile())->client(), current);
    EXPECT_EQ(factory.authorization(profile())->client(), current);
    EXPECT_NE(factory.core(profile("other"))->client(), current);
    // The pointer is kept alive, so the next fresh client cannot be given the same address and the
    // comparison below means something.
    auto fresh = factory.core(profile(), true)->client();
    EXPECT_NE(fresh, current);
    EXPECT_NE(fresh, factory.core(profile(), true)->client());
    // One entry for profiles without a context and one for "other"; the failed load and the two
    // fresh clients are not counted.
    EXPECT_EQ(factory.cached(), 2u);
    // The profile named no context, so the name was taken from the file's current-context.
    EXPECT_EQ(current->context(), "ctx");
}

TEST(KubernetesExecPlugin, RunsWithTheUsersEnvironmentAndIsAskedAgainAtExpiry) {
    Echo echo;
    quvela::testing::TempDir dir;
    // The script appends one line at each run and counts the lines, so the count is the number of
    // the run and the file's existence shows whether it ran at all.
    const fs::path runs = dir.path() / "runs";
    // Run n prints token n, which expires at 0n:00; it sees the
    // user's variable, the kubeconfig's and the exec information.
    write_script(dir.path() / "bin" / "plugin",
                 "#!/bin/sh\necho run >> '" + runs.string() + "'\nn=$(wc -l < '" + runs.string() +
                     "' | tr -d ' ')\n"
                     "case \"$KUBERNETES_EXEC_INFO\" in *'\"interactive\":false'*'\"server\":\"" + echo.url() +
                     "\"'*) ;; *) exit 9 ;; esac\n"
                     "printf '{\"apiVersion\": \"client.authentication.k8s.io/v1\", \"kind\": \"ExecCredential\", "
                     "\"status\": {\"token\": \"%s-%s-%s-%s\", \"expirationTimestamp\": "
                     "\"2026-12-17T0%s:00:00.123456789Z\"}}' \"$CLOUD_IDENTITY\" \"$PLUGIN_REGION\" \"$1\" \"$n\" \"$n\"\n");
    // The echo service's URL must also reach the plugin: the script exits with 9 unless the exec
    // information holds this server and says that it is not interactive.
    const std::string cluster = "    server: " + echo.url() + "\n    certificate-authority: " + echo.ca.string() + "\n";
    write_text(dir.path() / "config",
               one_context(cluster, "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                    "      command: bin/plugin\n      args: [token]\n      interactiveMode: Never\n"
                                    "      provideClusterInfo: true\n"
                                    "      env:\n      - name: PLUGIN_REGION\n        value: north\n"));
    // The clock below captures this variable by reference, so assigning to it moves the time for
    // clients that already exist. It must therefore outlive the factory.
    Time now = Time::parse("2026-12-17T00:00:00+00:00");
    // This is all the plugin gets besides the kubeconfig's own variables. PATH is needed because
    // the script calls wc and tr.
    KubeconfigEnvironment environment{{{"KUBECONFIG", (dir.path() / "config").string()},
                                       {"CLOUD_IDENTITY", "alice"},
                                       {"PATH", "/usr/bin:/bin"}},
                                      [&] { return now; }};
    OfficialKubernetesClientFactory factory(environment);
    auto version = factory.version(profile());
    EXPECT_FALSE(fs::exists(runs));  // a client alone runs nothing
    echo.server.clear_requests();
    // The first call runs the plugin and gets token 1, valid until 01:00; the second one, at the
    // same time, must use it again.
    version->get_code();
    version->get_code();
    // One second before the expiry the kept token is still used.
    now = Time::parse("2026-12-17T00:59:59+00:00");
    version->get_code();
    now = Time::parse("2026-12-17T01:00:01+00:00");  // past the expiry
    // Runs the plugin a second time; token 2 lasts until 02:00, so only a refusal can end it at
    // this clock.
    version->get_code();
    // A refused token is asked for again at the next call.
    echo.server.set_faults(parse_json(R"([{"path": "/version", "status": 401}])"));
    try {
        // Sent with token 2 and logged before it fails. The client does not repeat it, so the log
        // gains one entry here and not two.
        version->get_code();
        ADD_FAILURE() << "no failure";
    } catch (const https::ProviderHttpError& error) {
        EXPECT_EQ(api_status(error), 401);
    }
    echo.server.clear_faults();
    // The clock has not moved, so token 3 can only come from forgetting the refused one.
    version->get_code();
    // A fresh client asks for its own.
    factory.core(profile(), true)->call({.path = "/namespaces"});
    std::vector<std::string> tokens;
    for (const Seen& s : seen(echo.server)) tokens.push_back(s.authorization);
    // Seven requests: three with token 1, two with token 2, the second of them refused, one with
    // token 3 and one from the fresh client with token 4. The other parts of the token come from
    // the user's environment, the kubeconfig's env and its args, so each must have reached the
    // plugin.
    EXPECT_THAT(tokens, ::testing::ElementsAre("Bearer alice-north-token-1", "Bearer alice-north-token-1",
                                               "Bearer alice-north-token-1", "Bearer alice-north-token-2",
                                               "Bearer alice-north-token-2", "Bearer alice-north-token-3",
                                               "Bearer alice-north-token-4"));
}

// In most rows the script runs but its answer is not accepted. Each failure must say what was
// wrong in words of its own, since the output may hold a token.
TEST(KubernetesExecPlugin, FailuresNameThePluginButNeverItsOutput) {
    Echo echo;
    quvela::testing::TempDir dir;
    // Left without its closing brace, so that each row can add a status of its own and then close
    // the object.
    const std::string answer = "{\"apiVersion\": \"client.authentication.k8s.io/v1beta1\", \"kind\": \"ExecCredential\"";
    struct Case {
        std::string name;
        std::string script;  // after "#!/bin/sh\n"
        std::string error;
    };
    // The failing plugin writes the secret to both of its outputs, so neither may be quoted. The
    // row with another version holds a usable token and differs only in answering v1 where v1beta1
    // is configured. In the last row exec replaces the shell, so the process that is stopped is
    // the printing one.
    const Case cases[] = {
        {"a failing plugin", "echo '" + std::string(SECRET) + "'\necho '" + SECRET + "' >&2\nexit 3\n",
         "Kubernetes exec credential plugin \"" + (dir.path() / "plugin").string() +
             "\" of user \"u\" failed with exit status 3"},
        {"another version", "echo '{\"apiVersion\": \"client.authentication.k8s.io/v1\", \"kind\": \"ExecCredential\", "
                            "\"status\": {\"token\": \"" + std::string(SECRET) + "\"}}'\n",
         "answered another apiVersion than client.authentication.k8s.io/v1beta1"},
        {"no token", "echo '" + answer + ", \"status\": {}}'\n", "answered no token"},
        {"a certificate", "echo '" + answer + ", \"status\": {\"clientCertificateData\": \"" + SECRET +
                              "\", \"clientKeyData\": \"k\"}}'\n",
         "answered a client certificate"},
        {"an unreadable expiry", "echo '" + answer + ", \"status\": {\"token\": \"" + SECRET +
                                     "\", \"expirationTimestamp\": \"soon\"}}'\n",
         "answered an unreadable expirationTimestamp"},
        {"not JSON", "echo 'token=" + std::string(SECRET) + "'\n", "did not print an ExecCredential as JSON"},
        {"endless output", "exec yes '" + std::string(SECRET) + "'\n", "printed more than its output limit"},
    };
    const std::string cluster = "    server: " + echo.url() + "\n    certificate-authority: " + echo.ca.string() + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(dir.path() / "plugin", "#!/bin/sh\n" + c.script);
        write_text(dir.path() / "config",
                   one_context(cluster, "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
                                        "      command: " + (dir.path() / "plugin").string() + "\n"));
        // A new factory reads the rewritten kubeconfig. PATH lets the shell find yes for the row
        // with endless output.
        OfficialKubernetesClientFactory factory({{{"KUBECONFIG", (dir.path() / "config").string()},
                                                  {"PATH", "/usr/bin:/bin"}},
                                                 system_clock()});
        // The call belongs inside: making the client does not run the plugin, only the first
        // request does, and it fails there before anything is sent.
        const std::string failure = failure_of([&] { factory.version(profile())->get_code(); });
        EXPECT_THAT(failure, HasSubstr(c.error));
        EXPECT_THAT(failure, Not(HasSubstr(SECRET)));
    }
    // The command has no slash, so it is kept as written and not resolved against the kubeconfig's
    // directory.
    write_text(dir.path() / "config",
               one_context(cluster, "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                                    "      command: no-such-plugin\n      installHint: install it from the portal\n"));
    OfficialKubernetesClientFactory factory({{{"KUBECONFIG", (dir.path() / "config").string()}}, system_clock()});
    // Compared whole, to pin that the kubeconfig's install hint follows the failure after a colon.
    EXPECT_EQ(failure_of([&] { factory.version(profile())->get_code(); }),
              "Kubernetes exec credential plugin \"no-such-plugin\" of user \"u\" could not be started: install it "
              "from the portal");
}

}  // namespace
}  // namespace quvela::compute::kubernetes
