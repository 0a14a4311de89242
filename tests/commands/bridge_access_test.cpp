/*
 * Tests two checks on what a page sends: decoding the JSON text into a command name with
 * arguments, and deciding whether a given window, page address and command name may go ahead. The
 * access check needs the permissions and the page origins, both taken from the shipped
 * configuration, and yields either a route or an error that starts with the refused name. Decoding
 * knows nothing of permissions, so the two are tested apart.
 */
#include <gtest/gtest.h>

#include "commands/bridge_access.hpp"
#include "support/config_files.hpp"

namespace vakri {
namespace {

TEST(BridgeMessage, DecodesNameAndArguments)
{
    auto request = decode_bridge_message(R"({"cmd":"save_settings","args":{"key":"uuid","value":"x"}})");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->cmd, "save_settings");
    EXPECT_EQ(std::get<nlohmann::json>(request->args), (nlohmann::json { { "key", "uuid" }, { "value", "x" } }));

    // A message without "args" is still valid. Its arguments come out as JSON null, not as an
    // empty object, so code that reads them has to cope with null.
    auto bare = decode_bridge_message(R"({"cmd":"get_settings"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(std::get<nlohmann::json>(bare->args).is_null());
}

TEST(BridgeMessage, MalformedMessagesAreRefusedWithAReason)
{
    // The texts fail at different depths: no JSON at all, valid JSON that is not an object, an
    // object whose cmd is absent, a number or null, and an object cut off before its closing
    // brace.
    for (const char* text : { "", "not json", "[\"get_settings\"]", "\"get_settings\"", R"({"args":{}})",
             R"({"cmd":7,"args":{}})", R"({"cmd":null})", "{\"cmd\":\"get_settings\"" }) {
        auto request = decode_bridge_message(text);
        ASSERT_TRUE(request.is_error()) << text;
        EXPECT_NE(request.error().message().find("malformed bridge message"), std::string::npos);
    }
}

TEST(BridgeAccess, OwnPagesInTheMainWindowReachCommandsAndGrantedServices)
{
    auto config = test::shipped_config();
    auto origins = config.page_origins();
    struct Case { const char* cmd; BridgeRoute route; };
    // The check does not ask whether a plain name exists: "no_such_command" is still routed to
    // Command. Names starting with "plugin:" go to Service, and these are ones the shipped
    // permissions grant.
    for (auto c : { Case { "get_settings", BridgeRoute::Command }, Case { "test_printer_connection", BridgeRoute::Command },
             Case { "no_such_command", BridgeRoute::Command }, Case { "plugin:app|version", BridgeRoute::Service },
             Case { "plugin:autostart|enable", BridgeRoute::Service }, Case { "plugin:dialog|message", BridgeRoute::Service },
             Case { "plugin:event|listen", BridgeRoute::Service }, Case { "plugin:event|unlisten", BridgeRoute::Service } }) {
        auto route = check_bridge_access(config.permissions, origins, "main", "vakri://localhost/index.html", c.cmd);
        ASSERT_TRUE(route.has_value()) << c.cmd << ": " << route.error().message();
        EXPECT_EQ(*route, c.route) << c.cmd;
    }
}

TEST(BridgeAccess, EverythingElseIsRefusedWithItsName)
{
    auto config = test::shipped_config();
    auto origins = config.page_origins();
    struct Case { const char* window; const char* uri; const char* cmd; };
    for (auto c : {
             Case { "main", "vakri://localhost/index.html", "plugin:log|log" },
             Case { "main", "vakri://localhost/index.html", "plugin:shell|open" },
             Case { "main", "vakri://localhost/index.html", "plugin:app|Version" },
             Case { "main", "http://localhost:3000/", "get_settings" },
             Case { "main", "https://print.vakri.com/index.html", "get_settings" },
             Case { "main", "vakri://evil.example/index.html", "save_settings" },
             Case { "main", "vakri://localhost@evil.example/", "get_settings" },
             Case { "main", "about:blank", "get_settings" },
             Case { "main", "", "get_settings" },
             Case { "other", "vakri://localhost/index.html", "get_settings" },
         }) {
        auto route = check_bridge_access(config.permissions, origins, c.window, c.uri, c.cmd);
        ASSERT_TRUE(route.is_error()) << c.window << " " << c.uri << " " << c.cmd;
        EXPECT_TRUE(route.error().message().starts_with(std::string(c.cmd) + " not allowed")) << route.error().message();
    }
}

TEST(BridgeAccess, DevelopmentBuildsTrustOnlyTheDevelopmentServer)
{
    auto config = test::shipped_config();
    config.use_dev_server = true;
    // The origins are computed after the flag is set, because they depend on it. Port 3000 is then
    // accepted and 3001 is not, so the port counts as part of the origin.
    auto origins = config.page_origins();
    EXPECT_TRUE(check_bridge_access(config.permissions, origins, "main", "http://localhost:3000/", "get_settings").has_value());
    EXPECT_TRUE(check_bridge_access(config.permissions, origins, "main", "http://localhost:3001/", "get_settings").is_error());
    EXPECT_EQ(config.start_url(), "http://localhost:3000/");
}

} // namespace
} // namespace vakri
