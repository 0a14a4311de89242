/*
 * Builds the tests' configuration from two JSON files, which it locates by going up two folders
 * from the path the compiler recorded in __FILE__ and then into config/.
 */
#include "support/config_files.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace vakri::test {

std::string read_config(const char* name)
{
    auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "config" / name;
    return read_file(path);
}

AppConfig shipped_config()
{
    auto app = read_config("app.json");
    auto permissions = read_config("permissions.json");
    auto config = build_app_config({ app, permissions, "https://download.vakri.com/vakri-download/latest.json", "", false });
    EXPECT_TRUE(config.has_value()) << config.error().chain();
    return std::move(config).value();
}

} // namespace vakri::test
