// LSF, Grid Engine and HTCondor job files against golden files, and the
// parsers of their answers as tables. The Grid Engine answers in testdata/
// were captured from Debian's Grid Engine 8.1.9 (qstat -xml with a running
// and a held job, qacct -j of a job that exited 3 and of one deleted while it
// ran); the LSF and HTCondor lines are in the forms those schedulers print
// for the output options the backend asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "compute/scheduler/htcondor.hpp"
#include "compute/scheduler/lsf.hpp"
#include "compute/scheduler/sge.hpp"
#include "core/files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace fs = std::filesystem;
namespace qt = quvela::testing;

// The path starts from the QUVELA_SOURCE_DIR macro, so as long as that is absolute the lookup does
// not depend on the directory the test binary is started in.
const fs::path TESTDATA = fs::path(QUVELA_SOURCE_DIR) / "control-plane/compute/scheduler/testdata";

// The golden tests compare this text by plain string equality, so spaces and the final newline of
// a golden file count as much as its words.
std::string testdata(const std::string& name) { return files::read_file(TESTDATA / name); }

// The values are fixed because they end up in the golden files. Only root differs, as it comes
// from a temporary directory, so the rendered job files can match only while they do not contain
// that path. Changing a value here means updating the golden files as well.
JobBundle golden_bundle(const fs::path& root) {
    JobBundle b;
    // The first eight hex digits of the id turn up in the job name, as quvela-0123abcd in the
    // expected texts below.
    b.run_spec_id = Uuid::parse_or_throw("0123abcd-0000-4000-8000-000000000001");
    b.id = b.run_spec_id;
    b.root = root.string();
    b.manifest_path = (root / "manifest.json").string();
    b.manifest_sha256 = std::string(64, 'a');
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py"};
    // The space in the value matters: the renderers have to carry it through as one value, not two
    // words.
    b.command.environment = Json::object({{"QUVELA_MODE", Json("demo mode")}});
    b.resources.cpus = 4;
    // 10 GiB does not divide evenly over the 4 CPUs, which makes the rounding of the per-slot
    // memory visible.
    b.resources.memory_gib = 10;
    b.resources.gpus = 2;
    // 6000 minutes is 100 hours, so the hour part needs three digits and must not turn into days.
    b.resources.walltime_minutes = 6000;
    b.environment.modules = {"gromacs/2023.1"};
    return b;
}

// Sets the optional queue fields together, so that the golden files cover the lines which
// plain_config() leaves out.
QueueSchedulerProfileConfig full_config() {
    QueueSchedulerProfileConfig c;
    c.host = "login.example";
    c.remote_root = "/scratch/quvela";
    c.queue = "gpu.q";
    c.project = "chem-42";
    c.accounting_group = "group_chem.alice";
    c.parallel_environment = "threads";
    c.gpu_resource = "nvidia_gpu";
    return c;
}

// Only the host and the remote root are set. The renderers then have to omit the optional lines or
// use a default, such as the smp parallel environment in the Grid Engine text.
QueueSchedulerProfileConfig plain_config() {
    QueueSchedulerProfileConfig c;
    c.host = "login.example";
    c.remote_root = "/scratch/quvela";
    return c;
}

// ------------------------------------------------------------- job files

TEST(QueueSchedulerFiles, GoldenFiles) {
    qt::TempDir dir;
    // Only this test creates the execution folder; the others make just the bundle root. Keep the
    // layout in step with the golden files, since a renderer that looks at the disk could give
    // other text without it.
    fs::create_directories(dir / "bundle" / "execution");
    const JobBundle b = golden_bundle(dir / "bundle");
    EXPECT_EQ(render_lsf_script(b, full_config()), testdata("submit.lsf"));
    EXPECT_EQ(render_sge_script(b, full_config()), testdata("submit.sge"));
    EXPECT_EQ(render_condor_submit(b, full_config()), testdata("submit.condor"));
    EXPECT_EQ(render_submit_guard("qsub", "-terse submit.sge"), testdata("submit-once.sh"));
}

TEST(QueueSchedulerFiles, WithoutOptionalLinesTheBodyStillFollowsAnEmptyLine) {
    qt::TempDir dir;
    fs::create_directories(dir / "bundle");
    JobBundle b = golden_bundle(dir / "bundle");
    // Resetting the resources brings in the defaults that the expected texts show: one CPU, 4 GB
    // and one hour.
    b.resources = {};
    b.environment = {};
    // With an empty environment and no modules, nothing may stand between the directives and the
    // body except the empty line.
    b.command.environment = Json::object();
    // Both shell job files end in this same body. exec replaces the shell with the command, so the
    // exit status the scheduler records is the command's own.
    const std::string body = "set -eu\nexec python3 workflow/entrypoint.py\n";
    EXPECT_EQ(render_lsf_script(b, plain_config()),
              "#!/bin/bash -l\n#BSUB -J quvela-0123abcd\n#BSUB -n 1\n#BSUB -M 4GB\n#BSUB -R \"rusage[mem=4GB]\"\n"
              "#BSUB -W 1:00\n#BSUB -oo lsf-%J.out\n#BSUB -eo lsf-%J.err\n\n" + body);
    // Here -j y merges stderr into stdout, which is why one output file is named where the LSF
    // text has two.
    EXPECT_EQ(render_sge_script(b, plain_config()),
              "#!/bin/bash -l\n#$ -N quvela-0123abcd\n#$ -pe smp 1\n#$ -l h_vmem=4G\n#$ -l h_rt=01:00:00\n"
              "#$ -j y\n#$ -o sge-output.log\n#$ -cwd\n\n" + body);
    const std::string condor = render_condor_submit(b, plain_config());
    // The newlines at both ends of the searched text pin the whole line, so an extra or missing
    // entry in the list fails the test too.
    EXPECT_NE(condor.find("\ntransfer_input_files = run.sh,manifest.json,run-spec.json,workflow,scripts,inputs,"
                          "environment\n"), std::string::npos) << condor;
    // Searching for the bare key shows that the line is left out altogether, not written with a
    // zero or an empty value.
    EXPECT_EQ(condor.find("request_gpus"), std::string::npos);
    EXPECT_EQ(condor.find("accounting_group"), std::string::npos);
    // Outputs below outputs/ come back only when the folder is named.
    EXPECT_NE(condor.find("\ntransfer_output_files = result-manifest.json,outputs\n"), std::string::npos);
}

TEST(QueueSchedulerFiles, WalltimesMemoryAndRefusals) {
    struct Case {
        std::int64_t minutes;
        std::string lsf;
        std::string sge;
    };
    // LSF takes hours and minutes without padding the hours, Grid Engine takes two-digit hours,
    // minutes and seconds. Hours never roll over into days: 525600 minutes is 365 days and is
    // written as 8760 hours.
    for (const Case& c : std::vector<Case>{{1, "0:01", "00:01:00"}, {5, "0:05", "00:05:00"}, {60, "1:00", "01:00:00"},
                                           {6000, "100:00", "100:00:00"}, {525600, "8760:00", "8760:00:00"}}) {
        EXPECT_EQ(lsf_walltime(c.minutes), c.lsf);
        EXPECT_EQ(sge_walltime(c.minutes), c.sge);
    }
    qt::TempDir dir;
    fs::create_directories(dir / "bundle");
    JobBundle b = golden_bundle(dir / "bundle");
    // Clears the GPUs and the long walltime of the golden bundle, so that CPUs and memory are the
    // only values changed from the defaults.
    b.resources = {};
    b.resources.cpus = 4;
    // Half a GiB is below the whole-gigabyte step of the LSF and Grid Engine lines. Both must
    // round up to 1, since rounding down would ask for no memory; HTCondor is asked in megabytes
    // and gets exactly 512.
    b.resources.memory_gib = 0.5;
    EXPECT_NE(render_lsf_script(b, plain_config()).find("#BSUB -M 1GB\n#BSUB -R \"rusage[mem=1GB]\"\n"),
              std::string::npos);
    EXPECT_NE(render_sge_script(b, plain_config()).find("#$ -l h_vmem=1G\n"), std::string::npos);
    EXPECT_NE(render_condor_submit(b, plain_config()).find("request_memory = 512MB\nrequest_disk = 1024MB\n"),
              std::string::npos);
    // Grid Engine's h_vmem applies to each slot, so the total is divided first: 10 / 4 = 2.5,
    // rounded up to 3G. Rounding down to 2G would grant 8 GB in all, less than was asked for.
    b.resources.memory_gib = 10;
    EXPECT_NE(render_sge_script(b, plain_config()).find("#$ -l h_vmem=3G\n"), std::string::npos);

    // A second node must make each renderer throw instead of writing a job file that would start
    // the command on one node only.
    b.resources.nodes = 2;
    EXPECT_EQ(qt::error_text([&] { render_lsf_script(b, plain_config()); }),
              "ValueError: multi-node LSF launch is not released until an MPI launcher is configured");
    EXPECT_EQ(qt::error_text([&] { render_sge_script(b, plain_config()); }),
              "ValueError: multi-node SGE launch is not released until an MPI launcher is configured");
    EXPECT_EQ(qt::error_text([&] { render_condor_submit(b, plain_config()); }),
              "ValueError: HTCondor adapter currently supports one execution slot per job");
}

TEST(QueueSchedulerFiles, ProfileValuesCannotCarryShellText) {
    for (const char* field : {"queue", "project", "accounting_group", "parallel_environment", "gpu_resource"}) {
        // A line break would begin a new line in the job file, and a leading dash could be read as
        // an option. The empty string is refused as well: a field that is not wanted has to be
        // left out.
        for (const char* value : {"has space", "q'uote", "$HOME", "line\nbreak", "-leading", ""}) {
            // Host and root are valid here, so an error can only come from the field under test.
            const Json config = Json::object({{"host", Json("login.example")},
                                              {"remote_root", Json("/scratch/quvela")},
                                              {field, Json(value)}});
            EXPECT_NE(qt::error_text([&] { domain::read<QueueSchedulerProfileConfig>(config); }), "no error")
                << field << " = " << value;
        }
        // The counterpart to the refusals: without it, a reader that rejected every value would
        // pass. The dash is accepted here because it is not the first character.
        const Json fine = Json::object({{"host", Json("login.example")},
                                        {"remote_root", Json("/scratch/quvela")},
                                        {field, Json("a0_.:+@/-z")}});
        EXPECT_EQ(qt::error_text([&] { domain::read<QueueSchedulerProfileConfig>(fine); }), "no error") << field;
    }
}

// ------------------------------------------------------------ identifiers

TEST(QueueSchedulerParsers, SubmitAnswers) {
    struct Case {
        // The three parsers share one signature, so a plain function pointer lets a single table
        // drive them all.
        std::string (*parse)(std::string_view);
        std::string output;
        std::string result;  // or the error text
    };
    const std::string lsf_error = "ValueError: bsub returned an invalid job identifier";
    const std::string sge_error = "ValueError: qsub -terse returned an invalid job identifier";
    const std::string condor_error = "ValueError: condor_submit -terse returned an invalid cluster identifier";
    // The LSF and Grid Engine parsers skip other lines until one fits. A Grid Engine array id
    // keeps its whole suffix, as in 4711.1-10:2, and a half-written suffix is refused, not
    // trimmed. HTCondor yields only the cluster: 123.0 - 123.4 gives 123, while a range from 123
    // to 124 is refused because it names two clusters.
    const std::vector<Case> cases = {
        {parse_lsf_job_id, "Job <4711> is submitted to queue <normal>.\n", "4711"},
        {parse_lsf_job_id, "Warning: project unset\nJob <42> is submitted to default queue <short>.\nmore\n", "42"},
        {parse_lsf_job_id, "Job <abc> is submitted\n", lsf_error},
        {parse_lsf_job_id, "Job <> is submitted\n", lsf_error},
        {parse_lsf_job_id, "", lsf_error},
        // What the real Grid Engine's qsub -terse printed.
        {parse_sge_job_id, "1\n", "1"},
        {parse_sge_job_id, "4711.1-10:2\n", "4711.1-10:2"},
        {parse_sge_job_id, "warning: no suitable queues\n4711\n", "4711"},
        {parse_sge_job_id, "Your job 4711 (\"x\") has been submitted\n", sge_error},
        {parse_sge_job_id, "4711.\n", sge_error},
        {parse_sge_job_id, "4711.1-10:\n", sge_error},
        {parse_sge_job_id, " \n", sge_error},
        {parse_condor_cluster_id, "123.0\n", "123"},
        {parse_condor_cluster_id, "123.0 - 123.4\n", "123"},
        {parse_condor_cluster_id, "123.0 - 124.0\n", condor_error},
        {parse_condor_cluster_id, "123.0-123.0\n", condor_error},
        {parse_condor_cluster_id, "123\n", condor_error},
        {parse_condor_cluster_id, "", condor_error},
    };
    for (const Case& c : cases) {
        std::string got;
        const std::string error = qt::error_text([&] { got = c.parse(c.output); });
        // error_text gives "no error" when nothing was thrown. Only then does got hold an id, so
        // the result column can serve for both outcomes.
        EXPECT_EQ(error == "no error" ? got : error, c.result) << c.output;
    }
}

// ----------------------------------------------------------------- status

struct StatusCase {
    // Left empty where a test passes the scheduler's text separately; expect_status uses it only
    // to label failures.
    std::string output;
    JobState state;
    std::string provider_state;
    // An empty optional means that no exit code is known, which is not the same as an exit code of
    // 0.
    std::optional<std::int64_t> exit_code;
    // The default lets rows omit the message, but it is still compared, so such rows also require
    // that the parser reports none.
    std::string message = "";
};

// The id is the one the caller asked about, and the parser has to hand it back unchanged, array
// suffix included.
void expect_status(const BackendStatus& s, const StatusCase& c, const std::string& id) {
    EXPECT_EQ(s.provider_job_id, id);
    EXPECT_EQ(s.state, c.state) << c.output;
    EXPECT_EQ(s.provider_state, c.provider_state) << c.output;
    EXPECT_EQ(s.exit_code, c.exit_code) << c.output;
    EXPECT_EQ(s.message, c.message) << c.output;
}

TEST(QueueSchedulerParsers, LsfLines) {
    // Each line is a state and an exit code split by a bar, with surrounding space ignored and the
    // state put in upper case. A dash means no code, except that DONE implies 0. A missing state
    // becomes submitted, not failed, so an empty answer does not end a job, and a code beside it
    // is still kept.
    const std::vector<StatusCase> cases = {
        {"PEND|-\n", JobState::queued, "PEND", {}},
        {"\n  ssusp | - \n", JobState::queued, "SSUSP", {}},
        {"RUN|-\n", JobState::running, "RUN", {}},
        {"PROV|-", JobState::running, "PROV", {}},
        {"done|-\n", JobState::succeeded, "DONE", 0},
        {"DONE|0\n", JobState::succeeded, "DONE", 0},
        {"EXIT|137\n", JobState::failed, "EXIT", 137},
        {"EXIT|-1\n", JobState::failed, "EXIT", -1},
        {"ZOMBI|-\n", JobState::failed, "ZOMBI", {}},
        {"UNKWN|-\n", JobState::submitted, "UNKWN", {}},
        {"", JobState::submitted, "UNKNOWN", {}},
        {"|3\n", JobState::submitted, "UNKNOWN", 3},
    };
    for (const StatusCase& c : cases) expect_status(parse_lsf_status(c.output, "4711"), c, "4711");
}

TEST(QueueSchedulerParsers, GridEngineQstatXmlCapturedFromTheRealScheduler) {
    const std::string captured = testdata("sge-qstat-running-and-held.xml");
    // Job 1 was running, job 2 held in the pending list.
    expect_status(*parse_sge_qstat_xml(captured, "1"), {"", JobState::running, "r", {}}, "1");
    expect_status(*parse_sge_qstat_xml(captured, "2"), {"", JobState::queued, "hqw", {}}, "2");
    // An array task's id matches its job's entry.
    expect_status(*parse_sge_qstat_xml(captured, "2.1-10:2"), {"", JobState::queued, "hqw", {}}, "2.1-10:2");
    // A job that is not listed gives an empty optional, not an error.
    EXPECT_FALSE(parse_sge_qstat_xml(captured, "3"));
    // Guards against matching by prefix: 11 begins with the 1 of a listed job but is a different
    // job.
    EXPECT_FALSE(parse_sge_qstat_xml(captured, "11"));
    EXPECT_FALSE(parse_sge_qstat_xml(testdata("sge-qstat-empty.xml"), "1"));

    // Builds a one-job document for job 7. Its state attribute always says running, so the rows
    // that expect something else also prove that the state element wins over the attribute.
    auto one = [](const std::string& inner) {
        return "<?xml version='1.0'?><job_info><queue_info><job_list state=\"running\">"
               "<JB_job_number>7</JB_job_number>" + inner + "</job_list></queue_info></job_info>";
    };
    // State letters combine, so their order of precedence matters. E makes Eqw failed despite the
    // qw, and d makes dr and dt canceling despite the r or t. An r still counts as running beside
    // h or R, while t or s alone counts as queued.
    const std::vector<StatusCase> cases = {
        {one("<state>qw</state>"), JobState::queued, "qw", {}},
        {one("<state>Eqw</state>"), JobState::failed, "Eqw", {}},
        {one("<state>Rr</state>"), JobState::running, "Rr", {}},
        // Deleting: on its way to its end, never live again.
        {one("<state>dr</state>"), JobState::canceling, "dr", {}},
        {one("<state>dt</state>"), JobState::canceling, "dt", {}},
        {one("<state>hr</state>"), JobState::running, "hr", {}},
        {one("<state>t</state>"), JobState::queued, "t", {}},
        {one("<state>s</state>"), JobState::queued, "s", {}},
        {one("<state> r </state>"), JobState::running, "r", {}},
        // No state element: the attribute.
        {one(""), JobState::running, "running", {}},
    };
    // The dereference relies on each document listing job 7, which one() ensures.
    for (const StatusCase& c : cases) expect_status(*parse_sge_qstat_xml(c.output, "7"), c, "7");
}

TEST(QueueSchedulerParsers, GridEngineXmlIsReadWithoutEntityExpansion) {
    // Unclosed elements and an empty answer both throw. They must stay distinct from a valid
    // document without jobs, which means only that the job is not listed.
    EXPECT_EQ(qt::error_text([] { parse_sge_qstat_xml("<job_info><job_list>", "1"); }),
              "ValueError: qstat returned invalid XML");
    EXPECT_EQ(qt::error_text([] { parse_sge_qstat_xml("", "1"); }), "ValueError: qstat returned invalid XML");
    // An entity declared in a DOCTYPE is never expanded: the reference stays
    // as text, so it neither names the job nor grows the document.
    const std::string declared =
        "<?xml version='1.0'?><!DOCTYPE job_info [<!ENTITY n \"7\"><!ENTITY big \"&n;&n;&n;&n;&n;&n;&n;\">]>"
        "<job_info><queue_info><job_list><JB_job_number>&n;</JB_job_number><state>&big;</state></job_list>"
        "<job_list><JB_job_number>8</JB_job_number><state>&big;</state></job_list></queue_info></job_info>";
    // Had the reference been expanded, the first entry would carry the number 7 and this lookup
    // would find it.
    EXPECT_FALSE(parse_sge_qstat_xml(declared, "7"));
    // The second entry has a literal number, so it can be found and its unexpanded state
    // inspected.
    const std::optional<BackendStatus> eight = parse_sge_qstat_xml(declared, "8");
    // ASSERT ends the test here if the entry is missing, before the lines below dereference an
    // empty optional.
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->provider_state, "&big;");
    // A state text without any known letter falls back to queued.
    EXPECT_EQ(eight->state, JobState::queued);
    // An external entity is not read either.
    const std::string external = "<?xml version='1.0'?><!DOCTYPE job_info [<!ENTITY x SYSTEM \"/etc/passwd\">]>"
                                 "<job_info><job_list><JB_job_number>9</JB_job_number><state>&x;</state>"
                                 "</job_list></job_info>";
    // This entry sits directly under job_info, without a queue_info around it, and is still found.
    EXPECT_EQ(parse_sge_qstat_xml(external, "9")->provider_state, "&x;");
}

TEST(QueueSchedulerParsers, GridEngineAccounting) {
    // Success needs exit_status 0 and a failed field that is either 0 or absent. A failed value of
    // 100, or one that is no number, makes the job failed even beside exit_status 0, and the code
    // is still reported. Without a usable exit_status the job counts as failed, since nothing
    // shows that it succeeded.
    const std::vector<StatusCase> cases = {
        // Captured: a job that exited 3, and one qdel ended while it ran.
        {testdata("sge-qacct-exit-3.txt"), JobState::failed, "FAILED", 3},
        // ("exit_status 137 (Killed)" is no plain integer: no exit code.)
        {testdata("sge-qacct-deleted.txt"), JobState::failed, "FAILED", {}},
        {"failed       0    \nexit_status  0\n", JobState::succeeded, "DONE", 0},
        {"failed 100 : assumedly after job\nexit_status 0\n", JobState::failed, "FAILED", 0},
        {"failed 0\n", JobState::failed, "FAILED", {}},
        {"exit_status 0\n", JobState::succeeded, "DONE", 0},
        {"failed x\nexit_status 0\n", JobState::failed, "FAILED", 0},
        // A later line replaces an earlier one (qacct of a re-run job).
        {"exit_status 2\nfailed 0\nexit_status 0\n", JobState::succeeded, "DONE", 0},
        {"==============\nexit_status\n", JobState::failed, "FAILED", {}},
    };
    for (const StatusCase& c : cases) expect_status(parse_sge_accounting(c.output, "5"), c, "5");
}

TEST(QueueSchedulerParsers, HtcondorLines) {
    struct CondorCase {
        StatusCase status;
        // Tells the parser whether the line came from the history or from the live queue. It
        // decides code 3, which is canceling while the job is still in the queue and canceled once
        // it is in the history.
        bool history;
    };
    // A line holds a status code, an exit code and a reason, where undefined stands for no value.
    // Code 4 succeeds only with exit code 0; with 1 or undefined it is failed. An unlisted number
    // such as 9 is kept as the provider state but maps to submitted, while text that is no number
    // becomes UNKNOWN. The reason is the rest of the line, trimmed at its ends with its inner
    // spaces kept.
    const std::vector<CondorCase> cases = {
        {{"1 undefined undefined\n", JobState::queued, "1", {}}, false},
        {{"5 undefined via condor_hold (by user quvtest)\n", JobState::queued, "5", {},
          "via condor_hold (by user quvtest)"}, false},
        {{"7 undefined undefined\n", JobState::queued, "7", {}}, false},
        {{"2 undefined undefined\n", JobState::running, "2", {}}, false},
        {{"6 undefined undefined\n", JobState::running, "6", {}}, false},
        {{"3 undefined undefined\n", JobState::canceling, "3", {}}, false},
        {{"3 undefined undefined\n", JobState::canceled, "3", {}}, true},
        {{"4 0 undefined\n", JobState::succeeded, "4", 0}, true},
        {{"4 1 undefined\n", JobState::failed, "4", 1}, true},
        {{"4 undefined undefined\n", JobState::failed, "4", {}}, true},
        {{"", JobState::submitted, "UNKNOWN", {}}, false},
        {{"\n\n  2   0   reason with   spaces  \n", JobState::running, "2", 0, "reason with   spaces"}, false},
        {{"x 0\n", JobState::submitted, "UNKNOWN", 0}, false},
        {{"9\n", JobState::submitted, "9", {}}, false},
    };
    for (const CondorCase& c : cases)
        expect_status(parse_condor_status(c.status.output, "123", c.history), c.status, "123");
}

TEST(QueueSchedulerParsers, LongMessagesAreCutNotRefused) {
    const BackendStatus held = parse_condor_status("5 undefined " + std::string(9000, 'x') + "\n", "1");
    // The size must equal the limit exactly, so a message that is dropped, or one that outgrows
    // the limit through an added marker, fails as well.
    EXPECT_EQ(held.message.size(), STATUS_MESSAGE_LIMIT);
}

}  // namespace
}  // namespace quvela::compute::scheduler
