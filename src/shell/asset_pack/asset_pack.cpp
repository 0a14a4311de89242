// Build-time packer: turns the built page and the configuration files into a C++ source that the
// shell links. Every page file becomes a brotli stream under its path with a leading slash; the
// scripts' SHA-256 hashes are computed here, and the first PNG among the configuration's icons is
// decoded to the window's icon. The output is rewritten only when it changes, so an unchanged page
// costs no rebuild.
//
// usage: vakri_asset_pack <page dir> <config dir> <output .cpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sodium.h>

#include "shell/brotli_stored.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "vakri_asset_pack: %s\n", message.c_str());
    std::exit(1);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

bool stored_as_is(const fs::path& path)
{
    auto extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    for (const char* compressed : { ".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff2", ".woff" }) {
        if (extension == compressed)
            return true;
    }
    return false;
}

bool is_script(const fs::path& path)
{
    auto extension = path.extension().string();
    return extension == ".js" || extension == ".mjs";
}

std::vector<std::uint8_t> compress(const fs::path& path, const std::vector<std::uint8_t>& plain)
{
    std::vector<std::uint8_t> packed;
    if (stored_as_is(path)) {
        packed = vakri::brotli_stored(plain);
    } else {
        std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
        packed.resize(size == 0 ? plain.size() + 1024 : size);
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                plain.data(), &size, packed.data()))
            fail("brotli could not compress " + path.string());
        packed.resize(size);
    }
    // Check the stream now, so a broken asset fails the build and not the page.
    std::vector<std::uint8_t> back(plain.size() + 1);
    std::size_t back_size = back.size();
    if (BrotliDecoderDecompress(packed.size(), packed.data(), &back_size, back.data()) != BROTLI_DECODER_RESULT_SUCCESS
        || back_size != plain.size() || !std::equal(plain.begin(), plain.end(), back.begin()))
        fail("brotli stream of " + path.string() + " does not give the file back");
    return packed;
}

std::string script_hash(const std::vector<std::uint8_t>& plain)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, plain.data(), plain.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

void write_bytes(std::ostringstream& out, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    out << "const unsigned char " << name << "[] = {";
    for (std::size_t index = 0; index < bytes.size(); ++index)
        out << (index % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(bytes[index]) << ',';
    if (bytes.empty())
        out << "0";
    out << "\n};\n";
}

// A C++ string literal of any bytes, with every byte that is not plain ASCII escaped.
std::string literal(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

constexpr unsigned WINDOW_ICON_SIDE = 32;

// The window's icon: the first PNG listed under "icons" in app.json, as 32 x 32 pixels of
// 8-bit RGBA, rows top to bottom, not premultiplied.
std::vector<std::uint8_t> window_icon(const fs::path& config_dir, const std::vector<std::uint8_t>& app_json)
{
    auto app = nlohmann::json::parse(app_json.begin(), app_json.end(), nullptr, false);
    if (!app.is_object() || !app.contains("icons") || !app["icons"].is_array())
        fail("app.json lists no \"icons\"");
    for (const auto& icon : app["icons"]) {
        if (!icon.is_string() || !icon.get<std::string>().ends_with(".png"))
            continue;
        auto path = config_dir / icon.get<std::string>();
        auto bytes = read_bytes(path);
        png_image image {};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
            fail(path.string() + " is not a PNG: " + image.message);
        if (image.width != WINDOW_ICON_SIDE || image.height != WINDOW_ICON_SIDE) {
            png_image_free(&image);
            fail(path.string() + " must be 32 x 32 pixels to be the window's icon");
        }
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
            fail(path.string() + " could not be decoded: " + image.message);
        return rgba;
    }
    fail("app.json lists no PNG among its \"icons\"");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        fail("usage: vakri_asset_pack <page dir> <config dir> <output .cpp>");
    if (sodium_init() < 0)
        fail("libsodium did not start");
    fs::path page_dir = argv[1];
    fs::path config_dir = argv[2];
    fs::path output = argv[3];
    if (!fs::is_regular_file(page_dir / "index.html"))
        fail("the page directory " + page_dir.string() + " holds no index.html: build the page first");

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(page_dir)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::vector<std::pair<std::string, fs::path>> assets;
    for (const auto& file : files) {
        std::string path = "/";
        path += fs::relative(file, page_dir).generic_string();
        assets.emplace_back(std::move(path), file);
    }
    std::sort(assets.begin(), assets.end());

    std::ostringstream out;
    out << "// Generated by vakri_asset_pack from the built page and config/. Do not edit.\n"
        << "#include \"shell/embedded.hpp\"\n\nnamespace vakri::embedded {\nnamespace {\n";
    std::vector<std::string> hashes;
    for (std::size_t index = 0; index < assets.size(); ++index) {
        auto plain = read_bytes(assets[index].second);
        write_bytes(out, "asset_" + std::to_string(index), compress(assets[index].second, plain));
        if (is_script(assets[index].second))
            hashes.push_back(script_hash(plain));
    }
    out << "} // namespace\n\nconst EmbeddedAsset ASSETS[] = {\n";
    for (std::size_t index = 0; index < assets.size(); ++index)
        out << "    { " << literal(assets[index].first) << ", asset_" << index << ", sizeof asset_" << index << " },\n";
    out << "};\nconst std::size_t ASSET_COUNT = " << assets.size() << ";\n\n";
    out << "const char* const SCRIPT_HASHES[] = {\n";
    for (const auto& hash : hashes)
        out << "    " << literal(hash) << ",\n";
    if (hashes.empty())
        out << "    nullptr,\n";
    out << "};\nconst std::size_t SCRIPT_HASH_COUNT = " << hashes.size() << ";\n\n";

    for (const char* name : { "app.json", "permissions.json" }) {
        auto bytes = read_bytes(config_dir / name);
        std::string symbol = name == std::string("app.json") ? "APP_JSON" : "PERMISSIONS_JSON";
        out << "const char* const " << symbol << " = " << literal(std::string(bytes.begin(), bytes.end())) << ";\n";
    }
    out << "\nnamespace {\n";
    write_bytes(out, "window_icon", window_icon(config_dir, read_bytes(config_dir / "app.json")));
    out << "} // namespace\nconst unsigned char* const WINDOW_ICON_RGBA = window_icon;\n"
        << "const std::size_t WINDOW_ICON_SIZE = sizeof window_icon;\n"
        << "const int WINDOW_ICON_WIDTH = " << WINDOW_ICON_SIDE << ";\nconst int WINDOW_ICON_HEIGHT = " << WINDOW_ICON_SIDE << ";\n";
    out << "\n} // namespace vakri::embedded\n";

    std::string text = out.str();
    if (fs::exists(output)) {
        auto old = read_bytes(output);
        if (std::string(old.begin(), old.end()) == text)
            return 0;
    }
    fs::create_directories(output.parent_path());
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file)
        fail("cannot write " + output.string());
    return 0;
}
