#include <filesystem>
#include <fstream>
#include <random>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "main/update_settings.hpp"
#include "shell/assets.hpp"
#include "shell/brotli_stored.hpp"
#include "shell/shell.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST(EmbeddedAssets, EveryPageFileIsServedDecompressedUnderItsPath)
{
    const fs::path page = VAKRI_EMBEDDED_PAGE_DIR;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(page)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        auto path = "/" + fs::relative(entry.path(), page).generic_string();
        auto asset = load_asset(path);
        ASSERT_TRUE(asset.has_value()) << path;
        ASSERT_TRUE(asset->has_value()) << asset->error().chain();
        EXPECT_EQ(asset->value().bytes, read_file(entry.path())) << path;
    }
    EXPECT_EQ(files, embedded::ASSET_COUNT);
    auto index = load_asset("/index.html");
    ASSERT_TRUE(index && index->has_value());
    EXPECT_EQ(index->value().mime_type, "text/html");
}

TEST(EmbeddedAssets, LookupIsByExactPath)
{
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
        char base64[64];
        sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        expected.push_back(std::string("'sha256-") + base64 + "'");
    }
    auto hashes = script_hashes();
    std::vector<std::string> actual(hashes.begin(), hashes.end());
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
    for (const auto& hash : actual)
        EXPECT_EQ(hash.size(), std::string("'sha256-'").size() + 44) << hash;
}

TEST(EmbeddedAssets, MimeTypes)
{
    struct Case { const char* path; const char* mime; };
    for (auto c : { Case { "/index.html", "text/html" }, Case { "/assets/index-UwmFUEzn.js", "text/javascript" },
             Case { "/a.mjs", "text/javascript" }, Case { "/assets/index-BvMn-SBM.css", "text/css" },
             Case { "/vakri-logo-2x.png", "image/png" }, Case { "/x.SVG", "image/svg+xml" },
             Case { "/no-extension", "application/octet-stream" }, Case { "/dir.d/file", "application/octet-stream" } })
        EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(BrotliStored, AnyDecoderReadsTheStoredStreamBack)
{
    std::mt19937 random(7);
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
        EXPECT_TRUE(std::string(data.begin(), data.end()) == *back) << size;
    }
}

TEST(BrotliStored, DamagedStreamsAreErrors)
{
    std::vector<std::uint8_t> data(1000, 'a');
    auto stream = brotli_stored(data);
    auto truncated = std::vector<std::uint8_t>(stream.begin(), stream.end() - 100);
    EXPECT_TRUE(brotli_decompress(truncated).is_error());
    auto trailing = stream;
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

TEST(ContextDeathTest, AFailedBuildWritesOneLineAndExitsWith101)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_context([] { return Result<AppConfig>(Error::from("app.json: missing \"label\"")); }),
        ::testing::ExitedWithCode(101), "^failed to create the generated application context: app.json: missing \"label\"\n$");
    EXPECT_EXIT(create_context([]() -> Result<AppConfig> { throw std::runtime_error("broken"); }),
        ::testing::ExitedWithCode(101), "failed to create the generated application context: broken\n$");
}

TEST(ContextDeathTest, BuildsOnANamedThreadWithAnEightMebibyteStack)
{
    std::string name;
    std::size_t stack = 0;
    ASSERT_TRUE(run_on_thread_with_stack(CONTEXT_THREAD_STACK, "creating-generated-context", [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        char kernel_name[16] = {};
        pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
        name = kernel_name;
    }).has_value());
    EXPECT_GE(stack, CONTEXT_THREAD_STACK);
    EXPECT_EQ(name, "creating-genera");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(ContextDeathTest, AThreadThatCannotBeMadeIsAFatalStop)
{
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
        ::testing::ExitedWithCode(1), "^unable to create thread with 8MiB stack\n$");
}
#endif

} // namespace
} // namespace vakri
