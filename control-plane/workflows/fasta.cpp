/*
 * Reads a FASTA file in blocks and reports its records, residue counts and unsupported symbols,
 * then judges whether it is fit for a single-protein run. inspect_fasta cuts the bytes into lines
 * and feeds them in file order to an Inspector, which keeps running counts and is emptied by
 * finish. single_protein_fasta_issue works on that result alone and returns the first problem
 * found. Sequence text is retained only while the file can still be a single record, so a large
 * collection does not fill memory.
 */
#include "fasta.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quvela::workflows {

namespace {

// Python's PurePath.stem: the name without its last suffix, where a suffix
// needs a dot that is neither the first nor the last character.
std::string stem_of(const std::string& name) {
    // "q.fasta" gives "q" and "a.tar.gz" gives "a.tar", while ".fasta" and "a." come back whole.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Python's white space within ASCII.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view ascii_strip(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Expects upper case; callers convert first.
bool is_amino_acid(char c) { return c >= 'A' && c <= 'Y' && AMINO_ACIDS.find(c) != std::string_view::npos; }

// Lines must arrive in file order, because a header closes the record before it. finish moves the
// result out, so it is called once, at the end.
class Inspector {
public:
    explicit Inspector(std::string filename) { result_.filename = std::move(filename); }

    void line(std::string_view raw) {
        if (is_ascii(raw)) {
            const std::string_view stripped = ascii_strip(raw);
            if (stripped.empty()) return;
            if (stripped.front() == '>') header(stripped.substr(1));
            else ascii_sequence(stripped);
            return;
        }
        if (!text::is_valid_utf8(raw))
            throw UnicodeDecodeError("'utf-8' codec can't decode the FASTA file: invalid UTF-8 byte sequence");
        const std::string stripped = text::strip(raw);
        if (stripped.empty()) return;
        if (stripped.front() == '>') header(std::string_view(stripped).substr(1));
        else sequence(stripped);
    }

    FastaInspection finish() {
        // Sequence data with no header at all counts as one record; a file of blank lines counts
        // as none.
        result_.record_count = headers_ > 0 ? headers_ : (headerless_data_ ? 1 : 0);
        if (!first_fixed_) result_.first_record_residues = result_.record_count > 0 ? current_ : 0;
        if (result_.record_count == 1) result_.first_sequence = std::move(retained_);
        // The set has removed duplicates and sorted by code point, so the list does not depend on
        // where the symbols occurred.
        for (char32_t c : invalid_) result_.invalid_residues.push_back(text::encode(c));
        return std::move(result_);
    }

private:
    void header(std::string_view rest) {
        if (headerless_data_)
            throw ValueError("FASTA sequence data appears before the first record header");
        // The second header fixes the first record's length and drops its text, which is no longer
        // needed. For >a, MK, >b, ACD the result is 2 records, 2 residues in the first and 5 in
        // total.
        if (headers_ == 1) {
            result_.first_record_residues = current_;
            first_fixed_ = true;
            retained_.clear();
            retained_.shrink_to_fit();
        }
        ++headers_;
        current_ = 0;
        if (headers_ == 1) {
            std::string text = text::strip(rest);
            // A bare ">" takes its name from the file, so q.fasta gives "q".
            result_.first_header = text.empty() ? stem_of(result_.filename) : std::move(text);
        }
    }

    // Most files are ASCII: the same rules without decoding.
    void ascii_sequence(std::string_view stripped) {
        if (headers_ == 0) headerless_data_ = true;
        const bool keep = headers_ <= 1;
        std::int64_t count = 0;
        for (char c : stripped) {
            if (is_ascii_space(c)) continue;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            ++count;
            // Unsupported symbols are still counted and retained; they are only noted here, and
            // the verdict comes later.
            if (!is_amino_acid(c)) invalid_.insert(static_cast<char32_t>(c));
            if (keep) retained_ += c;
        }
        result_.total_residues += count;
        current_ += count;
    }

    void sequence(const std::string& stripped) {
        if (headers_ == 0) headerless_data_ = true;
        std::u32string kept;
        for (char32_t c : text::decode(stripped))
            if (!text::is_space(c)) kept.push_back(c);
        // Counting follows the upper-casing, so the count describes the same text that is
        // retained.
        const std::string upper = text::upper(text::encode(kept));
        const std::u32string residues = text::decode(upper);
        const auto count = static_cast<std::int64_t>(residues.size());
        result_.total_residues += count;
        current_ += count;
        // The range test comes first because the cast to char would cut a larger code point down
        // to some other character.
        for (char32_t c : residues)
            if (c >= 0x80 || !is_amino_acid(static_cast<char>(c))) invalid_.insert(c);
        if (headers_ <= 1) retained_ += upper;
    }

    FastaInspection result_;
    std::int64_t headers_ = 0;
    // Residues in the record being read; reset at each header.
    std::int64_t current_ = 0;
    bool headerless_data_ = false;
    bool first_fixed_ = false;
    std::string retained_;
    std::set<char32_t> invalid_;
};

}  // namespace

FastaInspection inspect_fasta(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw FileNotFoundError("FASTA file not found: " + path.string());
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), path.string());

    Inspector inspector(path.filename().string());
    // Holds the unfinished line between reads: if one block ends in "AC" and the next starts with
    // "DE", the line is seen as "ACDE".
    std::string pending;
    bool at_start = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (got == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            // Either character ends a line, so "\\r\\n" yields an extra empty line, which the
            // Inspector skips. Neither byte occurs inside a multi-byte UTF-8 character, so cutting
            // here never splits one.
            if (chunk[i] != '\n' && chunk[i] != '\r') continue;
            pending.append(chunk.substr(begin, i - begin));
            if (at_start) {
                if (pending.rfind("\xEF\xBB\xBF", 0) == 0) pending.erase(0, 3);
                at_start = false;
            }
            inspector.line(pending);
            pending.clear();
            begin = i + 1;
        }
        pending.append(chunk.substr(begin));
        // A byte-order mark is recognised only as the file's first bytes.
        if (at_start && pending.size() >= 3) {
            if (pending.rfind("\xEF\xBB\xBF", 0) == 0) pending.erase(0, 3);
            at_start = false;
        }
    }
    if (at_start && pending.rfind("\xEF\xBB\xBF", 0) == 0) pending.erase(0, 3);
    // The last line may lack a line end.
    if (!pending.empty()) inspector.line(pending);
    return inspector.finish();
}

std::string with_thousands_separators(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever a multiple of three digits remains: 1234567 gets one with 6 left
        // and one with 3 left, giving 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

std::optional<std::string> single_protein_fasta_issue(const FastaInspection& inspection) {
    // The order of the checks matters. first_sequence is filled only for a single record, so the
    // count is settled first, and an empty sequence would pass as nucleotides only.
    if (inspection.record_count == 0) return "FASTA does not contain a sequence record";
    if (inspection.record_count > 1)
        return "FASTA contains " + with_thousands_separators(inspection.record_count) +
               " records; Structure Prediction accepts exactly one protein record per run. Choose a "
               "one-record protein FASTA or split the collection into separate runs.";
    if (inspection.first_record_residues == 0) return "FASTA sequence is empty";
    // A, C, G, T and N are also amino-acid letters, so DNA such as ACGT would raise no unsupported
    // residue. One other letter, as in ACGTM, is enough to pass this check.
    bool nucleotides_only = true;
    for (unsigned char c : inspection.first_sequence)
        if (NUCLEOTIDE_SYMBOLS.find(static_cast<char>(c)) == std::string_view::npos) nucleotides_only = false;
    if (nucleotides_only)
        return "FASTA sequence uses only nucleotide symbols (A/C/G/T/U/N); Protein Structure Prediction "
               "requires an amino-acid sequence";
    if (!inspection.invalid_residues.empty())
        return "FASTA contains unsupported protein residues: " + text::join(inspection.invalid_residues, ", ");
    // The limit itself is accepted; one residue more is refused.
    if (inspection.first_record_residues > MAX_PROTEIN_RESIDUES)
        return "protein sequence contains " + with_thousands_separators(inspection.first_record_residues) +
               " residues; the validated limit is " + with_thousands_separators(MAX_PROTEIN_RESIDUES);
    return std::nullopt;
}

}  // namespace quvela::workflows
