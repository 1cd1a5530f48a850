/*
 * Checks the FASTA inspector against a table of small inputs and against its Python twin. Each
 * fixture is set up in a temporary directory and inspected at once in C++; the collected paths
 * then go to one Python run, and the two JSON results are compared as text before the expected
 * issue or error kind is checked. Errors become JSON rows too, so rejected files are compared in
 * the same way as accepted ones. Further tests cover counts, headers and number formatting without
 * Python.
 */
#include "fasta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "portable/json.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace quvela::workflows {
namespace {

namespace fs = std::filesystem;
using quvela::testing::TempDir;

// Sequence lines of 60 residues, as FASTA writers lay them out.
std::string wrapped(std::size_t residues) {
    std::string out;
    // The last line takes what is left: 4001 residues give 66 lines of 60 and one of 41. Zero
    // residues give an empty string.
    for (std::size_t i = 0; i < residues; i += 60) out += std::string(std::min<std::size_t>(60, residues - i), 'M') + "\n";
    return out;
}

// A count of 1234 takes the record number in the message past the first thousands separator.
std::string many_records(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += ">r" + std::to_string(i) + "\nMKT\n";
    return out;
}

enum class Kind { file, link, dangling_link, directory, missing };

// For the two link kinds, content is the target of the link and not file data. For a directory or
// a missing path it is unused.
struct FastaFixture {
    const char* name;
    std::string content;
    // The issue text, "" for an accepted file, or "!" and the error's kind.
    std::string expected;
    Kind kind = Kind::file;
};

// Compared with the issue text byte for byte, so a change of wording has to be made here, in C++
// and in Python together.
const std::string TWO_RECORDS =
    "FASTA contains 2 records; Structure Prediction accepts exactly one protein record per run. Choose a "
    "one-record protein FASTA or split the collection into separate runs.";
const std::string NUCLEOTIDES =
    "FASTA sequence uses only nucleotide symbols (A/C/G/T/U/N); Protein Structure Prediction requires an "
    "amino-acid sequence";

// Row order matters for the links: link.fasta points at single.fasta by a relative name and is
// inspected as soon as it is created, so single.fasta must stand earlier in the table. Names must
// be unique because the fixtures share one directory, and Python reads the files only after the
// last one has been set up.
std::vector<FastaFixture> fixtures() {
    return {
        {"single.fasta", ">sp|P12345|Test protein 1\nMKTAYIAKQR\nQISFVKSHFS\n", ""},
        {"headerless.fa", "MKT", ""},
        {"bom.fasta", "\xEF\xBB\xBF>bom\nMKT\n", ""},
        {"bom-headerless.fasta", "\xEF\xBB\xBFMKT\n", ""},
        {"bom-only.fasta", "\xEF\xBB\xBF", "FASTA does not contain a sequence record"},
        {"bom-late.fasta", ">x\n\xEF\xBB\xBFMKT\n", "FASTA contains unsupported protein residues: \xEF\xBB\xBF"},
        {"crlf.fasta", ">crlf\r\nMKT\r\nAAW\r\n", ""},
        {"cr.fasta", ">cr\rMKT\rAAW", ""},
        {"cr-blank.fasta", ">cr\r\r\rMKT\r\n\r\n", ""},
        {"sharp-s.fasta", ">x\nMK\u00dfT\n", ""},                                   // upper case "SS"
        {"ligature.fasta", ">x\nMK\ufb01\n", ""},                                  // upper case "FI"
        {"apostrophe-n.fasta", ">x\nMK\u0149\n", "FASTA contains unsupported protein residues: \u02bc"},
        {"j-caron.fasta", ">x\nMK\u01f0\n", "FASTA contains unsupported protein residues: J, \u030c"},
        {"lower.fasta", ">x\nmktaaw\n", ""},
        {"nucleotides.fasta", ">x\nacgt acgt\n", NUCLEOTIDES},
        {"rna.fasta", ">x\nACGUN\n", NUCLEOTIDES},
        {"acgtx.fasta", ">x\nACGTX\n", "FASTA contains unsupported protein residues: X"},
        {"u-and-l.fasta", ">x\nACGUL\n", "FASTA contains unsupported protein residues: U"},
        {"symbols.fasta", std::string(">x\nMK*T-B") + '\0' + "Z\n",
         "FASTA contains unsupported protein residues: " + std::string(1, '\0') + ", *, -, B, Z"},
        {"spaces.fasta", ">x\nMK\tT \u00a0A\x0b" "W\x1cQ\u3000R\u0085\n", ""},
        {"ascii-spaces.fasta", "\x1c>x\x1f\nmK\x1c\x1dT\x1e\x1f\x0b\x0c" "a w\x7f\n", "FASTA contains unsupported protein residues: \x7f"},
        {"residues-4000.fasta", ">big\n" + wrapped(4000), ""},
        {"residues-4001.fasta", ">big\n" + wrapped(4001),
         "protein sequence contains 4,001 residues; the validated limit is 4,000"},
        {"two-records.fasta", ">a\nMKT\n>b\nMKTT\n", TWO_RECORDS},
        {"two-records-invalid.fasta", ">a\nMKT\n>b\nMK*\n", TWO_RECORDS},
        {"many-records.fasta", many_records(1234),
         "FASTA contains 1,234 records; Structure Prediction accepts exactly one protein record per run. "
         "Choose a one-record protein FASTA or split the collection into separate runs."},
        {"empty.fasta", "", "FASTA does not contain a sequence record"},
        {"blank-lines.fasta", "\n \n\t\r\n", "FASTA does not contain a sequence record"},
        {"header-only.fasta", ">only\n", "FASTA sequence is empty"},
        {"prot.v1.fasta", ">\nMKT\n", ""},
        {"padded.fasta", "  >  name  \n  MKT  \n", ""},
        {"data-first.fasta", "MKT\n>a\nMKT\n", "!ValueError"},
        {"invalid-utf8.fasta", ">x\nMK\xff\n", "!UnicodeDecodeError"},
        {"surrogate.fasta", ">x\nMK\xed\xa0\x80\n", "!UnicodeDecodeError"},
        {"overlong.fasta", ">x\nMK\xc0\xaf\n", "!UnicodeDecodeError"},
        {"truncated.fasta", ">x\nMK\xe2\x82", "!UnicodeDecodeError"},
        // File order decides which of two faults is met first.
        {"data-then-bad.fasta", "MKT\n>a\n\xff\n", "!ValueError"},
        {"bad-then-data.fasta", "\xff\nMKT\n>a\n", "!UnicodeDecodeError"},
        {"link.fasta", "single.fasta", "", Kind::link},
        {"dangling.fasta", "nowhere.fasta", "!FileNotFoundError", Kind::dangling_link},
        {"folder.fasta", "", "!FileNotFoundError", Kind::directory},
        {"missing.fasta", "", "!FileNotFoundError", Kind::missing},
    };
}

Json inspection_json(const FastaInspection& i) {
    const std::optional<std::string> issue = single_protein_fasta_issue(i);
    // An accepted file gets a null issue, which matches the None that the Python function returns
    // for it.
    return domain::to_json(i).with("issue", issue ? Json(*issue) : Json());
}

Json error_json(std::string_view kind, std::string message) {
    // Decoding errors name the codec's own position details; only the kind
    // has to agree.
    if (kind == "UnicodeDecodeError") message.clear();
    return Json(JsonObject{{"error", Json(std::string(kind))}, {"message", Json(std::move(message))}});
}

// Turns an exception into a result row, so one rejected file does not end the run over the table.
// The kind name is later compared with Python's type(e).__name__, so the C++ error kinds have to
// carry the names of the Python exceptions.
Json cpp_result(const fs::path& path) {
    try {
        return inspection_json(inspect_fasta(path));
    } catch (const std::exception& e) {
        return error_json(exception_kind_name(e), e.what());
    }
}

// Reads a JSON array of paths from stdin and writes one result per path in the same order, errors
// included. The test pairs results by index and relies on this.
constexpr const char* PYTHON_INSPECT = R"(
import dataclasses, json, sys
from quvela.workflows import fasta
out = []
for path in json.load(sys.stdin):
    try:
        inspection = fasta.inspect_fasta(path)
        d = dataclasses.asdict(inspection)
        d["invalid_residues"] = list(d["invalid_residues"])
        d["issue"] = fasta.single_protein_fasta_issue(inspection)
        out.append(d)
    except Exception as e:
        out.append({"error": type(e).__name__, "message": "" if isinstance(e, UnicodeDecodeError) else str(e)})
sys.stdout.write(json.dumps(out, ensure_ascii=True))
)";

fs::path materialise(const TempDir& dir, const FastaFixture& f) {
    const fs::path path = dir / f.name;
    switch (f.kind) {
        case Kind::file: {
            // Binary mode keeps "\r\n" and lone "\r" as the fixture spells them. The unnamed
            // stream is destroyed at the end of the statement, so the data is flushed before the
            // file is inspected.
            std::ofstream(path, std::ios::binary) << f.content;
            break;
        }
        case Kind::link:
        // The target is stored as given and need not exist, which is what makes the dangling case
        // possible.
        case Kind::dangling_link: fs::create_symlink(f.content, path); break;
        case Kind::directory: fs::create_directory(path); break;
        // Nothing is created; only the path is handed on.
        case Kind::missing: break;
    }
    return path;
}

TEST(FastaParity, CppAndBundleModuleAgreeOnEveryFixture) {
    TempDir dir;
    const std::vector<FastaFixture> table = fixtures();
    JsonArray paths;
    std::vector<Json> ours;
    for (const FastaFixture& f : table) {
        const fs::path path = materialise(dir, f);
        paths.emplace_back(path.string());
        ours.push_back(cpp_result(path));
    }
    // One Python process serves the whole table, which avoids an interpreter start for each
    // fixture.
    const Json theirs = parse_json(quvela::testing::python_output(PYTHON_INSPECT, write_json(Json(paths))));
    // Must hold before the loop, which reads theirs by the index of the table.
    ASSERT_EQ(theirs.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const FastaFixture& f = table[i];
        SCOPED_TRACE(f.name);
        // Both sides pass through write_json, so spacing and escapes in the Python output make no
        // difference, while a differing value does.
        EXPECT_EQ(write_json(ours[i]), write_json(theirs.at(i)));
        // A search from the end that may only match at position 0 is a prefix test: "!ValueError"
        // passes it, and substr(1) then leaves "ValueError".
        if (f.expected.rfind('!', 0) == 0) {
            ASSERT_TRUE(ours[i].contains("error")) << write_json(ours[i]);
            EXPECT_EQ(ours[i].at("error").as_string(), f.expected.substr(1));
        } else {
            ASSERT_TRUE(ours[i].contains("issue")) << write_json(ours[i]);
            const Json& issue = ours[i].at("issue");
            // A null issue is read as "", the table's mark for an accepted file.
            EXPECT_EQ(issue.is_null() ? std::string() : issue.as_string(), f.expected);
        }
    }
}

TEST(FastaInspection, CountsRecordsHeadersAndTheFirstSequence) {
    TempDir dir;
    std::ofstream(dir / "mkt.txt") << "MKT\n";
    FastaInspection headerless = inspect_fasta(dir / "mkt.txt");
    EXPECT_EQ(headerless.record_count, 1);
    EXPECT_EQ(headerless.first_header, std::nullopt);
    EXPECT_EQ(headerless.first_sequence, "MKT");
    EXPECT_EQ(headerless.filename, "mkt.txt");

    // The first record has 3 + 2 = 5 residues and the second 7 + 1 = 8, hence the total of 13. The
    // X counts as a residue although it is also reported as invalid.
    std::ofstream(dir / "two.fasta") << ">a first\nMKT\nAA\n>b\nMKTTTTT\nX\n";
    FastaInspection two = inspect_fasta(dir / "two.fasta");
    EXPECT_EQ(two.record_count, 2);
    EXPECT_EQ(two.first_record_residues, 5);
    EXPECT_EQ(two.total_residues, 13);
    EXPECT_EQ(two.first_header, "a first");
    // Empty because the sequence is kept only for a file with a single record.
    EXPECT_EQ(two.first_sequence, "");
    EXPECT_THAT(two.invalid_residues, ::testing::ElementsAre("X"));

    std::ofstream(dir / "early.fasta") << "MKT\n>a\n";
    try {
        inspect_fasta(dir / "early.fasta");
        // Reached only if the call above returns, so a missing exception cannot pass unnoticed.
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "FASTA sequence data appears before the first record header");
    }
}

// Covers both sides of the first separator, 999 and 1000, and a negative value whose sign stays in
// front of the first group.
TEST(FastaInspection, ThousandsSeparators) {
    EXPECT_EQ(with_thousands_separators(0), "0");
    EXPECT_EQ(with_thousands_separators(999), "999");
    EXPECT_EQ(with_thousands_separators(1000), "1,000");
    EXPECT_EQ(with_thousands_separators(1234567), "1,234,567");
    EXPECT_EQ(with_thousands_separators(-12345), "-12,345");
}

}  // namespace
}  // namespace quvela::workflows
