/*
 * Holds build_app_config to its contract from both sides. The configuration files read through the
 * test helpers must give known values, inputs with one planted fault must be refused with an error
 * naming the place, and update keys of several lengths must be accepted. The two table-driven
 * tests change one thing in each row, so a failure can be laid to that row's change.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/update_key.hpp"
#include "support/config_files.hpp"
#include "support/update_fixtures.hpp"

namespace vakri {
namespace {

TEST(AppConfiguration, ShippedFilesGiveTheWindowAndIdentity)
{
    auto config = test::shipped_config();
    EXPECT_EQ(config.product_name, "Vakri Printer");
    // The build's version macro and the configuration must agree, so raising only one of them
    // fails here. The test below also searches app.json for the literal "1.0.9", so it has to
    // follow a version change too.
    EXPECT_EQ(config.version, VAKRI_VERSION);
    EXPECT_EQ(config.semantic_version.major, 1u);
    EXPECT_EQ(config.semantic_version.patch, 9u);
    EXPECT_EQ(config.identifier, "com.vakri.cloud.print");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.title, "Vakri Printer");
    EXPECT_EQ(config.window.width, 800);
    EXPECT_EQ(config.window.min_height, 600);
    EXPECT_FALSE(config.window.inspector);
    EXPECT_EQ(config.start_url(), "vakri://localhost/index.html");
    ASSERT_EQ(config.update.endpoints.size(), 1u);
    EXPECT_EQ(config.update.endpoints[0].path, "/vakri-download/latest.json");
}

TEST(AppConfiguration, MalformedValuesFailWithTheirPlace)
{
    auto app = test::read_config("app.json");
    auto permissions = test::read_config("permissions.json");
    // Replaces only the first occurrence. The search text must match the file exactly, spacing
    // included; when it is not found the check fails, so a reformatted app.json can't leave a row
    // quietly testing unchanged input.
    auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case { std::string app; std::string permissions; std::string endpoint; std::string key; const char* error; };
    const std::string endpoint = "https://download.vakri.com/vakri-download/latest.json";
    // The last three rows spoil the key in different ways: 151 letters plus "!" have a good length
    // but a character outside base64, 152 letters A are valid base64 so only the content can be at
    // fault, and the last has a proper comment line but a key line of just four characters.
    const Case cases[] = {
        { "{", permissions, endpoint, "", "app.json: not valid JSON" },
        { replaced(app, "\"1.0.9\"", "\"1.0\""), permissions, endpoint, "", "version" },
        { replaced(app, "\"1.0.9\"", "\"01.0.9\""), permissions, endpoint, "", "version" },
        { replaced(app, "\"width\": 800", "\"width\": \"800\""), permissions, endpoint, "", "\"width\" must be an integer" },
        { replaced(app, "\"width\": 800", "\"width\": 700"), permissions, endpoint, "", "below the minimum" },
        { replaced(app, "\"label\": \"main\",", ""), permissions, endpoint, "", "missing \"label\"" },
        { replaced(app, "\"inspector\"", "\"inspektor\""), permissions, endpoint, "", "inspector" },
        { replaced(app, "http://localhost:3000/", "localhost:3000"), permissions, endpoint, "", "devUrl" },
        { replaced(app, "http://localhost:3000/", "http://localhost:99999/"), permissions, endpoint, "", "devUrl" },
        { replaced(app, "\"index.html\"", "\"../secret.html\""), permissions, endpoint, "", "page" },
        { app, replaced(permissions, "\"plugin:app|version\"", "\"app version\""), endpoint, "", "not a service command" },
        { app, replaced(permissions, "\"windows\"", "\"window\""), endpoint, "", "windows" },
        { app, permissions, "http://download.vakri.com/vakri-download/latest.json", "", "https" },
        { app, permissions, endpoint, std::string(151, 'A') + "!", "update public key" },
        { app, permissions, endpoint, std::string(152, 'A'), "update public key" },
        { app, permissions, endpoint, test::base64_encode("untrusted comment: minisign public key 1\nRWQ=\n"), "update public key" },
    };
    for (const auto& c : cases) {
        auto config = build_app_config({ c.app, c.permissions, c.endpoint, c.key, false });
        ASSERT_TRUE(config.is_error()) << c.error;
        // The whole chain is searched, not only the outermost message, so the place may be named
        // in any frame.
        EXPECT_NE(config.error().chain().find(c.error), std::string::npos) << config.error().chain();
    }
}

// minisign writes the key id without leading zeros, so a key file's base64 is 152 characters for
// most ids and 148 for some; every such key is taken.
TEST(AppConfiguration, UpdateKeysOfEveryIdLengthAreAccepted)
{
    auto app = test::read_config("app.json");
    auto permissions = test::read_config("permissions.json");
    const std::string endpoint = "https://download.vakri.com/vakri-download/latest.json";
    struct Case { std::array<std::uint8_t, 8> key_id; bool final_line_feed; std::size_t length; };
    const Case cases[] = {
        { { 0xA1, 0xF7, 0x01, 0xC9, 0xD1, 0x0B, 0x3F, 0x41 }, true, 152 },
        { { 0xA1, 0xF7, 0x01, 0xC9, 0xD1, 0x0B, 0x3F, 0x01 }, true, 152 },
        { { 0xA1, 0xF7, 0x01, 0xC9, 0xD1, 0x0B, 0x3F, 0x01 }, false, 148 },
        { { 0xA1, 0xF7, 0x01, 0xC9, 0xD1, 0x0B, 0x3F, 0x00 }, true, 148 },
    };
    for (const auto& c : cases) {
        // Two tag bytes, eight id bytes and 32 of filler make 42 bytes, which encode to 56
        // characters without padding.
        std::string key_line = "Ed";
        key_line.append(reinterpret_cast<const char*>(c.key_id.data()), c.key_id.size());
        key_line.append(32, '\x5a');
        std::string file = "untrusted comment: minisign public key " + format_key_id(c.key_id) + "\n"
            + test::base64_encode(key_line) + (c.final_line_feed ? "\n" : "");
        auto key = test::base64_encode(file);
        // Checks the test's own key first, so that a wrong length is not mistaken for a refusal by
        // build_app_config.
        ASSERT_EQ(key.size(), c.length) << format_key_id(c.key_id);
        auto config = build_app_config({ app, permissions, endpoint, key, false });
        ASSERT_TRUE(config.has_value()) << config.error().chain();
        EXPECT_EQ(config->update.public_key, key);
    }
}

} // namespace
} // namespace vakri
