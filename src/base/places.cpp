#include "base/places.hpp"

#include <cstdlib>

namespace vakri {

namespace {

// An XDG variable counts only when it holds an absolute path, as the base directory rules say.
Result<std::filesystem::path> xdg_base(const char* variable, const char* fallback_below_home)
{
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::filesystem::path(home) / fallback_below_home;
    return Error::formatted("neither {} nor HOME names an absolute directory", variable);
}

} // namespace

Result<std::filesystem::path> default_data_dir()
{
    auto base = TRY(xdg_base("XDG_DATA_HOME", ".local/share"));
    return base / APP_IDENTIFIER;
}

Result<std::filesystem::path> user_config_base()
{
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

} // namespace vakri
