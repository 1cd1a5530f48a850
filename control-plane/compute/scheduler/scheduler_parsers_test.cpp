// The schedulers' job files and the parsers of their commands' answers, as
// tables. The Slurm answers are in the forms the test cluster's sbatch,
// squeue and sacct print (squeue's %R is the pending reason in parentheses
// or the node list); the PBS blocks are qstat -f's, with the continuation
// lines it wraps long values onto.
#include <gtest/gtest.h>

#include "compute/scheduler/pbs.hpp"
#include "compute/scheduler/slurm.hpp"
#include "support/error_text.hpp"
#include "core/text.hpp"

namespace quvela::compute::scheduler {
namespace {

namespace qt = quvela::testing;

// Resources and environment keep their defaults, and tests below depend on them: one CPU, 4 GiB,
// no GPU, 60 minutes and one node, run natively. The fixed run spec id gives the job name
// quvela-0123abcd.
JobBundle plain_bundle() {
    JobBundle b;
    b.run_spec_id = Uuid::parse_or_throw("0123abcd-0000-4000-8000-000000000001");
    b.id = b.run_spec_id;
    b.root = "/tmp/bundle";
    b.manifest_path = "/tmp/bundle/manifest.json";
    b.manifest_sha256 = std::string(64, 'a');
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py"};
    return b;
}

// Sets just the host and remote root; the command names, partition and account stay at the
// record's defaults until a test sets them.
SlurmProfileConfig slurm_config() {
    SlurmProfileConfig c;
    c.host = "login.example";
    c.remote_root = "/scratch/quvela";
    return c;
}

PbsProfileConfig pbs_config() {
    PbsProfileConfig c;
    c.host = "login.example";
    c.remote_root = "/scratch/quvela";
    return c;
}

// ------------------------------------------------------------------- sbatch

TEST(SlurmParsers, JobIdentifiers) {
    struct Case {
        std::string output;
        std::string job_id;
        std::optional<std::string> cluster;
        std::string error;
    };
    // The last line that is not blank is read and trimmed, so a warning before the id does no
    // harm. A semicolon promises a cluster name: 12345;clusterA gives both, while 123; is refused.
    // An underscore must have digits on both sides, as in the array task 12345_7.
    const std::vector<Case> cases = {
        {"1\n", "1", {}, ""},
        {"12345;clusterA\n", "12345", "clusterA", ""},
        {"12345_7", "12345_7", {}, ""},
        {"sbatch: warning: can't honor --mem\n\n  12345  \n\n", "12345", {}, ""},
        {"", "", {}, "ValueError: sbatch returned no job identifier"},
        {" \n\t\n", "", {}, "ValueError: sbatch returned no job identifier"},
        {"123;", "", {}, "ValueError: sbatch returned an invalid cluster name"},
        {"123;-bad", "", {}, "ValueError: sbatch returned an invalid cluster name"},
        {"Submitted batch job 12", "", {}, "ValueError: sbatch returned an invalid job identifier"},
        {"12_", "", {}, "ValueError: sbatch returned an invalid job identifier"},
        {"_7", "", {}, "ValueError: sbatch returned an invalid job identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        if (!c.error.empty()) {
            EXPECT_EQ(qt::error_text([&] { parse_slurm_job_id(c.output); }), c.error);
            continue;
        }
        auto [id, cluster] = parse_slurm_job_id(c.output);
        EXPECT_EQ(id, c.job_id);
        EXPECT_EQ(cluster, c.cluster);
    }
}

TEST(SlurmParsers, StateWords) {
    // Case and surrounding blanks are ignored, and what follows CANCELLED, a user id or the plus
    // sign of a cut column, does not count. A word that is not known, or none, gives submitted,
    // which is not an end, so polling can go on.
    const std::vector<std::pair<std::string, JobState>> cases = {
        {"PENDING", JobState::queued},        {"REQUEUE_HOLD", JobState::queued},
        {"RUNNING", JobState::running},       {"COMPLETING", JobState::running},
        {"SUSPENDED", JobState::running},     {"COMPLETED", JobState::succeeded},
        {"CANCELLED by 1000", JobState::canceled}, {"CANCELLED+", JobState::canceled},
        {"CANCELED", JobState::canceled},     {"TIMEOUT", JobState::failed},
        {"NODE_FAIL", JobState::failed},      {"OUT_OF_MEMORY", JobState::failed},
        {"  failed \n", JobState::failed},    {"BURIED", JobState::submitted},
        {"", JobState::submitted},
    };
    for (const auto& [word, state] : cases) EXPECT_EQ(normalize_slurm_state(word), state) << word;
}

TEST(SlurmParsers, SqueueAndSacctAnswers) {
    struct Case {
        std::string source;  // "squeue" or "sacct"
        std::string output;
        JobState state;
        std::string provider_state;
        std::optional<std::int64_t> exit_code;
        std::string message;
    };
    const std::string invisible = "Job is not currently visible in squeue or sacct.";
    // squeue's first row decides, so COMPLETING wins over the RUNNING below it. In sacct's rows
    // the id must match in full, so 12345 passes over 123456 and takes the next row. The exit code
    // is the number before the colon, so 0:15 gives 0; an empty field gives none, and a row with
    // two fields instead of three counts as no answer.
    const std::vector<Case> cases = {
        {"squeue", "PENDING|(Resources)\n", JobState::queued, "PENDING", {}, "(Resources)"},
        {"squeue", "RUNNING|quvnab12cd\n", JobState::running, "RUNNING", {}, "quvnab12cd"},
        {"squeue", "COMPLETING|quvnab12cd\nRUNNING|other\n", JobState::running, "COMPLETING", {}, "quvnab12cd"},
        {"squeue", "RUNNING\n", JobState::running, "RUNNING", {}, ""},
        {"squeue", "", JobState::submitted, "UNKNOWN", {}, invisible},
        {"squeue", "|(None)\n", JobState::submitted, "UNKNOWN", {}, invisible},
        {"sacct", "12345|COMPLETED|0:0\n12345.batch|COMPLETED|0:0\n", JobState::succeeded, "COMPLETED", 0, ""},
        {"sacct", "12345|FAILED|2:0\n", JobState::failed, "FAILED", 2, ""},
        {"sacct", "123456|FAILED|1:0\n12345|CANCELLED by 1001|0:15\n", JobState::canceled, "CANCELLED by 1001", 0,
         ""},
        {"sacct", "12345|OUT_OF_MEMORY|-1:0\n", JobState::failed, "OUT_OF_MEMORY", -1, ""},
        {"sacct", "12345|RUNNING|\n", JobState::running, "RUNNING", {}, ""},
        {"sacct", "12345|COMPLETED\n", JobState::submitted, "UNKNOWN", {}, invisible},
        {"sacct", "", JobState::submitted, "UNKNOWN", {}, invisible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + ": " + c.output);
        auto seen = c.source == "squeue" ? parse_squeue_status(c.output) : parse_sacct_status(c.output, "12345");
        BackendStatus status = slurm_status("12345", seen);
        EXPECT_EQ(status.provider_job_id, "12345");
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.provider_state, c.provider_state);
        EXPECT_EQ(status.exit_code, c.exit_code);
        EXPECT_EQ(status.message, c.message);
    }
}

TEST(SlurmParsers, ALongReasonIsCutToTheStatusBound) {
    const std::string reason(5000, 'r');
    BackendStatus status = slurm_status("7", parse_squeue_status("PENDING|" + reason + "\n"));
    EXPECT_EQ(status.message, std::string(STATUS_MESSAGE_LIMIT, 'r'));
    // Cut by code points, never inside a character.
    const std::string wide = text::encode(std::u32string(4100, U'\u00e9'));
    status = slurm_status("7", parse_squeue_status("PENDING|" + wide));
    // Each of the 4100 characters takes two bytes, 8200 in all. A cut that counted bytes would
    // leave about half as many characters as the limit and fail here.
    EXPECT_EQ(text::length(status.message), STATUS_MESSAGE_LIMIT);
    EXPECT_TRUE(text::is_valid_utf8(status.message));
}

// --------------------------------------------------------------- job files

TEST(SlurmScript, WalltimesAndTheWholeScript) {
    // A day part appears from 1440 minutes on: 1500 is one day and 60 minutes, written 1-01:00:00,
    // and 525600 is 365 days exactly. The input is whole minutes, so the seconds stay zero.
    const std::vector<std::pair<std::int64_t, std::string>> walltimes = {
        {60, "01:00:00"}, {59, "00:59:00"}, {1440, "1-00:00:00"}, {1500, "1-01:00:00"}, {525600, "365-00:00:00"}};
    for (const auto& [minutes, text] : walltimes) EXPECT_EQ(slurm_walltime(minutes), text);

    JobBundle b = plain_bundle();
    b.resources.cpus = 4;
    // 0.1 GiB is 102.4 MiB, rounded up to 103M so that the job gets no less than it asked for.
    b.resources.memory_gib = 0.1;
    b.resources.gpus = 2;
    b.resources.walltime_minutes = 1500;
    // The apostrophe checks shell quoting: the string is closed, the apostrophe is given in double
    // quotes, and the string opens again. The empty value must still be exported as ''. The lines
    // keep the order given here, not the alphabet's.
    b.command.environment = Json::object({{"GREETING", Json("it's me")}, {"EMPTY", Json("")}});
    SlurmProfileConfig config = slurm_config();
    config.account = "chem01";
    config.constraint = "a100";
    config.partition = "gpu";
    // Handed over as its own argument, so the script follows it and not the bundle's environment,
    // which is still at its default.
    domain::EnvironmentSpec environment;
    environment.mode = domain::EnvironmentMode::container;
    // Slurm's rule for module names takes the colon and the at sign; the PBS script refuses
    // cuda:12.
    environment.modules = {"apptainer/1.2", "cuda:12@x"};
    environment.container_image = "img";
    environment.container_digest = "sha256:d";
    // The whole text is compared, because order matters: sbatch stops reading #SBATCH lines at the
    // first command, and modules and variables must be in place before exec. Image and digest join
    // as img@sha256:d, and --nv, Apptainer's switch for NVIDIA GPUs, goes with the two GPUs asked
    // for. exec replaces the shell, so the job ends with the program's own exit code.
    EXPECT_EQ(render_slurm_script(b, config, environment),
              "#!/bin/bash -l\n"
              "#SBATCH --job-name=quvela-0123abcd\n"
              "#SBATCH --nodes=1\n"
              "#SBATCH --cpus-per-task=4\n"
              "#SBATCH --mem=103M\n"
              "#SBATCH --time=1-01:00:00\n"
              "#SBATCH --output=slurm-%j.out\n"
              "#SBATCH --error=slurm-%j.err\n"
              "#SBATCH --account=chem01\n"
              "#SBATCH --partition=gpu\n"
              "#SBATCH --constraint=a100\n"
              "#SBATCH --gres=gpu:2\n"
              "\n"
              "set -eu\n"
              "module load apptainer/1.2\n"
              "module load cuda:12@x\n"
              "export GREETING='it'\"'\"'s me'\n"
              "export EMPTY=''\n"
              "exec apptainer exec --nv img@sha256:d python3 workflow/entrypoint.py\n");

    // The plain native default: 4 GiB is 4096M, no GPU line.
    const std::string plain = render_slurm_script(plain_bundle(), slurm_config());
    EXPECT_NE(plain.find("#SBATCH --mem=4096M\n#SBATCH --time=01:00:00\n"), std::string::npos);
    EXPECT_EQ(plain.find("--gres"), std::string::npos);
    EXPECT_TRUE(plain.ends_with("\nset -eu\nexec python3 workflow/entrypoint.py\n"));

    // Reuses the inputs from above with one bad name: unquoted in module load, the space would
    // make it two modules.
    environment.modules = {"bad module"};
    EXPECT_EQ(qt::error_text([&] { render_slurm_script(b, config, environment); }),
              "ValueError: module name contains unsupported characters: 'bad module'");
    // exec starts the program once, on one node, so a two-node bundle is refused outright and not
    // cut to one.
    JobBundle two = plain_bundle();
    two.resources.nodes = 2;
    EXPECT_EQ(qt::error_text([&] { render_slurm_script(two, config); }),
              "ValueError: multi-node SLURM launch is not released until an MPI launcher is configured");
}

TEST(SlurmScript, TheGuardSubmitsWithTheConfiguredCommand) {
    SlurmProfileConfig config = slurm_config();
    config.sbatch_command = "/opt/slurm/bin/sbatch";
    const std::string guard = render_submit_once_script(config);
    EXPECT_TRUE(guard.starts_with("#!/bin/sh\nset -eu\nrecord=.quvela-provider-job-id\nlock=.quvela-submit-lock\n"));
    // --parsable makes sbatch print the bare id, with ;cluster where there is one, which is the
    // form parse_slurm_job_id reads.
    EXPECT_NE(guard.find("  job_id=\"$(/opt/slurm/bin/sbatch --parsable submit.sbatch)\"\n"), std::string::npos);
    EXPECT_NE(guard.find("  printf '%s\\n' \"$job_id\" > \"$temporary\"\n"), std::string::npos);
    // When the lock does not resolve, the script must end with a failure code and put its text on
    // stderr, so that stdout holds nothing that could pass for a job id.
    EXPECT_TRUE(guard.ends_with("echo 'submission lock did not resolve' >&2\nexit 75\n"));
}

TEST(SchedulerProfiles, ShapesOfDirectivesAndCommands) {
    struct Case {
        std::string field;
        std::string value;
        std::string message;  // empty: accepted
    };
    // A directive value may hold letters, digits and marks such as colon, plus and at sign, but no
    // space, and must not begin with a hyphen, which reads as an option. 256 characters are one
    // over the limit. Commands go unquoted into shell text, so one name or absolute path is
    // allowed and nothing after it.
    const std::vector<Case> cases = {
        {"partition", "gpu-a100", ""},
        {"account", "proj:sub+x@site/y.z_1", ""},
        {"partition", "-gpu", "SLURM directive contains unsupported characters"},
        {"qos", "normal qos", "SLURM directive contains unsupported characters"},
        {"qos", std::string(256, 'q'), "String should have at most 255 characters"},
        {"sbatch_command", "/opt/slurm/bin/sbatch", ""},
        {"squeue_command", "squeue; rm -rf /", "scheduler command must be a command name or absolute path"},
        {"sacct_command", "", "scheduler command must be a command name or absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + "=" + c.value);
        Json config = Json::object({{"host", Json("h")}, {"remote_root", Json("/scratch/q")}, {c.field, Json(c.value)}});
        try {
            domain::read<SlurmProfileConfig>(config);
            EXPECT_EQ(c.message, "");
        } catch (const ValidationError& e) {
            ASSERT_EQ(e.errors().size(), 1u);
            EXPECT_EQ(e.errors()[0].loc, std::vector<std::string>{c.field});
            EXPECT_EQ(e.errors()[0].msg, c.message);
        }
    }
    // Two bad fields in one profile: reading collects both errors before it throws, queue ahead of
    // qdel_command. A command with arguments is refused.
    Json pbs = Json::object({{"host", Json("h")}, {"remote_root", Json("/scratch/q")}, {"queue", Json("a b")},
                             {"qdel_command", Json("qdel -W force")}});
    try {
        domain::read<PbsProfileConfig>(pbs);
        ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
        ASSERT_EQ(e.errors().size(), 2u);
        EXPECT_EQ(e.errors()[0].msg, "PBS directive contains unsupported characters");
        EXPECT_EQ(e.errors()[1].msg, "PBS command must be a command name or absolute path");
    }
}

// The first profile is wrong in four ways at once, and the report must list them all in a fixed
// order: backend type, enabled flag, credentials, configuration.
TEST(SchedulerProfiles, ValidationReportsInOrder) {
    domain::ComputeProfile profile;
    profile.name = "p";
    profile.backend_type = ComputeBackendType::pbs;
    profile.enabled = false;
    domain::CredentialRef ref;
    ref.provider = domain::CredentialProvider::os_keychain;
    ref.reference = "quvela-ssh";
    ref.label = "key";
    // The same bad reference twice gives one issue, not two.
    profile.credential_refs = {ref, ref};
    // The missing known-hosts file is not reported here: the relative remote_root already fails
    // the record, so there is no connection to look at.
    profile.config = Json::object({{"host", Json("h")}, {"remote_root", Json("relative")},
                                   {"known_hosts_file", Json("/nonexistent/known_hosts")}});
    ValidationReport report =
        validate_scheduler_profile(profile,
                                   {ComputeBackendType::slurm, "slurm.backend_type",
                                    "SlurmSshBackend requires a slurm compute profile.", "slurm.profile_config"},
                                   [](const Json& c) { return domain::read<SlurmProfileConfig>(c).connection_config(); });
    std::vector<std::string> seen;
    for (const ValidationIssue& issue : report.issues) seen.push_back(issue.code + " " + issue.field.value_or(""));
    EXPECT_EQ(seen, (std::vector<std::string>{"slurm.backend_type backend_type", "profile.disabled enabled",
                                              "ssh.credential_provider credential_refs",
                                              "slurm.profile_config config.remote_root"}));

    // With everything else put right, the configuration reads and the check reaches the
    // known-hosts file, now the one issue left.
    profile.config = Json::object({{"host", Json("h")}, {"remote_root", Json("/scratch/q")},
                                   {"known_hosts_file", Json("/nonexistent/known_hosts")}});
    profile.backend_type = ComputeBackendType::slurm;
    profile.enabled = true;
    profile.credential_refs.clear();
    report = validate_scheduler_profile(
        profile,
        {ComputeBackendType::slurm, "slurm.backend_type", "SlurmSshBackend requires a slurm compute profile.",
         "slurm.profile_config"},
        [](const Json& c) { return domain::read<SlurmProfileConfig>(c).connection_config(); });
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].code, "ssh.known_hosts_missing");
    EXPECT_EQ(report.issues[0].message, "The configured known-hosts file does not exist.");
}

// --------------------------------------------------------------------- PBS

TEST(PbsParsers, JobIdentifiers) {
    // Digits, then brackets for an array job, then a server name, the last two optional. As with
    // sbatch, the last line that is not blank is the one read.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"1234.pbs01\n", "1234.pbs01"},
        {"1234", "1234"},
        {"1234[1-4].pbs01", "1234[1-4].pbs01"},
        {"1234[].server-2.example_x", "1234[].server-2.example_x"},
        {"qsub: a notice\n\n 1234.pbs01 \n\n", "1234.pbs01"},
    };
    for (const auto& [output, id] : accepted) EXPECT_EQ(parse_pbs_job_id(output), id) << output;
    // A dot must be followed by a server, a bracket must close and may not hold letters, and no
    // space may come inside. An empty answer gets the same message as a malformed one, unlike
    // sbatch's.
    for (const std::string output : {"", "\n \n", "abc", "1234.", "1234[1-4", "1234[a].x", "1234.pbs 01", ".pbs"})
        EXPECT_EQ(qt::error_text([&] { parse_pbs_job_id(output); }),
                  "ValueError: qsub returned an invalid job identifier")
            << output;
}

TEST(PbsParsers, QstatBlocks) {
    const std::string head =
        "Job Id: 1234.pbs01\n"
        "    Job_Name = quvela-0123abcd\n"
        "    Job_Owner = quvtest@login\n"
        "    Variable_List = PBS_O_HOME=/home/quvtest,PBS_O_LANG=C.UTF-8,\n"
        "\tPBS_O_WORKDIR=/scratch/quvela/stage,PBS_O_SYSTEM=Linux,\n"
        "\tjob_state = R\n";
    struct Case {
        std::string body;
        JobState state;
        std::string provider_state;
        std::optional<std::int64_t> exit_code;
        std::string message;
    };
    // For a finished job the exit status decides: 0 is success, and another number, or none, is a
    // failure, so 271 is failed and not canceled. X is canceled without one. A state is put in
    // upper case, M stays submitted, and an exit status that is no number is dropped without
    // failing the read.
    const std::vector<Case> cases = {
        {"    job_state = F\n    Exit_status = 0\n", JobState::succeeded, "F", 0, ""},
        {"    job_state = F\n    Exit_status = 271\n", JobState::failed, "F", 271, ""},
        {"    job_state = F\n", JobState::failed, "F", {}, ""},
        {"    job_state = C\n    Exit_status = -2\n", JobState::failed, "C", -2, ""},
        {"    job_state = X\n", JobState::canceled, "X", {}, ""},
        {"    job_state = M\n", JobState::submitted, "M", {}, ""},
        {"    job_state = q\n", JobState::queued, "Q", {}, ""},
        {"", JobState::submitted, "UNKNOWN", {}, ""},
        // A wrapped comment keeps its first line only.
        {"    job_state = R\n    comment = Job run at Wed Dec 16 at 05:10 on (vm:ncpus=1)\n\tand more\n",
         JobState::running, "R", {}, "Job run at Wed Dec 16 at 05:10 on (vm:ncpus=1)"},
        {"    job_state = E\n    Exit_status = not a number\n", JobState::running, "E", {}, ""},
        // A later line replaces an earlier one of the same key.
        {"    job_state = Q\n    job_state = H\n", JobState::queued, "H", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The continuation line of Variable_List that reads "job_state = R"
        // is one line of the block like any other; the block's own line
        // comes later and wins, and a block without one has only it.
        const std::string output = c.provider_state == "UNKNOWN" ? "Job Id: 1234.pbs01\n    Job_Name = x\n"
                                                                 : head + c.body;
        BackendStatus status = parse_pbs_status(output, "1234.pbs01");
        EXPECT_EQ(status.provider_job_id, "1234.pbs01");
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.provider_state, c.provider_state);
        EXPECT_EQ(status.exit_code, c.exit_code);
        EXPECT_EQ(status.message, c.message);
    }
}

TEST(PbsParsers, ALongCommentIsCutNotAFailedRead) {
    const std::string comment(6000, 'c');
    BackendStatus status = parse_pbs_status("    job_state = Q\n    comment = " + comment + "\n", "1");
    EXPECT_EQ(status.state, JobState::queued);
    EXPECT_EQ(status.message, std::string(STATUS_MESSAGE_LIMIT, 'c'));
}

TEST(PbsScript, WalltimesAndTheWholeScript) {
    // PBS gets no day part, so hours run on past 24: 1500 minutes are 25:00:00, and 525600 are
    // 8760 hours.
    const std::vector<std::pair<std::int64_t, std::string>> walltimes = {
        {60, "01:00:00"}, {59, "00:59:00"}, {1500, "25:00:00"}, {525600, "8760:00:00"}};
    for (const auto& [minutes, text] : walltimes) EXPECT_EQ(pbs_walltime(minutes), text);

    JobBundle b = plain_bundle();
    b.resources.cpus = 4;
    // Rounded up to a whole gigabyte, so 0.5 is written 1gb; the Slurm script counts in megabytes
    // and comes closer.
    b.resources.memory_gib = 0.5;
    b.resources.gpus = 1;
    b.environment.modules = {"gromacs/2022"};
    b.command.environment = Json::object({{"OMP_NUM_THREADS", Json("4")}});
    PbsProfileConfig config = pbs_config();
    config.project = "chem01";
    config.queue = "workq";
    config.place = "scatter";
    // PBS starts a job in the home directory, so the cd comes before the relative
    // workflow/entrypoint.py; Slurm starts in the submit directory and needs none. -j oe joins
    // stderr to stdout, so one log file is named.
    EXPECT_EQ(render_pbs_script(b, config),
              "#!/bin/bash -l\n"
              "#PBS -N quvela-0123abcd\n"
              "#PBS -l select=1:ncpus=4:mem=1gb:ngpus=1\n"
              "#PBS -l walltime=01:00:00\n"
              "#PBS -j oe\n"
              "#PBS -o pbs-output.log\n"
              "#PBS -A chem01\n"
              "#PBS -q workq\n"
              "#PBS -l place=scatter\n"
              "\n"
              "set -eu\n"
              "cd \"$PBS_O_WORKDIR\"\n"
              "module load gromacs/2022\n"
              "export OMP_NUM_THREADS=4\n"
              "exec python3 workflow/entrypoint.py\n");
    // The line ends right after mem=4gb, so this also shows that no ngpus part is written without
    // a GPU.
    EXPECT_NE(render_pbs_script(plain_bundle(), pbs_config()).find("#PBS -l select=1:ncpus=1:mem=4gb\n"),
              std::string::npos);
    // run.sh's module rule, not the directive shape.
    b.environment.modules = {"cuda:12"};
    EXPECT_EQ(qt::error_text([&] { render_pbs_script(b, config); }),
              "ValueError: module name contains unsupported characters: 'cuda:12'");
    JobBundle two = plain_bundle();
    two.resources.nodes = 2;
    EXPECT_EQ(qt::error_text([&] { render_pbs_script(two, config); }),
              "ValueError: multi-node PBS launch is not released until an MPI launcher is configured");

    // qsub prints the bare id by itself, so the guard adds no option where sbatch needs
    // --parsable.
    config.qsub_command = "/opt/pbs/bin/qsub";
    EXPECT_NE(render_pbs_submit_once(config).find("  job_id=\"$(/opt/pbs/bin/qsub submit.pbs)\"\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quvela::compute::scheduler
