#include "update/update_leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/update_support.hpp"

namespace vakri {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_PREFIX = ".vakri-update-";
// The mark: a file that only make_staging_directory writes, naming the install it serves. The
// install's name in it keeps one install's clean-up away from another's staging directory in the
// shared temporary directory.
constexpr const char* MARK_NAME = "vakri-update-staging";

std::string mark_text(const fs::path& install)
{
    return fmt::format("staging directory of a vakri-print update of {}\n", install.string());
}

// A name that mkdtemp made from STAGING_PREFIX and six X's.
bool is_staging_name(std::string_view name)
{
    if (name.size() != STAGING_PREFIX.size() + 6 || !name.starts_with(STAGING_PREFIX))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(STAGING_PREFIX.size()), name.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// True when `name` in `dir_fd` is a directory, not a link, holding the mark of `install`, both
// this account's. Another account can copy the mark's text into a directory of its own in the
// shared temporary directory; what lies in that one is not ours to remove.
bool carries_mark(int dir_fd, const std::string& name, const std::string& expected)
{
    UniqueFd staging(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!staging.valid() || ::fstat(staging.get(), &info) != 0 || info.st_uid != ::geteuid())
        return false;
    UniqueFd mark(::openat(staging.get(), MARK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!mark.valid() || ::fstat(mark.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || static_cast<std::size_t>(info.st_size) != expected.size())
        return false;
    std::string text(expected.size() + 1, '\0');
    ssize_t got = ::read(mark.get(), text.data(), text.size());
    return got == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
}

// The marked staging directories of `install` in `dir`.
std::vector<fs::path> marked_in(const fs::path& dir, const fs::path& install, std::vector<std::string>& failures)
{
    std::vector<fs::path> found;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT)
            failures.push_back(system_failure(fmt::format("read {}", dir.string()), errno).chain());
        return found;
    }
    auto names = entry_names(fd.get(), dir);
    if (names.is_error()) {
        failures.push_back(names.error().chain());
        return found;
    }
    std::string expected = mark_text(install);
    for (const auto& name : *names) {
        if (is_staging_name(name) && carries_mark(fd.get(), name, expected))
            found.push_back(dir / name);
    }
    return found;
}

} // namespace

Result<fs::path> make_staging_directory(const fs::path& parent, const fs::path& install_dir)
{
    std::string pattern = (parent / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return system_failure(fmt::format("create a staging directory in {}", parent.string()), errno);
    fs::path staging(pattern);
    std::string text = mark_text(normalized(install_dir));
    UniqueFd mark(::open((staging / MARK_NAME).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool written = mark.valid() && ::write(mark.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) {
        int error = errno;
        std::vector<std::string> ignored;
        remove_tree(staging, ignored);
        return system_failure(fmt::format("mark the staging directory {}", staging.string()), error);
    }
    return staging;
}

void remove_tree(const fs::path& path, std::vector<std::string>& failures)
{
    auto failed = [&](const fs::path& at, int error) {
        failures.push_back(fmt::format("{}: {}", at.string(), std::strerror(error)));
    };
    UniqueFd top(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        if (errno != ENOENT)
            failed(path.parent_path(), errno);
        return;
    }
    std::vector<WalkLevel> stack;
    UniqueFd current;
    // Removes a file or a link at once; opens a directory and puts it on the stack.
    auto enter = [&](int dir_fd, const std::string& name, const fs::path& at) {
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failed(at, errno);
            return;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                failed(at, errno);
            return;
        }
        // A failure here shows as the opening's, the listing's or the removal's.
        if ((info.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmodat(dir_fd, name.c_str(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat parent {};
        if (fd.get() < 0 || ::fstat(dir_fd, &parent) != 0) {
            failed(at, errno);
            return;
        }
        auto names = entry_names(fd.get(), at);
        if (names.is_error()) {
            failures.push_back(names.error().chain());
            return;
        }
        stack.push_back({ at, name, parent.st_dev, parent.st_ino, 0, std::move(names).value(), 0, failures.size() });
        current = std::move(fd);
    };

    enter(top.get(), path.filename().string(), path);
    while (!stack.empty()) {
        WalkLevel& level = stack.back();
        if (level.next < level.names.size()) {
            std::string name = level.names[level.next++];
            enter(current.get(), name, level.path / name);
            continue;
        }
        UniqueFd parent;
        if (stack.size() > 1) {
            auto above = open_parent(current.get(), level);
            if (above.is_error()) {
                // Whatever lies above now is not what the walk listed: nothing more is removed.
                failures.push_back(above.error().chain());
                return;
            }
            parent = std::move(above).value();
        }
        int parent_fd = stack.size() > 1 ? parent.get() : top.get();
        if (failures.size() == level.failures_before && ::unlinkat(parent_fd, level.name.c_str(), AT_REMOVEDIR) != 0
            && errno != ENOENT)
            failed(level.path, errno);
        current = std::move(parent);
        stack.pop_back();
    }
}

std::vector<std::string> clean_up_leftovers(const fs::path& install_dir)
{
    fs::path install = normalized(install_dir);
    std::vector<std::string> failures;
    std::vector<fs::path> places { install.parent_path() };
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (!error && normalized(temporary) != install.parent_path())
        places.push_back(normalized(temporary));
    for (const auto& place : places) {
        for (const auto& leftover : marked_in(place, install, failures))
            remove_tree(leftover, failures);
    }
    if (!failures.empty())
        update_service_log().warn("could not remove what an earlier update left: {}", fmt::join(failures, "; "));
    return failures;
}

} // namespace vakri
