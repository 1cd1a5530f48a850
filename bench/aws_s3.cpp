// The S3 stage workspace against the AWS stand-in on loopback, beside
// Debian's awscli (`aws s3 cp --recursive`) moving the same files to and
// from the same stand-in: a bundle of one 1 GiB file and one of 1,000 small
// files staged, and outputs of the same sizes fetched. And one events call
// of the Batch gateway over a job log of 10^4 and of 10^5 lines, asked for
// its last page, so that the whole stream is read.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "cloud_bench.hpp"
#include "compute/cloud/aws/gateway.hpp"
#include "compute/cloud/aws/workspace.hpp"
#include "support/cloud/aws_stand_in.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quvela;
using namespace quvela::compute;
using namespace quvela::compute::cloud;
using namespace quvela::compute::cloud::aws;
namespace stand = quvela::cloud::testing;

constexpr std::int64_t PART_BYTES = std::int64_t{64} << 20;
constexpr const char* BUCKET = "bench-bucket";

struct Bed : bench::StageFiles {
    stand::SharedAws& aws = stand::shared_aws();
    std::shared_ptr<AwsSdkClientFactory> factory;
    AwsBatchProfileConfig profile;
    CloudStage big_outputs;
    CloudStage small_outputs;

    Bed() {
        aws.set_settings(Json::object({{"owner", Json("123456789012")}}));
        factory = std::make_shared<AwsSdkClientFactory>(aws.client(), stand::aws_test_environment(dir));
        profile.region = "us-east-1";
        profile.job_queue = "bench-queue";
        profile.job_definition = "bench-definition:1";
        profile.s3_bucket = BUCKET;
        profile.expected_bucket_owner = "123456789012";

        // These two files serve the command line tool, which finds them through the variables set
        // in `aws_cli`. Each temporary stream closes at the end of its statement.
        std::ofstream(dir / "credentials") << "[default]\naws_access_key_id = " << stand::AWS_TEST_ACCESS_KEY
                                           << "\naws_secret_access_key = " << stand::AWS_TEST_SECRET << "\n";
        std::ofstream(dir / "config") << "[default]\nregion = us-east-1\n";

        // Comes last because `outputs_stage` uses both the factory and the finished profile. The
        // `StageFiles::` prefix is needed as the member of the same name hides the base's
        // function.
        big_outputs = outputs_stage(StageFiles::big_outputs());
        small_outputs = outputs_stage(StageFiles::small_outputs());
    }

    // Outputs as a job leaves them: each object with its digest.
    CloudStage outputs_stage(const std::map<std::string, fs::path>& files) {
        // Staging an empty bundle yields a real stage with its own URI, under which the outputs
        // are then placed.
        AwsS3Workspace workspace(factory);
        CloudStage stage =
            quvela::testing::run(workspace.stage_bundle(bench::bundle_at(empty_bundle()), profile, Uuid::random_v4()));
        auto s3 = factory->s3(profile);
        const std::string prefix = stage.uri.substr(std::string("s3://").size() + std::string(BUCKET).size() + 1);
        const S3Bucket bucket{BUCKET, std::nullopt};
        for (const auto& [name, path] : files) {
            const std::string digest = sha256_file(path);
            const auto size = static_cast<std::int64_t>(fs::file_size(path));
            // A file of exactly 64 MiB still goes as a single put.
            if (size > PART_BYTES) {
                // In parts, as the stand-in answers one huge PUT only after
                // the client's stall limit.
                const std::string key = prefix + "/outputs/" + name;
                // S3 takes an object's metadata when a multipart upload is created, so the digest
                // of the whole file has to be known before the first part.
                const std::string upload = s3->create_multipart_upload(bucket, key, {{"quvela-sha256", digest}});
                std::vector<S3Part> parts;
                std::ifstream in(path, std::ios::binary);
                // One buffer is reused for each part and shortened for a last part that is not
                // full. A 1 GiB file gives 16 full parts.
                std::string chunk(static_cast<std::size_t>(PART_BYTES), '\0');
                for (std::int64_t offset = 0; offset < size; offset += PART_BYTES) {
                    const std::int64_t length = std::min(PART_BYTES, size - offset);
                    chunk.resize(static_cast<std::size_t>(length));
                    in.read(chunk.data(), length);
                    // The checksum comes from the bytes read here, while the body is sent from the
                    // file itself, so both must cover the same offset and length.
                    const std::string checksum = checksum_sha256(sha256_hex(chunk));
                    // S3 numbers parts from 1: offset 128 MiB gives 2 + 1 = 3.
                    const int number = static_cast<int>(offset / PART_BYTES) + 1;
                    const std::string etag = s3->upload_part(
                        bucket, key, upload, number,
                        https::FileRange{path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)},
                        checksum);
                    // Completing the upload needs the parts in ascending order with the tag
                    // returned for each, so they are collected as they are sent.
                    parts.push_back({number, length, etag, checksum});
                }
                s3->complete_multipart_upload(bucket, key, upload, parts, false);
                continue;
            }
            // In a single put the body is the whole file, so one digest serves as both checksum
            // and metadata; in the branch above the checksums belong to the parts.
            s3->put_object(bucket,
                           {.key = prefix + "/outputs/" + name,
                            .body = https::FileRange{path, 0, static_cast<std::uint64_t>(fs::file_size(path))},
                            .checksum_sha256 = checksum_sha256(digest),
                            .metadata = {{"quvela-sha256", digest}}});
        }
        return stage;
    }

    std::vector<std::string> aws_cli(std::vector<std::string> more) const {
        std::vector<std::string> argv = {"env",
                                         "-i",
                                         "PATH=/usr/bin:/bin",
                                         "HOME=" + dir.string(),
                                         "AWS_SHARED_CREDENTIALS_FILE=" + (dir / "credentials").string(),
                                         "AWS_CONFIG_FILE=" + (dir / "config").string(),
                                         "AWS_CA_BUNDLE=" + aws.ca.cert.string(),
                                         "AWS_EC2_METADATA_DISABLED=true",
                                         "/usr/bin/aws",
                                         "--endpoint-url",
                                         aws.server->url(""),
                                         "--only-show-errors"};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
};

// Built on the first call, not at program start; `main` makes that call before the benchmarks.
Bed& bed() {
    static Bed instance;
    return instance;
}

void stage_with_workspace(benchmark::State& state, const fs::path& root) {
    bench::stage_with_workspace<AwsS3Workspace>(state, bed().factory, bed().profile, root);
}

// The timed part is the whole process, including the tool's own start.
void stage_with_awscli(benchmark::State& state, const fs::path& root) {
    for (auto _ : state) {
        CloudStage stage;
        stage.id = Uuid::random_v4();
        // The tool knows nothing of stages, so the id and URI are made up here; `remove_stage`
        // then gets a stage it can clear with the clock paused.
        stage.uri = std::string("s3://") + BUCKET + "/quvela/stages/" + stage.id.str();
        bench::run_quietly(bed().aws_cli({"s3", "cp", "--recursive", root.string(), stage.uri}));
        state.PauseTiming();
        bench::remove_stage<AwsS3Workspace>(bed().factory, bed().profile, stage);
        state.ResumeTiming();
    }
}

void fetch_with_workspace(benchmark::State& state, const CloudStage& stage) {
    bench::fetch_with_workspace<AwsS3Workspace>(state, bed(), bed().factory, bed().profile, stage);
}

void fetch_with_awscli(benchmark::State& state, const CloudStage& stage) {
    for (auto _ : state) {
        const fs::path out = bed().fresh("cli-fetched");
        // The source is the `outputs/` part of the stage only, so whatever staging the empty
        // bundle put beside it is not copied.
        bench::run_quietly(bed().aws_cli({"s3", "cp", "--recursive", stage.uri + "/outputs/", out.string()}));
        state.PauseTiming();
        // Removed outside the timing, so copies do not pile up over the iterations.
        fs::remove_all(out);
        state.ResumeTiming();
    }
}

void BM_workspace_stage_1GiB(benchmark::State& state) {
    stage_with_workspace(state, bed().big_bundle);
    // Turns the time into a byte rate in the report; the runs over 1,000 small files report time
    // alone.
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_awscli_stage_1GiB(benchmark::State& state) {
    stage_with_awscli(state, bed().big_bundle);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_workspace_stage_1000_files(benchmark::State& state) { stage_with_workspace(state, bed().small_bundle); }
void BM_awscli_stage_1000_files(benchmark::State& state) { stage_with_awscli(state, bed().small_bundle); }
void BM_workspace_fetch_1GiB(benchmark::State& state) {
    fetch_with_workspace(state, bed().big_outputs);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_awscli_fetch_1GiB(benchmark::State& state) {
    fetch_with_awscli(state, bed().big_outputs);
    state.SetBytesProcessed(state.iterations() * bench::STAGE_BIG_BYTES);
}
void BM_workspace_fetch_1000_files(benchmark::State& state) { fetch_with_workspace(state, bed().small_outputs); }
void BM_awscli_fetch_1000_files(benchmark::State& state) { fetch_with_awscli(state, bed().small_outputs); }

Json control(const std::string& path, const Json& body) {
    https::Request request;
    request.method = "POST";
    request.url = bed().aws.server->url(path);
    request.body = write_json(body, JsonFormat::compact_utf8());
    return parse_json(bed().aws.client()->perform(request).body);
}

// One events call after all but the last page was delivered: the gateway
// numbers lines from the head of the stream, so it reads every one.
void BM_gateway_events(benchmark::State& state) {
    const auto lines = state.range(0);
    // A new stream name for each run keeps lines of an earlier run or the other size out of the
    // count.
    const std::string stream = "bench/default/" + Uuid::random_v4().str();
    control("/_logs/put", Json::object({{"group", Json("/aws/batch/job")}, {"stream", Json(stream)},
                                        {"count", Json(lines)}, {"prefix", Json("line ")}}));
    // The job is created as already finished, and its container entry ties it to the stream filled
    // above.
    const std::string job =
        control("/_batch/create",
                Json::object({{"jobName", Json("bench-events")}, {"jobQueue", Json("bench-queue")},
                              {"status", Json("SUCCEEDED")},
                              {"container", Json::object({{"exitCode", Json(0)}, {"logStreamName", Json(stream)}})}}))
            .at("jobId")
            .as_string();
    AwsBatchSdkGateway gateway(bed().factory);
    // Leaves exactly one call's worth of lines: for 10,000 lines and 1,000 per call the cursor is
    // the base plus 9,000. It does not move between iterations, so each one repeats the same read.
    const Nat cursor(static_cast<std::uint64_t>(AWS_LOG_SEQUENCE_BASE + lines - AWS_EVENTS_PER_CALL));
    for (auto _ : state) {
        auto events = quvela::testing::run(gateway.events(bed().profile, job, cursor));
        // A full call of the last thousand lines; the terminal state comes in the next one.
        if (events.size() != AWS_EVENTS_PER_CALL) state.SkipWithError("events lost");
    }
    // Counts the lines in the stream, not the events returned, so the rate is lines read per
    // second.
    state.SetItemsProcessed(state.iterations() * lines);
}

// Real time is used because much of the work is waiting on the network or on a child process,
// which this process's CPU time would not show.
BENCHMARK(BM_workspace_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_awscli_stage_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_awscli_stage_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_awscli_fetch_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_workspace_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
BENCHMARK(BM_awscli_fetch_1000_files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::heavy_iterations(3));
// The argument and the iteration count become part of the benchmark's name, which `main` spells
// out to find the times; change them in both places.
BENCHMARK(BM_gateway_events)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The stand-in, the bundles and the outputs before any timing.
    bed();
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    bench::print_stage_pairs(reporter, "awscli");
    const double small = reporter.time_of("BM_gateway_events/10000/iterations:3/real_time");
    const double large = reporter.time_of("BM_gateway_events/100000/iterations:3/real_time");
    // Skips the summary unless both times are positive, which also keeps the division valid. For
    // example, 40 ms and 400 ms print a ratio of 10.00.
    if (small > 0 && large > 0)
        std::printf("one events call: 10^4 lines %.0f ms, 10^5 lines %.0f ms, ratio %.2f (10 is linear)\n", small, large,
                    large / small);
    benchmark::Shutdown();
    return 0;
}
