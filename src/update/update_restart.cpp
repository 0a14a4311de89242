/*
 * Reads the running program's path from /proc and replaces the process image through execv, after
 * marking the descriptors above 2 close-on-exec. A successful restart never comes back, so
 * everything after execv is the failure path.
 */
#include "update/update_restart.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "base/log_format.hpp"
#include "update/update_support.hpp"

namespace vakri {

namespace fs = std::filesystem;

Result<fs::path> running_executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return Error::formatted("resolve the running program from /proc/self/exe: {}", error.message());
    return path;
}

Result<void> restart_into(const fs::path& executable, const std::function<void()>& before_exec,
    const std::function<void()>& after_failed_exec)
{
    flush_log();
    if (before_exec)
        before_exec();

    // Nothing of this process but the standard streams may reach the new one.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        std::error_code error;
        // The numbers are collected before any is changed: the listing holds a descriptor of its
        // own, already closed by the second loop, so F_GETFD fails on it and it is skipped.
        std::vector<int> open;
        for (const auto& fd_entry : fs::directory_iterator("/proc/self/fd", error))
            open.push_back(std::atoi(fd_entry.path().filename().c_str()));
        for (int fd : open) {
            if (fd > 2) {
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0)
                    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }

    std::string path = executable.string();
    char* argv[] = { path.data(), nullptr };
    execv(path.c_str(), argv);
    // Saved at once, since the callback may make calls that overwrite errno.
    int error = errno;
    if (after_failed_exec)
        after_failed_exec();
    return system_failure(fmt::format("restart into {}", path), error);
}

} // namespace vakri
