/*
 * Checks what is compiled into the program against the source tree: page files byte for byte, the
 * window icon pixel for pixel. Script hashes are computed again with libsodium and images are
 * decoded with gdk-pixbuf, so the expected values do not come from the code under test. Streams of
 * the stored brotli writer go through the decoder whole and damaged. For the bundle icons,
 * images_in walks an icns or ico with the byte-order readers and hands each image to decode.
 * Failing context creation runs in child processes, because it ends the process.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "config/update_settings.hpp"
#include "shell/assets.hpp"
#include "shell/brotli_stored.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(EmbeddedAssets, EveryPageFileIsServedDecompressedUnderItsPath)
{
    const fs::path page = VAKRI_EMBEDDED_PAGE_DIR;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(page)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // The key is the path below the page directory with a leading slash and forward slashes:
        // assets/a.js becomes "/assets/a.js".
        auto path = "/" + fs::relative(entry.path(), page).generic_string();
        auto asset = load_asset(path);
        // The result has two layers: the outer one is empty when no asset has this path, the inner
        // one carries an error when the asset is there but could not be loaded.
        ASSERT_TRUE(asset.has_value()) << path;
        ASSERT_TRUE(asset->has_value()) << asset->error().chain();
        EXPECT_EQ(asset->value().bytes, read_file(entry.path())) << path;
    }
    // The loop shows that each file on disk is embedded; the equal count shows the reverse, that
    // no embedded asset lacks a file.
    EXPECT_EQ(files, embedded::ASSET_COUNT);
    auto index = load_asset("/index.html");
    ASSERT_TRUE(index && index->has_value());
    EXPECT_EQ(index->value().mime_type, "text/html");
}

TEST(EmbeddedAssets, LookupIsByExactPath)
{
    // Nothing is normalised before the lookup: no query is cut off, no case folded, no "..",
    // doubled or trailing slash resolved, and "/" does not stand for the index page.
    for (const char* path : { "index.html", "/index.html?x=1", "/INDEX.HTML", "/", "", "/index.html/", "//index.html",
             "/assets/../index.html", "/missing.js" })
        EXPECT_FALSE(load_asset(path).has_value()) << path;
}

TEST(EmbeddedAssets, ScriptHashesAreSha256OfEachScript)
{
    std::vector<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(VAKRI_EMBEDDED_PAGE_DIR)) {
        if (entry.path().extension() != ".js")
            continue;
        auto bytes = read_file(entry.path());
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // A digest of 32 bytes takes 44 characters of base64 and a terminator, so 45 of the 64
        // bytes are used.
        char base64[64];
        sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        expected.push_back(std::string("'sha256-") + base64 + "'");
    }
    auto hashes = script_hashes();
    std::vector<std::string> actual(hashes.begin(), hashes.end());
    // Directory iteration has no specified order, so both lists are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
    // 32 bytes make 11 groups of up to three, and each group gives four characters with padding:
    // 44.
    for (const auto& hash : actual)
        EXPECT_EQ(hash.size(), std::string("'sha256-'").size() + 44) << hash;
}

TEST(EmbeddedAssets, MimeTypes)
{
    struct Case { const char* path; const char* mime; };
    // Besides the known types, the cases pin that the extension's case is ignored (.SVG), and that
    // a dot in a directory name is not taken for an extension (/dir.d/file).
    for (auto c : { Case { "/index.html", "text/html" }, Case { "/assets/index-UwmFUEzn.js", "text/javascript" },
             Case { "/a.mjs", "text/javascript" }, Case { "/assets/index-BvMn-SBM.css", "text/css" },
             Case { "/vakri-logo-2x.png", "image/png" }, Case { "/x.SVG", "image/svg+xml" },
             Case { "/no-extension", "application/octet-stream" }, Case { "/dir.d/file", "application/octet-stream" } })
        EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(BrotliStored, AnyDecoderReadsTheStoredStreamBack)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // The sizes cover the empty input, both sides of 65536, and a length five past the block
    // limit, which one block of the maximum size cannot hold.
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 65535 }, std::size_t { 65536 },
             std::size_t { 65537 }, std::size_t { (1u << 20) + 3 }, BROTLI_STORED_BLOCK_MAX + 5 }) {
        std::vector<std::uint8_t> data(size);
        for (auto& byte : data)
            byte = static_cast<std::uint8_t>(random());
        auto stream = brotli_stored(data);
        // Header bytes only: nothing is compressed.
        EXPECT_LE(stream.size(), size + 16) << size;
        auto back = brotli_decompress(stream);
        ASSERT_TRUE(back.has_value()) << size << ": " << back.error().message();
        // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers, which can
        // exceed a mebibyte; only the size is reported.
        EXPECT_TRUE(std::string(data.begin(), data.end()) == *back) << size;
    }
}

TEST(BrotliStored, DamagedStreamsAreErrors)
{
    std::vector<std::uint8_t> data(1000, 'a');
    auto stream = brotli_stored(data);
    // The stream stores its 1000 bytes uncompressed, so there are enough to cut 100 from the end.
    auto truncated = std::vector<std::uint8_t>(stream.begin(), stream.end() - 100);
    EXPECT_TRUE(brotli_decompress(truncated).is_error());
    auto trailing = stream;
    // One byte behind a complete stream must be an error too: reaching the end of the stream is
    // not enough, the whole input has to be used up.
    trailing.push_back(0);
    EXPECT_TRUE(brotli_decompress(trailing).is_error());
    std::vector<std::uint8_t> garbage { 0xff, 0xff, 0xff, 0xff };
    EXPECT_TRUE(brotli_decompress(garbage).is_error());
}

TEST(Context, BuildsFromTheEmbeddedConfiguration)
{
    auto config = context_builder();
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(config->window.title, "Vakri Printer");
    EXPECT_EQ(config->version, "1.0.9");
    // The window's configuration and the update task read the same compiled-in settings.
    ASSERT_EQ(config->update.endpoints.size(), 1u);
    EXPECT_EQ(config->update.endpoints[0].origin() + config->update.endpoints[0].path, compiled_update_endpoint());
    EXPECT_EQ(config->update.public_key, compiled_update_public_key());
    EXPECT_FALSE(config->update.public_key.empty());
}

// Found from this source file's own path, two levels up, so the tests need the source tree at the
// place it was compiled from.
const fs::path CONFIG_DIR = fs::path(__FILE__).parent_path() / ".." / ".." / "config";

struct Decoded {
    int width = 0;
    int height = 0;
    std::string rgba; // rows top to bottom, no padding
};

// Decodes with gdk-pixbuf, a reader other than the one the build uses.
std::optional<Decoded> decode(const std::string& bytes)
{
    // The loader is released on every return by g_autoptr, and the pixbuf taken from it below
    // belongs to it, so the pixels are copied out before the function ends.
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Close stands first in the condition so that it also runs after a failed write; a loader has
    // to be closed before its last reference goes.
    if (!gdk_pixbuf_loader_close(loader, nullptr) || !written)
        return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // Only 8-bit images with alpha pass, which is what makes four bytes per pixel right below. An
    // image without alpha counts as undecodable.
    if (pixbuf == nullptr || !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return std::nullopt;
    Decoded decoded { gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {} };
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // Rows in the pixbuf may be padded to the row stride, so each is copied alone: a 32-pixel row
    // gives 128 bytes, and 32 rows give 4096.
    for (int row = 0; row < decoded.height; ++row)
        decoded.rgba.append(reinterpret_cast<const char*>(pixels) + row * gdk_pixbuf_get_rowstride(pixbuf), decoded.width * 4);
    return decoded;
}

TEST(WindowIcon, IsTheFirstPngIconAs32By32Rgba)
{
    auto config = context_builder();
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    ASSERT_EQ(config->icons, (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico" }));
    auto png = decode(read_file(CONFIG_DIR / config->icons.front()));
    ASSERT_TRUE(png.has_value());

    auto icon = default_window_icon();
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(std::string(icon.rgba.begin(), icon.rgba.end()), png->rgba);
    // Not blank, and partly transparent: the badge's rounded corners.
    EXPECT_NE(png->rgba.find_first_not_of('\0'), std::string::npos);
    // The first four bytes are the top left pixel, with its alpha zero as well.
    EXPECT_EQ(png->rgba.substr(0, 4), std::string(4, '\0'));
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at)
{
    // Each char goes through uint8_t first, since a signed 0xff would otherwise widen to
    // 0xffffffff. The bytes 00 00 01 02 give 258. The caller makes sure that four bytes are there.
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16
        | std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int width = 4)
{
    std::uint32_t value = 0;
    // Runs from the last byte, the most significant, to the first: 16 00 00 00 in hex gives 22.
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | std::uint8_t(bytes[at + i]);
    return value;
}

// Each image of an icns or ico as (its side, what a reader makes of it), so a damaged container or
// a mislabelled size shows.
std::vector<std::pair<int, std::string>> images_in(const fs::path& path)
{
    std::vector<std::pair<int, std::string>> images;
    auto bytes = read_file(path);
    auto describe = [](const std::string& image) {
        auto decoded = decode(image);
        return decoded ? std::to_string(decoded->width) + "x" + std::to_string(decoded->height) : std::string("unreadable");
    };
    if (path.extension() == ".icns") {
        // Several types share a side, which is why 32, 64, 256 and 512 come twice in the expected
        // list. An unknown type gets side 0 and so matches no expected image.
        const std::map<std::string, int> sides { { "icp4", 16 }, { "icp5", 32 }, { "icp6", 64 }, { "ic07", 128 },
            { "ic08", 256 }, { "ic09", 512 }, { "ic10", 1024 }, { "ic11", 32 }, { "ic12", 64 }, { "ic13", 256 }, { "ic14", 512 } };
        if (bytes.size() < 8 || bytes.substr(0, 4) != "icns" || big_endian(bytes, 4) != bytes.size())
            return { { 0, "not an icns" } };
        for (std::size_t at = 8; at + 8 <= bytes.size();) {
            std::size_t length = big_endian(bytes, at + 4);
            // An entry's length counts its own 8-byte header, so 108 means 100 bytes of image.
            // Refusing less than 8 also keeps the loop moving, as a length of 0 would leave it at
            // the same entry.
            if (length < 8 || at + length > bytes.size())
                return { { 0, "damaged entry" } };
            auto side = sides.find(bytes.substr(at, 4));
            images.emplace_back(side == sides.end() ? 0 : side->second, describe(bytes.substr(at + 8, length - 8)));
            at += length;
        }
    } else {
        if (bytes.size() < 6 || little_endian(bytes, 0, 2) != 0 || little_endian(bytes, 2, 2) != 1)
            return { { 0, "not an ico" } };
        for (std::uint32_t index = 0; index < little_endian(bytes, 4, 2); ++index) {
            // The 16-byte directory entries follow the 6-byte header, so the entry with index 2
            // starts at 38.
            std::size_t entry = 6 + 16 * index;
            // The side is stored in one byte, where 0 stands for 256.
            int side = std::uint8_t(bytes[entry]) == 0 ? 256 : std::uint8_t(bytes[entry]);
            std::size_t size = little_endian(bytes, entry + 8);
            std::size_t offset = little_endian(bytes, entry + 12);
            if (offset + size > bytes.size())
                return { { 0, "damaged entry" } };
            // gdk-pixbuf reads the PNG of an ico only on its own, and a bitmap only as an ico of one image.
            std::string image = bytes.substr(offset, size);
            if (!image.starts_with("\x89PNG")) {
                // Builds an ico of one image from the old header, the entry without its last four
                // bytes, and a new offset. The count in bytes 4 and 5 becomes 1.
                std::string single = bytes.substr(0, 6) + bytes.substr(entry, 12);
                single[4] = 1;
                single[5] = 0;
                // The image now starts at 22 (0x16), after 6 bytes of header and one entry of 16.
                // The explicit length keeps the zero bytes, at which a plain literal would end.
                single += std::string("\x16\0\0\0", 4) + image;
                image = std::move(single);
            }
            images.emplace_back(side, describe(image));
        }
    }
    return images;
}

TEST(BundleIcons, EveryImageIsReadableAtItsSize)
{
    auto side = [](int n) { return std::make_pair(n, std::to_string(n) + "x" + std::to_string(n)); };
    const struct {
        const char* file;
        std::vector<std::pair<int, std::string>> images;
    } cases[] = {
        { "32x32.png", { side(32) } },
        { "128x128.png", { side(128) } },
        { "128x128@2x.png", { side(256) } },
        { "icon.icns", { side(16), side(32), side(64), side(128), side(256), side(512), side(1024), side(32), side(64), side(256), side(512) } },
        { "icon.ico", { side(16), side(24), side(32), side(48), side(64), side(128), side(256) } },
    };
    for (const auto& c : cases) {
        auto path = CONFIG_DIR / "icons" / c.file;
        if (path.extension() == ".png") {
            auto decoded = decode(read_file(path));
            ASSERT_TRUE(decoded.has_value()) << c.file;
            // This compares only the width, as side() repeats one number; the next check ties the
            // height to it.
            EXPECT_EQ(side(decoded->width), c.images.front()) << c.file;
            EXPECT_EQ(decoded->height, decoded->width) << c.file;
        } else {
            // Comparing the whole list also fixes the number and order of the images in the
            // container.
            EXPECT_EQ(images_in(path), c.images) << c.file;
        }
    }
}

TEST(ContextDeathTest, AFailedBuildWritesOneLineAndExitsWith101)
{
    // The threadsafe style runs the test binary anew for the child instead of going on from a bare
    // fork, which matters for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)create_context([] { return Result<AppConfig>(Error::from("app.json: missing \"label\"")); }),
        ::testing::ExitedWithCode(101), "^failed to create the generated application context: app.json: missing \"label\"\n$");
    EXPECT_EXIT((void)create_context([]() -> Result<AppConfig> { throw std::runtime_error("broken"); }),
        ::testing::ExitedWithCode(101), "failed to create the generated application context: broken\n$");
    // An int has no message to print, so the pattern asks only for some text on a single line.
    EXPECT_EXIT((void)create_context([]() -> Result<AppConfig> { throw 42; }), ::testing::ExitedWithCode(101),
        "^failed to create the generated application context: [^\n]+\n$");
}

TEST(ContextDeathTest, BuildsOnANamedThreadWithAnEightMebibyteStack)
{
    std::string name;
    std::size_t stack = 0;
    // The body writes to locals of this test, so it must have finished when the call returns.
    ASSERT_TRUE(run_on_thread_with_stack(CONTEXT_THREAD_STACK, "creating-generated-context", [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        // Linux keeps 15 characters of a thread name and a terminator, hence the shortened name
        // expected below.
        char kernel_name[16] = {};
        pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
        name = kernel_name;
    }).has_value());
    EXPECT_GE(stack, CONTEXT_THREAD_STACK);
    EXPECT_EQ(name, "creating-genera");
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, whose shadow memory reserves a vast address range that does not
// go with a cap on address space.
TEST(ContextDeathTest, AThreadThatCannotBeMadeIsAFatalStop)
{
    // The cap is set inside the death test's child, so this process keeps its own limit. The first
    // number in statm is the current size in pages; the cap adds 4 MiB, half of what the stack
    // needs. The exit status is 1 here, not the 101 of a failed build.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With the address space capped below 8 MiB of room, the stack cannot be mapped.
    EXPECT_EXIT(
        {
            rlimit limit {};
            getrlimit(RLIMIT_AS, &limit);
            std::ifstream status("/proc/self/statm");
            std::size_t pages = 0;
            status >> pages;
            limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 4 * 1024 * 1024;
            setrlimit(RLIMIT_AS, &limit);
            (void)create_context([] { return context_builder(); });
        },
        ::testing::ExitedWithCode(1), "^unable to create thread with 8MiB stack: [^\n]+ \\(os error [0-9]+\\)\n$");
}
#endif

} // namespace
} // namespace vakri
