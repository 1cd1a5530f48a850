// Build step of quvela-desktop: carries a built site inside the program.
//
//   quvela-embed-site site DIR OUT.cpp DEPFILE
//       every file under DIR, Brotli-compressed, as the table `site_files()`
//       keyed by its path from DIR with a leading "/", and the SHA-256
//       script hashes of its script modules as `script_hashes()`; DEPFILE
//       lists what was read (the folders too, so that added or removed files
//       make the step run again).
//   quvela-embed-site icon PNG OUT.cpp
//       the 32 × 32 RGBA window icon read from PNG as `window_icon_rgba()`.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes only on change, so that the program is not relinked for nothing.
void write_if_changed(const fs::path& path, const std::string& text) {
    std::error_code error;
    if (fs::exists(path, error)) {
        if (read_file(path) == text) return;
    }
    fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

std::string brotli(const std::string& input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// A C++ string literal holding any bytes, cut into lines.
std::string literal(const std::string& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        if (i % 64 == 63 && i + 1 < bytes.size()) out += "\"\n\"";
    }
    out += '"';
    return out;
}

std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            out += "\"\"";  // ends the escape before the next character
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

bool is_script_module(const fs::path& path) {
    std::string extension = path.extension().string();
    return extension == ".js" || extension == ".mjs";
}

int embed_site(const fs::path& root, const fs::path& output, const fs::path& depfile) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders{root};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) folders.push_back(entry.path());
        else if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::string body;
    std::string table;
    std::string hashes;
    std::size_t index = 0;
    for (const fs::path& file : files) {
        std::string bytes = read_file(file);
        std::string key = "/" + file.lexically_relative(root).generic_string();
        body += "const char file_" + std::to_string(index) + "[] =\n" + literal(brotli(bytes)) + ";\n";
        table += "        {" + c_string(key) + ", std::string_view(file_" + std::to_string(index) +
                 ", sizeof file_" + std::to_string(index) + " - 1), " + std::to_string(bytes.size()) + "},\n";
        if (is_script_module(file)) hashes += "        \"'sha256-" + sha256_base64(bytes) + "'\",\n";
        ++index;
    }
    std::string source = "// Generated by quvela-embed-site from " + root.string() + "; do not edit.\n"
                         "#include \"site.hpp\"\n\n"
                         "namespace quvela::desktop {\nnamespace {\n" +
                         body +
                         "}  // namespace\n\n"
                         "const std::vector<SiteFile>& site_files() {\n"
                         "    static const std::vector<SiteFile> files{\n" +
                         table +
                         "    };\n    return files;\n}\n\n"
                         "const std::vector<std::string_view>& script_hashes() {\n"
                         "    static const std::vector<std::string_view> hashes{\n" +
                         hashes + "    };\n    return hashes;\n}\n\n}  // namespace quvela::desktop\n";
    write_if_changed(output, source);

    std::string deps = depfile_path(output) + ":";
    for (const fs::path& path : folders) deps += " \\\n  " + depfile_path(path);
    for (const fs::path& path : files) deps += " \\\n  " + depfile_path(path);
    write_if_changed(depfile, deps + "\n");
    return 0;
}

// The window icon's pixels from its PNG (the artwork tools/make-icons
// draws), as 8-bit RGBA row by row without padding.
std::string icon_pixels(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error("cannot read the icon " + png.string() + ": " + message);
    }
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const bool rgba = gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
                      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
                      gdk_pixbuf_get_has_alpha(pixbuf);
    if (width != 32 || height != 32 || !rgba) {
        g_object_unref(pixbuf);
        throw std::runtime_error("the window icon " + png.string() + " must be a 32 x 32 RGBA image");
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        pixels.append(reinterpret_cast<const char*>(data) + static_cast<std::ptrdiff_t>(y) * stride,
                      static_cast<std::size_t>(width) * 4);
    g_object_unref(pixbuf);
    return pixels;
}

int embed_icon(const fs::path& png, const fs::path& output) {
    std::string pixels = icon_pixels(png);
    std::string source =
        "// Generated by quvela-embed-site; do not edit.\n"
        "#include \"site.hpp\"\n\n"
        "namespace quvela::desktop {\n\n"
        "std::string_view window_icon_rgba() {\n"
        "    static const char pixels[] =\n" +
        literal(pixels) +
        ";\n    return std::string_view(pixels, sizeof pixels - 1);\n}\n\n}  // namespace quvela::desktop\n";
    write_if_changed(output, source);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "site") return embed_site(args[1], args[2], args[3]);
        if (args.size() == 3 && args[0] == "icon") return embed_icon(args[1], args[2]);
        std::cerr << "usage: quvela-embed-site site DIR OUT.cpp DEPFILE | icon PNG OUT.cpp\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quvela-embed-site: " << error.what() << "\n";
        return 1;
    }
}
