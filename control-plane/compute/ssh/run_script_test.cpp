// run.sh: its lines for each environment mode, the quoting of exported
// values, and the refusal of names a shell would read as more than a word.
#include <gtest/gtest.h>

#include "compute/ssh/run_script.hpp"
#include "support/error_text.hpp"

namespace quvela::compute::ssh {
namespace {

using quvela::testing::error_text;

// Tests start from this bundle and change only what they are about. Left as it is, it renders to
// the three lines of the "native" case: shebang, set -eu and exec.
JobBundle entry_bundle() {
    JobBundle b;
    b.root = "/tmp/bundle";
    b.manifest_path = "/tmp/bundle/manifest.json";
    b.manifest_sha256 = std::string(64, 'a');
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py"};
    return b;
}

// `change` is a plain function pointer, so the lambdas in the table must not capture anything.
// `script` is compared as a whole, so a new line in the rendered script changes the expected text
// of the cases it appears in.
struct RenderCase {
    const char* name;
    void (*change)(JobBundle&);
    const char* script;
};

const RenderCase RENDER_CASES[] = {
    {"native", [](JobBundle&) {}, "#!/bin/bash -l\nset -eu\nexec python3 workflow/entrypoint.py\n"},
    {"container with a digest and a GPU",
     [](JobBundle& b) {
         // The digest is joined to the image name with "@", and the one requested GPU is what adds
         // --nv to the command.
         b.environment.mode = domain::EnvironmentMode::container;
         b.environment.container_image = "img";
         b.environment.container_digest = "sha256:d";
         b.resources.gpus = 1;
     },
     "#!/bin/bash -l\nset -eu\nexec apptainer exec --nv img@sha256:d python3 workflow/entrypoint.py\n"},
    {"container image already pinned, no GPU",
     [](JobBundle& b) {
         b.environment.mode = domain::EnvironmentMode::container;
         // An image that already carries a digest keeps it. The separate digest is not appended,
         // which would give img@sha256:e@sha256:d.
         b.environment.container_image = "img@sha256:e";
         b.environment.container_digest = "sha256:d";
     },
     "#!/bin/bash -l\nset -eu\nexec apptainer exec img@sha256:e python3 workflow/entrypoint.py\n"},
    {"modules and conda",
     [](JobBundle& b) {
         b.environment.mode = domain::EnvironmentMode::modules_conda;
         // The two names cover the punctuation a module name may hold: slash, dot, plus, hyphen
         // and underscore. They stay unquoted, while the space in the conda name forces quotes.
         b.environment.modules = {"gcc/12.2", "cuda+11.8-x_y"};
         b.environment.conda_environment = "md env";
     },
     "#!/bin/bash -l\nset -eu\nmodule load gcc/12.2\nmodule load cuda+11.8-x_y\n"
     "exec conda run --no-capture-output -n 'md env' python3 workflow/entrypoint.py\n"},
    {"modules without a conda environment; modules in native mode too",
     [](JobBundle& b) { b.environment.modules = {"gromacs"}; },
     "#!/bin/bash -l\nset -eu\nmodule load gromacs\nexec python3 workflow/entrypoint.py\n"},
    {"exported values: a space and a quote, an empty one, a plain one, in order",
     [](JobBundle& b) {
         // Z_FIRST stays ahead of A, so exports follow the order of insertion and not the
         // alphabet. The inner quote closes the single quotes, stands in double quotes and opens
         // them again.
         b.command.environment = Json(JsonObject{{"Z_FIRST", "it's a b"}, {"EMPTY", ""}, {"A", "x:y/z=1"}});
     },
     "#!/bin/bash -l\nset -eu\nexport Z_FIRST='it'\"'\"'s a b'\nexport EMPTY=''\nexport A=x:y/z=1\n"
     "exec python3 workflow/entrypoint.py\n"},
    {"arguments with shell characters stay words",
     [](JobBundle& b) { b.command.arguments = {"$(id)", "*", "a\nb", ""}; },
     "#!/bin/bash -l\nset -eu\nexec python3 '$(id)' '*' 'a\nb' ''\n"},
};

TEST(RunScript, RendersEachMode) {
    for (const RenderCase& c : RENDER_CASES) {
        JobBundle b = entry_bundle();
        c.change(b);
        EXPECT_EQ(render_ssh_run_script(b), c.script) << c.name;
    }
}

TEST(RunScript, RefusesNamesThatAreNotOneShellWord) {
    struct Case {
        std::vector<std::string> modules;
        Json environment;
        std::string error;
    };
    // A leading hyphen would read as an option and a semicolon would end the command. 256
    // characters are one too many, and the check after the loop shows that 255 still pass.
    const Case cases[] = {
        {{"gcc 12"}, Json::object(), "ValueError: module name contains unsupported characters: 'gcc 12'"},
        {{"-x"}, Json::object(), "ValueError: module name contains unsupported characters: '-x'"},
        {{"gcc;id"}, Json::object(), "ValueError: module name contains unsupported characters: 'gcc;id'"},
        {{std::string(256, 'a')}, Json::object(),
         "ValueError: module name contains unsupported characters: '" + std::string(256, 'a') + "'"},
        {{}, Json(JsonObject{{"X;id", "1"}}),
         "ValueError: environment variable name cannot be exported by the shell: 'X;id'"},
    };
    for (const Case& c : cases) {
        JobBundle b = entry_bundle();
        b.environment.modules = c.modules;
        b.command.environment = c.environment;
        EXPECT_EQ(error_text([&] { render_ssh_run_script(b); }), c.error);
    }
    JobBundle longest = entry_bundle();
    longest.environment.modules = {std::string(255, 'a')};
    EXPECT_NO_THROW(render_ssh_run_script(longest));
}

// No words give an empty line, but one empty word must show up as '' or the command would lose an
// argument.
TEST(RunScript, CommandLineQuotesEachWord) {
    EXPECT_EQ(shell_command_line({}), "");
    EXPECT_EQ(shell_command_line({"", "a b", "ok"}), "'' 'a b' ok");
}

}  // namespace
}  // namespace quvela::compute::ssh
