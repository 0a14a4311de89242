/*
 * Small helpers around system calls that return a Result whose error names the path and gives the
 * system's text. A tree walk works on open descriptors with them: entry_names lists a level, and
 * open_parent climbs back to the one above.
 */
#include "update/update_support.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/foreign_text.hpp"
#include "base/log_format.hpp"
#include "update/self_update.hpp"

namespace vakri {

namespace fs = std::filesystem;

spdlog::logger& update_service_log()
{
    static auto logger = component_logger(SELF_UPDATE_LOG_TARGET);
    return *logger;
}

Error system_failure(std::string_view what, int error)
{
    return Error::formatted("{}: {}", what, std::strerror(error));
}

std::string quoted_name(std::string_view name)
{
    return fmt::format("{:?}", cut_foreign_text(name));
}

fs::path normalized(const fs::path& path)
{
    fs::path result = fs::absolute(path).lexically_normal();
    // A trailing separator leaves an empty last component: "/opt/app/" has no filename and becomes
    // "/opt/app". The root has none either and stays "/".
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

Result<void> sync_directory(const fs::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return system_failure(fmt::format("open {}", path.string()), errno);
    if (::fsync(fd.get()) != 0)
        return system_failure(fmt::format("flush {} to disk", path.string()), errno);
    return {};
}

Result<std::vector<std::string>> entry_names(int dir_fd, const fs::path& path)
{
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // `dir_fd` stays open for the caller.
    int listing = ::dup(dir_fd);
    if (listing < 0)
        return system_failure(fmt::format("read {}", path.string()), errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int error = errno;
        ::close(listing);
        return system_failure(fmt::format("read {}", path.string()), error);
    }
    // The duplicate shares the position of `dir_fd`: a directory read before is read from its start.
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        return system_failure(fmt::format("read {}", path.string()), error);
    return names;
}

Result<UniqueFd> open_parent(int fd, const WalkLevel& level)
{
    UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (parent.get() < 0 || ::fstat(parent.get(), &info) != 0)
        return system_failure(fmt::format("open the directory above {}", level.path.string()), errno);
    // Device and inode together identify a directory, so one that was moved elsewhere during the
    // walk shows by its different parent.
    if (info.st_dev != level.parent_device || info.st_ino != level.parent_inode)
        return Error::formatted("{} was moved while the update walked it", level.path.string());
    return parent;
}

} // namespace vakri
