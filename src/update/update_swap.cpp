#include "update/update_swap.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vakri {

namespace fs = std::filesystem;

namespace {

// Only the two renames of a file system without the exchange put the old program here; the
// exchange puts it where the bundle was. The two never collide whatever the archive's top-level
// name is.
constexpr const char* PREVIOUS = "previous";

// Today's swap, for a file system without an atomic exchange: between the two renames the
// install path is empty.
Result<void> swap_by_renames(StagedBundle& staged, const fs::path& install)
{
    fs::path previous = staged.staging() / PREVIOUS;
    if (rename(install.c_str(), previous.c_str()) != 0)
        return system_failure(fmt::format("move the installed program {} aside", install.string()), errno);
    if (rename(staged.bundle().c_str(), install.c_str()) != 0) {
        int error = errno;
        if (rename(previous.c_str(), install.c_str()) != 0)
            return system_failure(fmt::format("put the update in place of {} (the old program is left in {})",
                                      install.string(), previous.string()),
                error);
        return system_failure(fmt::format("put the update in place of {}", install.string()), error);
    }
    return {};
}

void announce(const std::function<void(InstallStep)>& at_step, InstallStep step)
{
    if (at_step)
        at_step(step);
}

} // namespace

Result<bool> needs_elevation(const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    for (const auto& path : { install.parent_path(), install }) {
        if (access(path.c_str(), W_OK) == 0)
            continue;
        // Only missing rights can be granted; a read-only file system refuses an administrator too.
        if (errno == EACCES || errno == EPERM)
            return true;
        return system_failure(fmt::format("the program cannot be replaced in {}", path.string()), errno);
    }
    return false;
}

Result<void> swap_install(StagedBundle& staged, const fs::path& install_dir,
    const std::function<void(InstallStep)>& at_step)
{
    fs::path install = normalized(install_dir);
    announce(at_step, InstallStep::BeforeSwap);
    // One step: at every instant the install path holds a whole program, the old or the new one.
    if (renameat2(AT_FDCWD, staged.bundle().c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        // Only a file system without the exchange gets the renames; other refusals would refuse them too.
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
            return system_failure(fmt::format("exchange {} with the update in {}", install.string(),
                                      staged.bundle().string()),
                error);
        update_service_log().warn("the file system of {} refuses an atomic exchange ({}); the program is replaced with two "
                           "renames",
            install.string(), std::strerror(error));
        TRY(swap_by_renames(staged, install)
                .context(fmt::format("replace {} with two renames, since its file system refuses an atomic exchange",
                    install.string())));
    }
    announce(at_step, InstallStep::AfterSwap);
    // The exchange itself reaches the disk with the directory that holds the install.
    if (auto synced = sync_directory(install.parent_path()); synced.is_error())
        update_service_log().warn("{}", synced.error().chain());
    // Refreshes the directory's time, as a bundle's is after an update; a failure changes nothing.
    utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    announce(at_step, InstallStep::BeforeCleanUp);
    // The old program now lies in the staging directory; removing it is logged when it fails.
    (void)staged.remove();
    return {};
}

} // namespace vakri
