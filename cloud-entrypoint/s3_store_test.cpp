#include "s3_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "portable/sha256.hpp"
#include "support/cloud/aws_stand_in.hpp"
#include "support/cloud/host_map.hpp"
#include "support/cloud/stand_in.hpp"
#include "support/cloud/worker_https_seams.hpp"
#include "support/temp_dir.hpp"
#include "core/uuid.hpp"

namespace quvela::worker {
namespace {

namespace fs = std::filesystem;
using cloud::testing::AWS_TEST_ACCESS_KEY;
using cloud::testing::AWS_TEST_SECRET;
using cloud::testing::shared_aws;

// There is no dot in the name, so the store puts it in front of the regional host. The path-style
// row of the upload test needs a dotted bucket of its own.
constexpr const char* BUCKET = "quvela-stage";
constexpr const char* OWNER = "123456789012";

// The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a power of
// two: with seed 0, offset 0 holds 0 but offset 5 MiB holds 5242880 % 251 = 243. A part read from
// the wrong offset therefore gives another digest. The seed shifts the pattern so that contents
// can differ between rows.
std::string bytes_of(std::size_t length, unsigned seed = 0) {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i + seed) % 251);
    return out;
}

// The worker's client with the shared stand-in behind every name it uses.
testing::SeamedClient aws_client() {
    // Two regions with two host forms each, the region's own and the bucket's, give four
    // redirections. A dotted bucket needs none of its own, since its requests go to the regional
    // host with the bucket in the path.
    const auto& aws = shared_aws();
    std::vector<std::string> to;
    for (const char* region : {"us-east-1", "eu-west-1"}) {
        const std::string host = s3::regional_host(region);
        to.push_back(aws.server->connect_to(host));
        to.push_back(aws.server->connect_to(std::string(BUCKET) + "." + host));
    }
    return testing::SeamedClient(aws.ca.cert.string(), to);
}

// No session token and no stated end, so a store built from these has nothing to renew.
signing::Credentials test_credentials() { return {AWS_TEST_ACCESS_KEY, AWS_TEST_SECRET, std::nullopt}; }

// What is not set here keeps its default, that is no expected owner and the 5 GiB threshold, and
// tests override those fields afterwards. The region is filled in so that the store need not ask
// S3 for it.
s3::Options options_for(std::string bucket, std::string region = "us-east-1") {
    s3::Options options;
    options.bucket = std::move(bucket);
    options.region = std::move(region);
    return options;
}

// Recorded names are lowered before the comparison, so the name asked for must be given in lower
// case. The first match wins. An absent header gives the empty string, which lets a test expect ""
// for a header that must not be sent.
std::string header_of(const Json& entry, std::string_view name) {
    for (const Json& header : entry.at("headers").as_array()) {
        std::string key = header.as_array().at(0).as_string();
        // std::tolower is undefined for negative values, which a plain char above 127 can be;
        // hence the step through unsigned char.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) return header.as_array().at(1).as_string();
    }
    return {};
}

// The stand-in's object BUCKET/KEY as its state lists it, or nullptr.
std::optional<Json> stored_object(const cloud::testing::StandIn& server, testing::SeamedClient& client,
                                  const std::string& host, const std::string& bucket, const std::string& key) {
    https::Request request;
    request.url = "https://" + host + "/_state/objects";
    const Json state = quvela::parse_json(client.perform(request).body);
    // This drops the state request from the log, and everything recorded before it as well. A
    // caller that wants to check earlier requests must copy them before calling here.
    server.clear_requests();
    for (const Json& object : state.at("objects").as_array())
        if (object.at("bucket").as_string() == bucket && object.at("key").as_string() == key) return object;
    // Tests also use the empty result as proof that nothing was uploaded under a key.
    return std::nullopt;
}

// S3's checksum headers carry base64 of the 32 raw digest bytes, while the metadata carries the
// hexadecimal form. This computes the former independently of the store's own code.
std::string base64_of_raw_sha256(const std::string& bytes) {
    // The digest's raw bytes from its hexadecimal form.
    const std::string hex = sha256_hex(bytes);
    // Two hexadecimal digits make one byte, so "ff" becomes 255, and 64 digits become 32 bytes.
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= raw.size(); i += 3) {
        // Three bytes fill 24 bits, which the loop below cuts into four groups of six from the
        // top. The casts keep bytes above 127 from being sign-extended over their neighbours.
        const unsigned v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8 |
                           static_cast<unsigned char>(raw[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += A[v >> shift & 63];
    }
    // The tail is fixed at two bytes because 32 = 10 * 3 + 2, so i is 30 here. They give three
    // characters, the last padded with two zero bits, and one "=": 40 + 4 = 44 characters in all.
    // Input of another length modulo three would need a different ending.
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8;
    out += A[v >> 18 & 63];
    out += A[v >> 12 & 63];
    out += A[v >> 6 & 63];
    out += '=';
    return out;
}

// Each row uploads a file, checks the requests that were sent, then what the server stored, and
// finally reads the object back through the same store. The two large rows differ by one byte and
// so pin both sides of the threshold.
TEST(WorkerS3Store, UploadsCarryTheDigestMetadataAndChecksumsInOnePutOrInParts) {
    const auto& aws = shared_aws();
    aws.set_settings(Json::object());
    quvela::testing::TempDir dir;
    testing::SeamedClient client = aws_client();
    struct Row {
        const char* name;
        std::string bucket;
        std::size_t size;
        std::uint64_t threshold;  // lowered: the parts' path without gigabytes
        std::optional<std::string> owner;
        // An entry is a method, optionally followed by a space and text that must occur in the
        // request's path and query. The list fixes the order and the number of requests too.
        std::vector<std::string> operations;  // method and query of each request
        std::string host;                     // of the uploads
    };
    const std::string virtual_host = std::string(BUCKET) + ".s3.us-east-1.amazonaws.com";
    const Row rows[] = {
        {"one PutObject at the threshold", BUCKET, 5 * 1024 * 1024, 5 * 1024 * 1024, std::nullopt, {"PUT"},
         virtual_host},
        {"one byte past it: two parts of 5 MiB at most", BUCKET, 5 * 1024 * 1024 + 1, 5 * 1024 * 1024, OWNER,
         {"POST uploads", "PUT partNumber=1", "PUT partNumber=2", "POST uploadId"}, virtual_host},
        {"a dotted bucket, path style", "quvela.stage", 3, 5 * 1024 * 1024, std::nullopt, {"PUT"},
         "s3.us-east-1.amazonaws.com"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The size also serves as the seed, so each row has other bytes: the seeds are 243, 244
        // and 3 modulo 251. Since artifact.bin and back.bin are reused, a file left by the
        // previous row could not pass for this one's.
        const std::string content = bytes_of(row.size, static_cast<unsigned>(row.size));
        const std::string digest = sha256_hex(content);
        const fs::path file = dir / "artifact.bin";
        files::write_atomic(file, content, {.sync = false});
        s3::Options options = options_for(row.bucket);
        options.multipart_threshold = row.threshold;
        // S3 takes no part under 5 MiB except the last, so this is the smallest usable size. For 5
        // MiB + 1 bytes it gives one full part and one of a single byte.
        options.part_size = 5 * 1024 * 1024;
        options.expected_bucket_owner = row.owner;
        s3::S3Store store(client, test_credentials(), options);
        aws.server->clear_requests();
        // The space and the non-ASCII letter have to be percent-encoded identically in the URL and
        // in the signed canonical request, or the signature would not match. Slashes have to stay
        // separators.
        const std::string key = "stages/s1/outputs/a b/ä.bin";
        store.upload(key, file, digest);

        // Copied now, since stored_object below clears the log.
        const std::vector<Json> seen = aws.server->requests();
        // An ASSERT, because the checks that follow index both lists by position.
        ASSERT_EQ(seen.size(), row.operations.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const std::string& expected = row.operations[i];
            // For an entry such as "PUT" there is no space, find gives npos and substr returns the
            // whole entry as the method.
            EXPECT_EQ(seen[i].at("method").as_string(), expected.substr(0, expected.find(' ')));
            if (expected.find(' ') != std::string::npos)
                EXPECT_NE(seen[i].at("path").as_string().find(expected.substr(expected.find(' ') + 1)),
                          std::string::npos);
            EXPECT_EQ(header_of(seen[i], "host"), row.host);
            // A row without an owner expects "", so the check also shows that the header is left
            // out when no owner is configured.
            EXPECT_EQ(header_of(seen[i], "x-amz-expected-bucket-owner"), row.owner.value_or(""));
        }
        if (row.operations.size() == 1) {
            // With a single request the checksum covers the whole object.
            EXPECT_EQ(header_of(seen[0], "x-amz-checksum-sha256"), base64_of_raw_sha256(content));  // small: once
            EXPECT_EQ(header_of(seen[0], "x-amz-meta-quvela-sha256"), digest);
        } else {
            // In parts, the metadata goes with the request that opens the upload, as S3 accepts it
            // there and not with the parts. That request names the checksum algorithm, and each
            // part then carries the checksum of its own bytes.
            EXPECT_EQ(header_of(seen[0], "x-amz-checksum-algorithm"), "SHA256");
            EXPECT_EQ(header_of(seen[0], "x-amz-meta-quvela-sha256"), digest);
            // Part 1 is bytes 0 to 5242879, and part 2 is the single byte at offset 5242880.
            EXPECT_EQ(header_of(seen[1], "x-amz-checksum-sha256"),
                      base64_of_raw_sha256(content.substr(0, 5 * 1024 * 1024)));
            EXPECT_EQ(seen[2].at("body_size").as_int64(), 1);
            EXPECT_EQ(header_of(seen[2], "x-amz-checksum-sha256"), base64_of_raw_sha256(content.substr(5 * 1024 * 1024)));
        }
        const auto stored = stored_object(*aws.server, client, "s3.us-east-1.amazonaws.com", row.bucket, key);
        ASSERT_TRUE(stored);
        // The digest of the assembled object: it matches only if the parts were joined in order
        // with nothing lost or repeated.
        EXPECT_EQ(stored->at("sha256").as_string(), digest);
        EXPECT_EQ(stored->at("size").as_int64(), static_cast<std::int64_t>(row.size));
        EXPECT_EQ(stored->at("metadata").at("quvela-sha256").as_string(), digest);

        // HeadObject then the download, streamed to the file.
        const ObjectFacts facts = store.facts(key);
        // The facts come before the download here, as in the worker's own order of use: the size
        // learnt by HeadObject is kept in the store to cap the download.
        EXPECT_EQ(facts.size, static_cast<std::int64_t>(row.size));
        EXPECT_EQ(facts.sha256_metadata, digest);
        const fs::path back = dir / "back.bin";
        store.download(key, back);
        EXPECT_EQ(files::read_file(back), content);
    }
}

// Each row makes one call that must throw and checks which kind of failure comes out: an HTTP
// refusal with its status, or a service failure reported inside a successful reply. The last
// requests show how far the call got.
TEST(WorkerS3Store, FailuresOfTheServiceEndTheCall) {
    const auto& aws = shared_aws();
    quvela::testing::TempDir dir;
    testing::SeamedClient client = aws_client();
    const fs::path file = dir / "big.bin";
    // One byte past the threshold set below, so upload_big takes the path in parts. The file is
    // written once, since only the last row reads it.
    files::write_atomic(file, bytes_of(5 * 1024 * 1024 + 1), {.sync = false});
    struct Row {
        const char* name;
        Json settings;
        signing::Credentials credentials;
        std::optional<std::string> owner;
        std::function<void(s3::S3Store&)> call;
        // Also decides which exception is expected: with a value it must be HttpError, without one
        // WorkerError of the kind SERVICE_ERROR.
        std::optional<long> status;  // an HTTP refusal; else the service's own failure
        std::vector<std::string> last_methods;
    };
    // The digest passed is not that of the file. It does not matter here, because the row expects
    // the completion to fail and the object is not read back.
    const auto upload_big = [&](s3::S3Store& store) { store.upload("o/big.bin", file, sha256_hex("x")); };
    // The first two rows ask for a missing object and still expect 403, so the refusal of the
    // signature or of the owner comes before the lookup. The third has valid credentials and
    // reaches the 404.
    const Row rows[] = {
        {"a wrong secret", Json::object(), {AWS_TEST_ACCESS_KEY, "not-the-secret", std::nullopt}, std::nullopt,
         [](s3::S3Store& store) { store.facts("o/missing"); }, 403, {"HEAD"}},
        {"another bucket owner", Json::object(), test_credentials(), "999999999999",
         [](s3::S3Store& store) { store.facts("o/missing"); }, 403, {"HEAD"}},
        {"a missing object", Json::object(), test_credentials(), std::nullopt,
         [](s3::S3Store& store) { store.read_limited("o/missing", 10); }, 404, {"GET"}},
        // The parts went up; the 200 reply's Error body fails the upload,
        // which is then aborted.
        {"a completion that fails inside its 200 reply", Json::object({{"complete_error", Json("InternalError")}}),
         test_credentials(), std::nullopt, upload_big, std::nullopt, {"POST", "DELETE"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        aws.set_settings(row.settings);
        s3::Options options = options_for(BUCKET);
        options.multipart_threshold = 5 * 1024 * 1024;
        options.part_size = 5 * 1024 * 1024;
        options.expected_bucket_owner = row.owner;
        s3::S3Store store(client, row.credentials, options);
        aws.server->clear_requests();
        try {
            row.call(store);
            // ADD_FAILURE records the failure without throwing, so neither handler below sees it
            // and the checks of the log still run.
            ADD_FAILURE() << "the call succeeded";
        } catch (const https::HttpError& failed) {
            ASSERT_TRUE(row.status) << "failed with " << failed.status();
            EXPECT_EQ(failed.status(), *row.status);
            // The message names no key, bucket or secret.
            EXPECT_EQ(std::string(failed.what()).find("o/"), std::string::npos) << failed.what();
        } catch (const WorkerError& failed) {
            EXPECT_FALSE(row.status) << failed.what();
            EXPECT_EQ(failed.kind(), s3::SERVICE_ERROR);
        }
        const std::vector<Json> seen = aws.server->requests();
        // Only the end of the log is compared. An upload that fails at its completion sends a
        // create, two parts, the completion and the abort; with those five requests the two
        // expected methods are matched against entries 3 and 4.
        ASSERT_GE(seen.size(), row.last_methods.size());
        for (std::size_t i = 0; i < row.last_methods.size(); ++i)
            EXPECT_EQ(seen[seen.size() - row.last_methods.size() + i].at("method").as_string(), row.last_methods[i]);
    }
    aws.set_settings(Json::object());
}

// Bucket and region are both pasted into the host name, so a character with a meaning in a URL
// could send signed requests elsewhere. The constructor has to refuse them, before there is a
// store to call.
TEST(WorkerS3Store, ABucketOrRegionThatWouldChangeTheHostIsRefused) {
    testing::SeamedClient client = aws_client();
    // In a URL ":8443" would name a port, "/x" would begin the path and "x@" would turn the text
    // before it into user information. The slash in the region would end the host before
    // "amazonaws.com". An empty bucket leaves no name to address, and a space cannot stand in a
    // host.
    const std::pair<std::string, std::string> rows[] = {
        {"", "us-east-1"},          {"quvela-stage:8443", "us-east-1"}, {"quvela-stage/x", "us-east-1"},
        {"x@quvela-stage", "us-east-1"}, {"quvela-stage", "us-east-1.example.net/"}, {"quvela-stage", "eu west"},
    };
    for (const auto& [bucket, region] : rows) {
        SCOPED_TRACE(bucket + " in " + region);
        try {
            s3::S3Store store(client, test_credentials(), options_for(bucket, region));
            ADD_FAILURE() << "accepted";
        } catch (const WorkerError& failed) {
            EXPECT_EQ(failed.kind(), REFUSED);
        }
    }
}

// The same two lookups run under three environments, and the host of each request shows which
// region was used and whether S3 had to be asked for it.
TEST(WorkerS3Store, TheRegionComesFromTheEnvironmentElseFromTheBucket) {
    const auto& aws = shared_aws();
    aws.set_settings(Json::object({{"region", Json("eu-west-1")}}));
    testing::SeamedClient client = aws_client();
    struct Row {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> hosts;  // of each request
    };
    const std::string eu = std::string(BUCKET) + ".s3.eu-west-1.amazonaws.com";
    // The first row sets both variables to different regions to show that AWS_REGION wins. The
    // second has it present but empty, which counts as absent. The third names no region, so one
    // extra request goes to us-east-1 first and the later ones follow the answer.
    const Row rows[] = {
        {"AWS_REGION", {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "us-east-1"}}, {eu, eu}},
        {"AWS_DEFAULT_REGION", {{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, {eu, eu}},
        {"neither: HeadBucket's region header, asked once",
         {},
         {std::string(BUCKET) + ".s3.us-east-1.amazonaws.com", eu, eu}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Credentials are answered before the row is consulted, so rows hold nothing but region
        // variables. The row is captured by reference and outlives the store, which is local to
        // the loop's body.
        const s3::Environment environment = [&row](const std::string& name) -> std::optional<std::string> {
            if (name == "AWS_ACCESS_KEY_ID") return AWS_TEST_ACCESS_KEY;
            if (name == "AWS_SECRET_ACCESS_KEY") return AWS_TEST_SECRET;
            const auto found = row.environment.find(name);
            if (found == row.environment.end()) return std::nullopt;
            return found->second;
        };
        StageLocation location;
        location.bucket = BUCKET;
        // Cleared before the store is built, so a region lookup made during construction would be
        // counted as well.
        aws.server->clear_requests();
        std::unique_ptr<ObjectStore> store = s3::make_store(client, location, environment);
        // Two calls: the region is asked for before the first only.
        for (int call = 0; call < 2; ++call) {
            try {
                store->facts("o/missing");
                ADD_FAILURE() << "a missing object was found";
            } catch (const https::HttpError& failed) {
                // The object was looked for: the signature's region held.
                EXPECT_EQ(failed.status(), 404);
            }
        }
        const std::vector<Json> seen = aws.server->requests();
        // Three requests for two calls in the last row prove that the region was remembered;
        // asking again would make four.
        ASSERT_EQ(seen.size(), row.hosts.size());
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(header_of(seen[i], "host"), row.hosts[i]);
    }
    aws.set_settings(Json::object());
}


// One stage in the bucket: its bundle (manifest.json and run.sh, the
// command, which writes out.txt and its result manifest) and its index.
struct SeededStage {
    // What the worker is given as --manifest-sha256, so that it can tell whether the index belongs
    // to the stage it was asked to run.
    std::string manifest_sha256;
};
// Both faults touch run.sh alone. With metadata the right bytes are stored under another digest;
// with bytes the right digest is stated over altered bytes. Each therefore meets a different check
// in the worker.
enum class Fault { none, metadata, bytes };
// Seeding goes through the store's own upload, which sends the digest it is handed; that is what
// lets a false one reach the bucket. The index describes the intended content in every case, so a
// fault shows up as a disagreement with it.
SeededStage seed_stage(s3::S3Store& store, const fs::path& dir, const std::string& prefix, Fault fault) {
    const std::string manifest = "{\"name\":\"demo\"}";
    // Three bytes, as the size_bytes of 3 in the script's result manifest says. Change one and the
    // other must follow.
    const std::string artifact = "hi\n";
    // The doubled backslash leaves \n for the shell's printf to turn into a newline. The
    // artifact's digest is computed here and baked into the script, so the command itself needs no
    // hashing tool.
    const std::string script = "printf 'hi\\n' > out.txt\n"
                               "printf '%s' '{\"schema_version\":\"1.0\",\"status\":\"succeeded\",\"artifacts\":"
                               "[{\"path\":\"out.txt\",\"size_bytes\":3,\"sha256\":\"" +
                               sha256_hex(artifact) + "\"}]}' > result-manifest.json\n";
    std::string files_json;
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"manifest.json", manifest},
                                        std::pair<std::string, std::string>{"run.sh", script}}) {
        const fs::path file = dir / name;
        const std::string digest = sha256_hex(content);
        std::string stored = content;
        // The last byte is the script's final newline, so a space in its place keeps the length. A
        // check of the size alone would let it pass.
        if (fault == Fault::bytes && name == "run.sh") stored.back() = ' ';  // same size, other bytes
        files::write_atomic(file, stored, {.sync = false});
        store.upload(prefix + "/bundle/" + name, file,
                     fault == Fault::metadata && name == "run.sh" ? sha256_hex("other") : digest);
        if (!files_json.empty()) files_json += ",";
        // Size and digest are taken from content, not from stored, which keeps the index right
        // when the uploaded bytes are not.
        files_json += "{\"path\":\"" + name + "\",\"size\":" + std::to_string(content.size()) + ",\"sha256\":\"" +
                      digest + "\"}";
    }
    const std::string index = "{\"schema_version\":\"1.0\",\"manifest_sha256\":\"" + sha256_hex(manifest) +
                              "\",\"files\":[" + files_json + "]}";
    files::write_atomic(dir / "stage.json", index, {.sync = false});
    store.upload(prefix + "/stage.json", dir / "stage.json", sha256_hex(index));
    // The manifest is a constant, so every stage seeded here has the same digest, and one value
    // serves all rows of a test.
    return {sha256_hex(manifest)};
}

// Runs the real worker program in a mount namespace where the S3 names resolve to a local server
// and that server's authority is trusted. Each row is judged by the exit status, the exact error
// output and the objects left in the bucket.
TEST(WorkerS3Store, TheStaticWorkerRunsAStageAgainstS3ByItsProductionNames) {
    // unshare -m and bind mounts need root, as the tests run here and in CI.
    ASSERT_EQ(::geteuid(), 0u) << "the mount namespace needs root";
    quvela::testing::TempDir dir;
    const std::string address = cloud::testing::free_loopback_for_443();
    ASSERT_FALSE(address.empty()) << "no 127.0.0.N has port 443 free";
    const auto ca = cloud::testing::make_test_ca(dir / "ca");
    std::string names;
    std::vector<std::string> hosts, connect_to;
    for (const char* region : {"us-east-1", "eu-west-1"}) {
        const std::string regional = s3::regional_host(region);
        // A wildcard in a certificate stands for one label, so "DNS:*.s3.us-east-1.amazonaws.com"
        // covers the bucket's host only because the bucket has no dot. The regional name needs its
        // own entry, as the wildcard does not match it.
        names += (names.empty() ? "" : ",") + std::string("DNS:") + regional + ",DNS:*." + regional;
        for (const std::string& host : {regional, std::string(BUCKET) + "." + regional}) {
            hosts.push_back(host);
            // These redirections serve the client inside this test process. The worker gets the
            // same names through the host map instead.
            connect_to.push_back(host + ":443:" + address + ":443");
        }
    }
    const auto certificate = cloud::testing::make_server_certificate(ca, dir / "ca", "s3", names);
    cloud::testing::StandIn server("aws_service.py", dir / "aws", certificate, address, 443);
    ASSERT_EQ(server.port(), 443);
    // This server is the test's own, not the shared one, and is configured through a settings.json
    // in its directory.
    const auto settings = [&](const Json& value) {
        files::write_atomic(dir / "aws" / "settings.json", write_json(value, JsonFormat::compact_utf8()),
                            {.sync = false});
    };
    const cloud::testing::HostMap map = cloud::testing::write_host_map(dir / "etc", {{address, hosts}});

    testing::SeamedClient client(ca.cert.string(), connect_to);
    s3::S3Store seeder(client, test_credentials(), options_for(BUCKET));
    fs::create_directories(dir / "seed");
    // A stage of its own for each row, so that each shows its own uploads.
    SeededStage good;
    // Each call returns the same digest, so it is enough to keep the last. The two faulty stages
    // below share it too, since their manifest is intact.
    for (const char* stage : {"stages/env-region", "stages/bucket-region", "stages/wrong-secret", "stages/other-owner",
                              "stages/no-credentials"})
        good = seed_stage(seeder, dir / "seed", stage, Fault::none);
    seed_stage(seeder, dir / "seed", "stages/bad-metadata", Fault::metadata);
    seed_stage(seeder, dir / "seed", "stages/bad-bytes", Fault::bytes);

    struct Row {
        const char* name;
        std::string stage;
        std::map<std::string, std::string> environment;  // beside PATH and the metadata service's switch
        std::vector<std::string> options;                 // before "--"
        Json settings;
        int exit_status;
        // The whole of standard error, compared exactly: a failed run prints this one line, which
        // names the kind of failure but no bucket, key or secret, and a successful run prints
        // nothing.
        std::string error_line;
    };
    const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", AWS_TEST_ACCESS_KEY},
                                                     {"AWS_SECRET_ACCESS_KEY", AWS_TEST_SECRET}};
    // The base is taken by value and later entries replace earlier ones, so the wrong-secret row
    // can overwrite one key while the shared set stays as it was.
    auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
        for (auto& [k, v] : more) base[k] = v;
        return base;
    };
    // Failures of the provider, of the stage's contents and of the credentials all exit with 70
    // and are told apart by the kind in the line. "stages/missing" is deliberately not among the
    // seeded stages.
    const Row rows[] = {
        {"the region of the environment", "stages/env-region", with(keys, {{"AWS_REGION", "us-east-1"}}),
         {"--expected-bucket-owner", OWNER}, Json::object(), 0, ""},
        {"the region S3 reports for the bucket", "stages/bucket-region", keys, {}, Json::object({{"region", Json("eu-west-1")}}),
         0, ""},
        {"a wrong secret: 403", "stages/wrong-secret",
         with(keys, {{"AWS_REGION", "us-east-1"}, {"AWS_SECRET_ACCESS_KEY", "wrong"}}), {}, Json::object(), 70,
         "Quvela cloud entrypoint failed (ProviderHttpError).\n"},
        {"another owner of the bucket: 403", "stages/other-owner", with(keys, {{"AWS_REGION", "us-east-1"}}),
         {"--expected-bucket-owner", "999999999999"}, Json::object(), 70,
         "Quvela cloud entrypoint failed (ProviderHttpError).\n"},
        {"a stage without its index: 404", "stages/missing", with(keys, {{"AWS_REGION", "us-east-1"}}), {},
         Json::object(), 70, "Quvela cloud entrypoint failed (ProviderHttpError).\n"},
        {"an object whose digest metadata is not the index's", "stages/bad-metadata",
         with(keys, {{"AWS_REGION", "us-east-1"}}), {}, Json::object(), 70,
         "Quvela cloud entrypoint failed (CloudStageError).\n"},
        // Metadata and size as the index says: the streamed download's
        // digest is what fails.
        {"an object whose bytes are not the index's", "stages/bad-bytes", with(keys, {{"AWS_REGION", "us-east-1"}}), {},
         Json::object(), 70, "Quvela cloud entrypoint failed (CloudStageError).\n"},
        {"no credentials anywhere", "stages/no-credentials", {{"AWS_REGION", "us-east-1"}}, {}, Json::object(), 70,
         "Quvela cloud entrypoint failed (NoCredentialsError).\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings(row.settings);
        std::vector<std::string> arguments = {"--stage-uri", std::string("s3://") + BUCKET + "/" + row.stage,
                                              "--manifest-sha256", good.manifest_sha256};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        arguments.insert(arguments.end(), {"--", "/bin/sh", "run.sh"});
        // Two things are replaced in the worker's view of the system: name resolution, by the map,
        // and the system's certificate bundle, by the test authority. The program itself needs no
        // switch for testing.
        process::Options options = cloud::testing::in_host_map(
            map, QUVELA_CLOUD_ENTRYPOINT, arguments, {{ca.cert, "/etc/ssl/certs/ca-certificates.crt"}});
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        // The row without keys depends on this list: with no credential variables in it and the
        // instance service disabled, the chain runs out of sources without waiting on the network.
        process::Environment environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                         // The chain's last source is never asked beyond this machine.
                                         {"AWS_EC2_METADATA_DISABLED", "true"}};
        for (const auto& [name, value] : row.environment) environment.emplace_back(name, value);
        options.environment = environment;
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, row.exit_status) << done.error;
        EXPECT_EQ(done.error, row.error_line);
        // Only the map's names were asked for: none of a name server.
        EXPECT_EQ(map.queries_received(), 0);

        // The defaults return before the state is read, because the lookups below use hosts[0],
        // the us-east-1 name, while a row may have moved the bucket to eu-west-1.
        settings(Json::object());
        const std::string outputs = row.stage + "/outputs/";
        const auto artifact = stored_object(server, client, hosts[0], BUCKET, outputs + "out.txt");
        const auto manifest = stored_object(server, client, hosts[0], BUCKET, outputs + "result-manifest.json");
        // Equality with success checks both directions: a good run must publish both outputs, and
        // a failed one must publish neither.
        EXPECT_EQ(artifact.has_value(), row.exit_status == 0);
        EXPECT_EQ(manifest.has_value(), row.exit_status == 0);
        if (artifact) {
            EXPECT_EQ(artifact->at("sha256").as_string(), sha256_hex("hi\n"));
            EXPECT_EQ(artifact->at("metadata").at("quvela-sha256").as_string(), sha256_hex("hi\n"));
        }
    }
}

// A container of the tests' own, known to the stand-in's container
// credentials endpoint: its path there and its authorization token.
struct Container {
    std::string path;
    std::string token;
};
Container enrol_container(testing::SeamedClient& client) {
    const std::string id = "renewal-" + Uuid::random_v4().str().substr(0, 8);
    Container out{"/_batch/credentials/" + id, "container-token-" + Uuid::random_v4().str()};
    https::Request enrol;
    enrol.method = "POST";
    enrol.url = shared_aws().server->url("/_batch/containers");
    enrol.body = write_json(Json::object({{"id", Json(id)}, {"token", Json(out.token)}}), JsonFormat::compact_utf8());
    client.perform(enrol);
    return out;
}

TEST(WorkerS3Store, TheStandInRefusesAnExpiredSessionAsS3Does) {
    const auto& aws = shared_aws();
    testing::SeamedClient client = aws_client();
    const Container container = enrol_container(client);
    // There are no access keys among these, so the chain passes the environment by and takes its
    // session from the container endpoint.
    const std::map<std::string, std::string> variables = {
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws.server->url(container.path)},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", container.token}};
    const s3::Environment environment = [&variables](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    const Json put = Json::array({Json::object(
        {{"op", Json("put")}, {"bucket", Json(BUCKET)}, {"key", Json("sessions/probe")}, {"body", Json("x")}})});
    for (const int status : {400, 403}) {
        SCOPED_TRACE(status);
        // Long enough for node to start and send the first call.
        aws.set_settings(Json::object({{"session_lifetime", 4}, {"expired_status", status}}));
        // Taken before the session is asked for, so its life cannot have begun earlier. Both
        // bounds below and the wait are counted from here.
        const auto before = std::chrono::system_clock::now();
        const Expiring<signing::Credentials> session = s3::resolve_expiring_credentials(client, environment);
        // The worker reads the end the endpoint states, to the second.
        ASSERT_TRUE(session.expires.has_value());
        // The stated end may have lost its fraction of a second, hence the floor. If the clock
        // reads 10.7 s and the session lasts 4 s, an end stated as 14 or 15 lies between 10 and
        // 15.7.
        EXPECT_GE(*session.expires, std::chrono::floor<std::chrono::seconds>(before));
        EXPECT_LE(*session.expires, before + std::chrono::seconds(5));
        ASSERT_TRUE(session.value.session_token.has_value());
        // The SDK's view: good while it lasts, then ExpiredToken.
        const Json fresh = cloud::testing::run_s3_sdk_with(put, session.value.access_key_id,
                                                           session.value.secret_access_key, *session.value.session_token);
        EXPECT_EQ(fresh.at(0).at("status").as_int64(), 200);
        // That is 0.2 s beyond the four seconds of life, to allow for the time taken to fetch the
        // session. If the SDK run above took longer, the call returns at once.
        std::this_thread::sleep_until(before + std::chrono::milliseconds(4200));
        const Json stale = cloud::testing::run_s3_sdk_with(put, session.value.access_key_id,
                                                           session.value.secret_access_key, *session.value.session_token);
        EXPECT_EQ(stale.at(0).at("status").as_int64(), status);
        EXPECT_EQ(stale.at(0).at("code").as_string(), "ExpiredToken");
    }
    aws.set_settings(Json::object());
}

// Each row seeds a stage, runs the worker with a command that sleeps past the end of its session,
// and expects the outputs to be uploaded all the same. The count of credential requests shows that
// a renewal happened.
TEST(WorkerS3Store, TheWorkerRenewsItsSessionForACommandThatOutlivesIt) {
    // The worker, by the production names, takes a temporary key from the
    // container credentials endpoint; the command outlives it.
    const auto& aws = shared_aws();
    aws.set_settings(Json::object());
    const std::string regional = s3::regional_host("us-east-1");
    const std::string bucket = cloud::testing::AWS_WORKER_BUCKET;
    testing::SeamedClient client(aws.ca.cert.string(),
                                 {aws.server->connect_to(regional), aws.server->connect_to(bucket + "." + regional)});
    // The seeder signs with the permanent test keys, so short session lifetimes do not touch it
    // and it makes no requests to the credentials endpoint.
    s3::S3Store seeder(client, test_credentials(), options_for(bucket));
    quvela::testing::TempDir dir;
    const Container container = enrol_container(client);
    const std::string& credentials_path = container.path;
    const std::string& token = container.token;

    struct Row {
        const char* name;
        Json settings;
        const char* sleep;
    };
    // The first row tests renewal by the clock, since the stated end is the true one. In the
    // others the stated hour leaves the clock no reason to renew, so only the refusal of a request
    // can trigger it, once as 400 and once as 403.
    const Row rows[] = {
        // Renewed at half its short life, before the uploads need it.
        {"a session of 3 s and a command of 5 s", Json::object({{"session_lifetime", 3}}), "5"},
        // Stated to last an hour, it ends first: S3's refusal renews it.
        {"a session that ends before its stated time: 400 ExpiredToken",
         Json::object({{"session_lifetime", 1}, {"session_stated_lifetime", 3600}}), "2"},
        {"the same refused 403 ExpiredToken",
         Json::object({{"session_lifetime", 1}, {"session_stated_lifetime", 3600}, {"expired_status", 403}}), "2"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The text after the last slash of the container's path is its random id, and the counter
        // tells the rows apart: "/_batch/credentials/renewal-1a2b3c4d" gives
        // "stages/renewal-renewal-1a2b3c4d-1" for the first.
        const std::string stage = "stages/renewal-" + container.path.substr(container.path.rfind('/') + 1) + "-" +
                                  std::to_string(++number);
        fs::create_directories(dir / stage);
        aws.set_settings(Json::object());
        const SeededStage seeded = seed_stage(seeder, dir / stage, stage, Fault::none);
        // The row's settings come in after seeding and go out before the outputs are read, so they
        // cover just the worker's run. Clearing the log then leaves only the worker's own requests
        // to count.
        aws.set_settings(row.settings);
        aws.server->clear_requests();
        process::Options options = aws.by_production_names(
            QUVELA_CLOUD_ENTRYPOINT, {"--stage-uri", "s3://" + bucket + "/" + stage, "--manifest-sha256",
                                      seeded.manifest_sha256, "--", "/bin/sh", "-c",
                                      std::string("sleep ") + row.sleep + " && exec /bin/sh run.sh"});
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        // With no access keys here, the worker has to take its session from the container
        // endpoint, the one source that can be renewed in this setup.
        options.environment = process::Environment{{"PATH", "/usr/bin:/bin"},
                                                   {"AWS_REGION", "us-east-1"},
                                                   {"AWS_EC2_METADATA_DISABLED", "true"},
                                                   {"AWS_CONTAINER_CREDENTIALS_FULL_URI", aws.server->url(credentials_path)},
                                                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", token}};
        process::Limits limits;
        limits.time_limit = std::chrono::seconds(60);
        const process::Completed done = process::run(options, limits);
        EXPECT_EQ(done.exit_status, 0) << done.error;
        // Counts by exact path, so requests to S3 and to other containers' credentials are left
        // out.
        int taken = 0;
        for (const Json& entry : aws.server->requests())
            if (entry.at("path").as_string() == credentials_path) ++taken;
        // The first session and at least one renewal.
        EXPECT_GE(taken, 2);
        aws.set_settings(Json::object());
        const auto artifact = stored_object(*aws.server, client, regional, bucket, stage + "/outputs/out.txt");
        ASSERT_TRUE(artifact.has_value());
        EXPECT_EQ(artifact->at("metadata").at("quvela-sha256").as_string(), sha256_hex("hi\n"));
        EXPECT_TRUE(stored_object(*aws.server, client, regional, bucket, stage + "/outputs/result-manifest.json"));
    }
}

// A metadata service on loopback as AWS documents them (the container
// credentials endpoint and IMDSv2): plain HTTP, one request a connection,
// fixed answers by method and path; it records what it was asked.
class MetadataPeer {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once and waits in the backlog until the thread accepts it. The port stays zero in the
    // address, so the kernel picks a free one.
    explicit MetadataPeer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        // Read back with getsockname, since only the kernel knows the port it chose. It is stored
        // before the thread starts and does not change afterwards.
        port_ = ntohs(address.sin_port);
        // Started last. In the initializer list the thread could run before mutex_ and seen_,
        // which are declared after it, had been constructed.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed, so the thread does not poll a closed descriptor.
    ~MetadataPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Each request's line and headers, as received.
    std::vector<std::string> requests() const {
        // Returns a copy made under the lock, as the serving thread may be appending at the same
        // moment.
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long the destructor waits for the loop to see stop_. A
            // timeout and an error both lead back to the test of the flag.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string head;
            char buffer[4096];
            // Reads until the blank line that ends the headers, searching the whole text each time
            // because that mark may be split between two reads. A body is not waited for. If the
            // peer closes early, what has arrived is used as it is.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string line = head.substr(0, head.find("\r\n"));
            // Cuts the protocol version at the last space: "GET /container/creds HTTP/1.1" becomes
            // "GET /container/creds", which is the form of the keys in answers_.
            const std::string key = line.substr(0, line.rfind(' '));  // "METHOD /path"
            {
                // Recorded before the reply is written, so once a client has its answer,
                // requests() is sure to include the question.
                std::lock_guard lock(mutex_);
                seen_.push_back(head.substr(0, head.find("\r\n\r\n")));
            }
            const auto found = answers_.find(key);
            // Anything not in the table gets an empty 404, so a misspelt path or a doubled slash
            // fails visibly.
            const Answer answer = found == answers_.end() ? Answer{404, ""} : found->second;
            const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                      " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + answer.body;
            (void)::write(connection, reply.data(), reply.size());
            ::close(connection);
        }
    }

    // Filled before the thread starts and only read after that, so it needs no lock.
    std::map<std::string, Answer> answers_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards seen_, the one container that both threads use while the server runs. It is mutable
    // so that requests() can be const.
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Walks the credential chain source by source, checking both the credentials that come out and
// which requests were made to get them. A last part shows that the session token takes part in
// signing.
TEST(WorkerS3Store, CredentialsComeFromTheEnvironmentTheContainerOrTheInstance) {
    const std::string keys = "{\"AccessKeyId\":\"AKIDFROMPEER\",\"SecretAccessKey\":\"peer/secret\","
                             "\"Token\":\"peer-session\",\"Expiration\":\"2099-01-01T00:00:00Z\"}";
    // The role list ends in a newline, as a plain-text reply may, and the next answer is keyed by
    // the bare name; the newline has to be trimmed for that request to match.
    MetadataPeer peer({{"GET /container/creds", {200, keys}},
                       {"GET /container/empty", {200, "{}"}},
                       {"PUT /latest/api/token", {200, "imds-session"}},
                       {"GET /latest/meta-data/iam/security-credentials/", {200, "worker-role\n"}},
                       {"GET /latest/meta-data/iam/security-credentials/worker-role", {200, keys}}});
    struct Row {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<signing::Credentials> expected;  // else NO_CREDENTIALS
        // An entry is the start of the request, then after a bar a header that must occur
        // somewhere in it. An empty list means that the peer was not to be asked at all.
        std::vector<std::string> asked;                // request lines the peer saw, each with a header it needs
    };
    const signing::Credentials from_peer{"AKIDFROMPEER", "peer/secret", "peer-session"};
    const std::string full = peer.url("/container/creds");
    // In the container row an access key without its secret is present, which must not count as
    // credentials. The plain HTTP address off this machine must be refused without a request to
    // the peer. The instance endpoint ends in a slash, which must not be doubled, and "TRUE" shows
    // that the switch ignores case.
    const Row rows[] = {
        {"the environment first",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env"}, {"AWS_SESSION_TOKEN", "t"},
          {"AWS_CONTAINER_CREDENTIALS_FULL_URI", full}},
         signing::Credentials{"AKIDENV", "env", "t"},
         {}},
        {"the container endpoint with its token",
         {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
          {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token"}},
         from_peer,
         {"GET /container/creds HTTP/1.1\r\n|Authorization: container-token"}},
        {"a container endpoint without keys", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", peer.url("/container/empty")}},
         std::nullopt, {"GET /container/empty HTTP/1.1"}},
        {"a plain container URI off this machine", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
         std::nullopt, {}},
        {"the instance's role over an IMDSv2 session",
         {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", peer.url("/")}},
         from_peer,
         {"PUT /latest/api/token HTTP/1.1\r\n|X-aws-ec2-metadata-token-ttl-seconds: 21600",
          "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1\r\n|X-aws-ec2-metadata-token: imds-session",
          "GET /latest/meta-data/iam/security-credentials/worker-role HTTP/1.1\r\n|X-aws-ec2-metadata-token: "
          "imds-session"}},
        {"the instance service switched off",
         {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", peer.url("/")}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}},
         std::nullopt,
         {}},
    };
    // The peer keeps its log across rows, so this marks where the current row's requests begin.
    std::size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const s3::Environment environment = [&row](const std::string& name) -> std::optional<std::string> {
            const auto found = row.environment.find(name);
            if (found == row.environment.end()) return std::nullopt;
            return found->second;
        };
        // An ordinary client without redirections is enough here, since the peer is reached by its
        // loopback address over plain HTTP.
        https::Client client;
        try {
            const signing::Credentials got = s3::resolve_credentials(client, environment);
            ASSERT_TRUE(row.expected) << "credentials found";
            EXPECT_EQ(got.access_key_id, row.expected->access_key_id);
            EXPECT_EQ(got.secret_access_key, row.expected->secret_access_key);
            // Compares the optionals themselves, so a token that is absent on one side only is a
            // mismatch as well.
            EXPECT_EQ(got.session_token, row.expected->session_token);
        } catch (const WorkerError& failed) {
            EXPECT_FALSE(row.expected) << failed.what();
            EXPECT_EQ(failed.kind(), s3::NO_CREDENTIALS);
        }
        const std::vector<std::string> seen = peer.requests();
        ASSERT_EQ(seen.size() - before, row.asked.size());
        for (std::size_t i = 0; i < row.asked.size(); ++i) {
            const std::string& asked = row.asked[i];
            const std::size_t bar = asked.find('|');
            // Without a bar, find gives npos and the whole entry is the expected start.
            EXPECT_TRUE(seen[before + i].starts_with(asked.substr(0, bar))) << seen[before + i];
            if (bar != std::string::npos)
                EXPECT_NE(seen[before + i].find(asked.substr(bar + 1)), std::string::npos) << seen[before + i];
        }
        before = seen.size();
    }

    // A session's token is signed and sent: the stand-in refuses the keys without it.
    const auto& aws = shared_aws();
    aws.set_settings(Json::object(
        {{"credentials", Json::object({{"AKIDFROMPEER", Json::object({{"secret", Json("peer/secret")},
                                                                        {"token", Json("peer-session")}})}})}}));
    testing::SeamedClient client = aws_client();
    for (const bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "with the token" : "without it");
        signing::Credentials credentials = from_peer;
        if (!with_token) credentials.session_token.reset();
        s3::S3Store store(client, credentials, options_for(BUCKET));
        try {
            store.facts("o/missing");
            ADD_FAILURE() << "a missing object was found";
        } catch (const https::HttpError& failed) {
            // The 404 means that the signature was accepted and the object looked for, whereas the
            // same key and secret without the token stop at 403.
            EXPECT_EQ(failed.status(), with_token ? 404 : 403);
        }
    }
    aws.set_settings(Json::object());
}

}  // namespace
}  // namespace quvela::worker
