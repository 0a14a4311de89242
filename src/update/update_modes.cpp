/*
 * Walks the unpacked tree depth first with an explicit stack, setting modes and flushing as it
 * goes. An entry is first made readable by open_up, then opened relative to the directory the walk
 * holds, and finish gives it its final mode through that descriptor. Files are finished as soon as
 * they are met, directories once their names are used up. The first failure ends the walk and
 * leaves the tree partly settled.
 */
#include "update/update_modes.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/update_support.hpp"

namespace vakri {

namespace fs = std::filesystem;

Result<void> settle(const fs::path& root)
{
    // An entry that the archive made unreadable to its owner is opened up for the flush.
    auto open_up = [](int dir_fd, const char* name, const struct stat& info, const fs::path& path) -> Result<mode_t> {
        bool directory = S_ISDIR(info.st_mode);
        // A file of 04775 ends as 0755, a directory of 0555 as 0755.
        mode_t final_mode = (info.st_mode & OWNER_ONLY_WRITE) | (directory ? S_IWUSR : 0);
        // Reading needs the owner's read bit, and a directory also its search bit to reach what
        // lies below. A file of 0111 is opened as 0511 and ends as 0111 again.
        mode_t open_mode = final_mode | S_IRUSR | (directory ? S_IXUSR : 0);
        // With flags 0 fchmodat follows a link, so `enter` has to turn links away before it calls
        // this.
        if ((info.st_mode & 07777) != open_mode && ::fchmodat(dir_fd, name, open_mode, 0) != 0)
            return system_failure(fmt::format("set the mode of {}", path.string()), errno);
        return final_mode;
    };
    auto finish = [](int fd, mode_t final_mode, const fs::path& path) -> Result<void> {
        // The mode is set before fsync so that the same flush covers it.
        if (::fchmod(fd, final_mode) != 0)
            return system_failure(fmt::format("set the mode of {}", path.string()), errno);
        if (::fsync(fd) != 0)
            return system_failure(fmt::format("flush {} to disk", path.string()), errno);
        return {};
    };

    // Opening the parent lets the root pass through `enter` like any other entry. `root` must not
    // end in a slash, or its filename is empty.
    UniqueFd top(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (top.get() < 0 || ::fstat(top.get(), &info) != 0)
        return system_failure(fmt::format("open {}", root.parent_path().string()), errno);
    std::string root_name = root.filename().string();
    std::vector<WalkLevel> stack;
    // `current` is the directory of stack.back(), or `top` before the walk enters the root.
    UniqueFd current;
    auto enter = [&](int dir_fd, const std::string& name, const fs::path& path) -> Result<bool> {
        struct stat entry {};
        if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return system_failure(fmt::format("inspect {}", path.string()), errno);
        if (S_ISLNK(entry.st_mode))
            return false;
        mode_t final_mode = TRY(open_up(dir_fd, name.c_str(), entry, path));
        bool directory = S_ISDIR(entry.st_mode);
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
        if (fd.get() < 0)
            return system_failure(fmt::format("open {}", path.string()), errno);
        if (!directory) {
            TRY(finish(fd.get(), final_mode, path));
            return false;
        }
        struct stat parent {};
        if (::fstat(dir_fd, &parent) != 0)
            return system_failure(fmt::format("inspect the directory above {}", path.string()), errno);
        // The parent's device and inode are recorded for open_parent on the way back up.
        stack.push_back({ path, name, parent.st_dev, parent.st_ino, final_mode, TRY(entry_names(fd.get(), path)) });
        current = std::move(fd);
        return true;
    };

    // False means that the root is a link, left alone, or a file, already finished; neither leaves
    // anything to walk.
    if (!TRY(enter(top.get(), root_name, root)))
        return {};
    while (!stack.empty()) {
        WalkLevel& level = stack.back();
        if (level.next < level.names.size()) {
            // A copy, as is the path: `enter` may push onto the stack, which can move its elements
            // and leave `level` dangling.
            std::string name = level.names[level.next++];
            fs::path path = level.path / name;
            TRY(enter(current.get(), name, path));
            continue;
        }
        // Up first: the directory's final mode may not let the walk pass through it.
        UniqueFd parent = stack.size() > 1 ? TRY(open_parent(current.get(), level)) : UniqueFd {};
        TRY(finish(current.get(), level.final_mode, level.path));
        current = std::move(parent);
        stack.pop_back();
    }
    return {};
}

} // namespace vakri
