#include "base/places.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/unique_fd.hpp"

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

// Gives the directory just made at `path` the mode 0700 that the umask may have cut, never
// through a link put in its place. A umask that took the owner's read bit leaves a directory that
// cannot be opened for reading: its mode is then set by name, a link there still refused.
bool make_owner_only(const char* path)
{
    UniqueFd made(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid())
        return ::fchmod(made.get(), 0700) == 0;
    return errno == EACCES && ::fchmodat(AT_FDCWD, path, 0700, AT_SYMLINK_NOFOLLOW) == 0;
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

Result<void> create_owner_only_directories(const std::filesystem::path& directory)
{
    std::filesystem::path path;
    for (const auto& part : directory) {
        path /= part;
        if (part.empty())
            continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            if (!make_owner_only(path.c_str()))
                return Error::formatted("make {} owner-only: {}", path.string(), std::strerror(errno));
            continue;
        }
        int error = errno;
        struct stat info {};
        if (error != EEXIST || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return Error::formatted("create {}: {}", path.string(), std::strerror(error == EEXIST ? ENOTDIR : error));
    }
    return {};
}

} // namespace vakri
