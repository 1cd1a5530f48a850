/*
 * Guesses a media type from a file name alone, without opening the file. The name is first reduced
 * to the suffix that tells the content: short forms such as .tgz are spelled out and one
 * compression suffix is taken off. That suffix is then looked up in a table built on the first
 * lookup, from a built-in list with the system's mime.types files laid over it. An unknown suffix
 * gives an empty result.
 */
#include "jobs/media_types.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "core/text.hpp"

namespace quvela::jobs {

namespace {

// The built-in table; the system's mime.types files are laid over it, as the
// platform's own lookup does.
const std::map<std::string, std::string>& media_type_table() {
    // Built on the first call and kept until the program ends, so a later change to a mime.types
    // file is not seen before a restart. C++ makes the initialisation of a local static safe when
    // several threads arrive at once, and the table is only read afterwards.
    static const std::map<std::string, std::string> table = [] {
        // Keys carry the leading dot and are in lower case. The second lookup in guess_media_type
        // relies on this: an entry added as ".PNG" would not be found for "plot.png".
        std::map<std::string, std::string> t = {
        {".3g2", "audio/3gpp2"},
        {".3gp", "audio/3gpp"},
        {".3gpp", "audio/3gpp"},
        {".3gpp2", "audio/3gpp2"},
        {".a", "application/octet-stream"},
        {".aac", "audio/aac"},
        {".adts", "audio/aac"},
        {".ai", "application/postscript"},
        {".aif", "audio/x-aiff"},
        {".aifc", "audio/x-aiff"},
        {".aiff", "audio/x-aiff"},
        {".ass", "audio/aac"},
        {".au", "audio/basic"},
        {".avi", "video/x-msvideo"},
        {".avif", "image/avif"},
        {".bat", "text/plain"},
        {".bcpio", "application/x-bcpio"},
        {".bin", "application/octet-stream"},
        {".bmp", "image/bmp"},
        {".c", "text/plain"},
        {".cdf", "application/x-netcdf"},
        {".cpio", "application/x-cpio"},
        {".csh", "application/x-csh"},
        {".css", "text/css"},
        {".csv", "text/csv"},
        {".dll", "application/octet-stream"},
        {".doc", "application/msword"},
        {".dot", "application/msword"},
        {".dvi", "application/x-dvi"},
        {".eml", "message/rfc822"},
        {".eps", "application/postscript"},
        {".etx", "text/x-setext"},
        {".exe", "application/octet-stream"},
        {".gif", "image/gif"},
        {".gtar", "application/x-gtar"},
        {".h", "text/plain"},
        {".h5", "application/x-hdf5"},
        {".hdf", "application/x-hdf"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".ico", "image/vnd.microsoft.icon"},
        {".ief", "image/ief"},
        {".jpe", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".ksh", "text/plain"},
        {".latex", "application/x-latex"},
        {".loas", "audio/aac"},
        {".m1v", "video/mpeg"},
        {".m3u", "application/vnd.apple.mpegurl"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".man", "application/x-troff-man"},
        {".me", "application/x-troff-me"},
        {".mht", "message/rfc822"},
        {".mhtml", "message/rfc822"},
        {".mif", "application/x-mif"},
        {".mjs", "application/javascript"},
        {".mov", "video/quicktime"},
        {".movie", "video/x-sgi-movie"},
        {".mp2", "audio/mpeg"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".mpa", "video/mpeg"},
        {".mpe", "video/mpeg"},
        {".mpeg", "video/mpeg"},
        {".mpg", "video/mpeg"},
        {".ms", "application/x-troff-ms"},
        {".n3", "text/n3"},
        {".nc", "application/x-netcdf"},
        {".nq", "application/n-quads"},
        {".nt", "application/n-triples"},
        {".nws", "message/rfc822"},
        {".o", "application/octet-stream"},
        {".obj", "application/octet-stream"},
        {".oda", "application/oda"},
        {".opus", "audio/opus"},
        {".p12", "application/x-pkcs12"},
        {".p7c", "application/pkcs7-mime"},
        {".pbm", "image/x-portable-bitmap"},
        {".pdf", "application/pdf"},
        {".pfx", "application/x-pkcs12"},
        {".pgm", "image/x-portable-graymap"},
        {".pl", "text/plain"},
        {".png", "image/png"},
        {".pnm", "image/x-portable-anymap"},
        {".pot", "application/vnd.ms-powerpoint"},
        {".ppa", "application/vnd.ms-powerpoint"},
        {".ppm", "image/x-portable-pixmap"},
        {".pps", "application/vnd.ms-powerpoint"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".ps", "application/postscript"},
        {".pwz", "application/vnd.ms-powerpoint"},
        {".py", "text/x-python"},
        {".pyc", "application/x-python-code"},
        {".pyo", "application/x-python-code"},
        {".qt", "video/quicktime"},
        {".ra", "audio/x-pn-realaudio"},
        {".ram", "application/x-pn-realaudio"},
        {".ras", "image/x-cmu-raster"},
        {".rdf", "application/xml"},
        {".rgb", "image/x-rgb"},
        {".roff", "application/x-troff"},
        {".rtx", "text/richtext"},
        {".sgm", "text/x-sgml"},
        {".sgml", "text/x-sgml"},
        {".sh", "application/x-sh"},
        {".shar", "application/x-shar"},
        {".snd", "audio/basic"},
        {".so", "application/octet-stream"},
        {".src", "application/x-wais-source"},
        {".srt", "text/plain"},
        {".sv4cpio", "application/x-sv4cpio"},
        {".sv4crc", "application/x-sv4crc"},
        {".svg", "image/svg+xml"},
        {".swf", "application/x-shockwave-flash"},
        {".t", "application/x-troff"},
        {".tar", "application/x-tar"},
        {".tcl", "application/x-tcl"},
        {".tex", "application/x-tex"},
        {".texi", "application/x-texinfo"},
        {".texinfo", "application/x-texinfo"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".tr", "application/x-troff"},
        {".trig", "application/trig"},
        {".tsv", "text/tab-separated-values"},
        {".txt", "text/plain"},
        {".ustar", "application/x-ustar"},
        {".vcf", "text/x-vcard"},
        {".vtt", "text/vtt"},
        {".wasm", "application/wasm"},
        {".wav", "audio/x-wav"},
        {".webm", "video/webm"},
        {".webmanifest", "application/manifest+json"},
        {".wiz", "application/msword"},
        {".wsdl", "application/xml"},
        {".xbm", "image/x-xbitmap"},
        {".xlb", "application/vnd.ms-excel"},
        {".xls", "application/vnd.ms-excel"},
        {".xml", "text/xml"},
        {".xpdl", "application/xml"},
        {".xpm", "image/x-xpixmap"},
        {".xsl", "application/xml"},
        {".xwd", "image/x-xwindowdump"},
        {".zip", "application/zip"}};
        // Order matters: a later file overwrites what an earlier one or the built-in list says
        // about a suffix. The answer for the same name can therefore differ between machines.
        static const char* const files[] = {
        "/etc/mime.types",
        "/etc/httpd/mime.types",
        "/etc/httpd/conf/mime.types",
        "/etc/apache/mime.types",
        "/etc/apache2/mime.types",
        "/usr/local/etc/httpd/conf/mime.types",
        "/usr/local/lib/netscape/mime.types",
        "/usr/local/etc/httpd/conf/mime.types",
        "/usr/local/etc/mime.types"};
        for (const char* file : files) {
            // A file that does not exist leaves the stream failed, so the first getline returns
            // false and the path is passed over without an error.
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                // Drops a comment from the '#' on, whether it fills the line or follows an entry.
                if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
                // A line is a type followed by its suffixes without dots: "text/html html htm"
                // sets ".html" and ".htm" to text/html. A type with no suffixes adds nothing.
                std::istringstream words(line);
                std::string type, suffix;
                // Blank lines and lines that held only a comment have no first word.
                if (!(words >> type)) continue;
                while (words >> suffix) t["." + suffix] = type;
            }
        }
        return t;
    }();
    return table;
}

// Short forms of a suffix pair. Each value ends in a suffix that is not itself a key here; the
// loop in guess_media_type ends because of that, so a new entry must not lead back to a key.
const std::map<std::string, std::string>& suffix_aliases() {
    static const std::map<std::string, std::string> aliases = {
        {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"}, {".taz", ".tar.gz"},
        {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"}};
    return aliases;
}

// The comparison is exact, so ".Z" counts but ".z" and ".GZ" do not.
bool is_encoding_suffix(std::string_view suffix) {
    return suffix == ".gz" || suffix == ".Z" || suffix == ".bz2" || suffix == ".xz" || suffix == ".br";
}

// The last ".suffix" of the final component, or "".
std::string suffix_of(std::string_view name) {
    const auto slash = name.rfind('/');
    // Only the part after the last slash is searched; otherwise "run.d/log" would get the suffix
    // ".d/log".
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    // A dot in first place marks a hidden file and not a suffix, so ".profile" gives "". For
    // "archive.tar.gz" the last dot wins and the result is ".gz".
    if (dot == std::string_view::npos || dot == 0) return "";
    return std::string(base.substr(dot));
}

}  // namespace

// With the built-in entries, "data.tgz" is rewritten to "data.tar.gz", loses ".gz", and its
// remaining suffix ".tar" gives application/x-tar.
std::optional<std::string> guess_media_type(std::string_view file_name) {
    std::string name(file_name);
    std::string suffix = suffix_of(name);
    // Aliases are matched with their case, so "data.TGZ" is not spelled out.
    while (suffix_aliases().count(suffix)) {
        // The suffix is known to stand at the end of the name, so cutting its length leaves the
        // stem, to which the long form is added.
        name = name.substr(0, name.size() - suffix.size()) + suffix_aliases().at(suffix);
        suffix = suffix_of(name);
    }
    // The result is the type of the content inside: "report.html.gz" gives text/html, with nothing
    // to tell the caller that the file is compressed. Only one such suffix is removed, so
    // "x.txt.gz.xz" is left with ".gz", which the built-in list does not have.
    if (is_encoding_suffix(suffix)) {
        name.resize(name.size() - suffix.size());
        suffix = suffix_of(name);
    }
    // Reached with an empty suffix by a name without a dot, by a hidden file, and by one such as
    // "notes.gz" whose only suffix was the compression.
    if (suffix.empty()) return std::nullopt;
    const auto& table = media_type_table();
    // The exact spelling goes first, so that a mime.types entry which differs only in case, such
    // as "C" beside "c", keeps its own type.
    if (auto found = table.find(suffix); found != table.end()) return found->second;
    // Falls back to lower case: ".PNG" is not in the built-in list, but ".png" is and gives
    // image/png.
    if (auto found = table.find(text::ascii_lower(suffix)); found != table.end()) return found->second;
    // No default type is made up here; the caller decides how to treat an unknown file.
    return std::nullopt;
}

}  // namespace quvela::jobs
