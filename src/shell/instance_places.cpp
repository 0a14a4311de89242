#include "shell/instance_places.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/places.hpp"

namespace vakri {

namespace {

constexpr const char* OWN_LOCK_NAME = "single-instance.lock";

std::string reason_of_errno(const std::filesystem::path& path)
{
    return fmt::format("{}: {}", path.string(), std::strerror(errno));
}

// The directory `dir` resolves to, open, when it is this user's; `info` describes it.
Result<UniqueFd> open_directory_of_this_user(const std::filesystem::path& dir, struct stat& info)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return Error::from(reason_of_errno(dir));
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid())
        return Error::formatted("{} is not a directory of this user", dir.string());
    return fd;
}

// The data directory, made when missing and followed through links: what counts is the directory
// it resolves to, checked on its open descriptor so nothing can be swapped in after the check.
Result<UniqueFd> open_own_directory(const std::filesystem::path& dir)
{
    (void)create_owner_only_directories(dir);
    struct stat info {};
    auto fd = TRY(open_directory_of_this_user(dir, info));
    // Ours but wider than owner-only: narrowed, as start-up narrows it anyway. Deciding it cannot
    // hold the lock instead would put the lock elsewhere only until the next start.
    if ((info.st_mode & 077) != 0 && (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &info) != 0) && (info.st_mode & 022) != 0)
        return Error::formatted("{} is writable by others", dir.string());
    return fd;
}

// The runtime directory: used as it is, only when it is ours and nobody else can write to it.
Result<UniqueFd> open_runtime_directory(const std::filesystem::path& dir)
{
    struct stat info {};
    auto fd = TRY(open_directory_of_this_user(dir, info));
    if ((info.st_mode & 022) != 0)
        return Error::formatted("{} is writable by others", dir.string());
    return fd;
}

// Our own directory under /tmp: a real directory, not a link, that we made. Whoever makes the
// name first owns it, so one that another account made is never used.
Result<UniqueFd> open_private_directory(const std::filesystem::path& dir)
{
    auto made = create_owner_only_directories(dir);
    struct stat named {};
    if (::lstat(dir.c_str(), &named) != 0)
        return made.is_error() ? std::move(made).error() : Error::from(reason_of_errno(dir));
    if (!S_ISDIR(named.st_mode))
        return Error::formatted("{} is not a directory (a link or a file) and is not used", dir.string());
    if (named.st_uid != ::getuid())
        return Error::formatted("{} was made by another account and is not used", dir.string());
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return Error::from(reason_of_errno(dir));
    if (info.st_dev != named.st_dev || info.st_ino != named.st_ino)
        return Error::formatted("{} changed while it was opened", dir.string());
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0 && (info.st_mode & 022) != 0)
        return Error::formatted("{} is writable by others", dir.string());
    return fd;
}

// Opens the lock file in `directory` and tries it once: a place that can hold the lock, taken
// or held by another instance; an error when it cannot hold it.
Result<LockPlace> try_lock_place(UniqueFd directory, const std::filesystem::path& directory_path, const std::string& lock_name)
{
    auto lock_path = directory_path / lock_name;
    UniqueFd lock(::openat(directory.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return Error::formatted("open {}: {}", lock_path.string(), std::strerror(errno));
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        return Error::formatted("{} is not a file of this user", lock_path.string());
    // Just made under a umask that took the owner's bits: as it is, no later launch could open it.
    if ((info.st_mode & 0600) != 0600 && ::fchmod(lock.get(), 0600) != 0)
        return Error::formatted("make {} owner-only: {}", lock_path.string(), std::strerror(errno));
    int locked;
    while ((locked = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (locked != 0 && errno != EWOULDBLOCK)
        return Error::formatted("lock {}: {}", lock_path.string(), std::strerror(errno));
    return LockPlace { std::move(directory), std::move(lock), directory_path, lock_path, locked == 0 };
}

} // namespace

Result<LockPlace> find_lock_place(const SingleInstancePlaces& places)
{
    std::vector<std::string> reasons;
    auto attempt = [&](const std::filesystem::path& dir, Result<UniqueFd> opened, const std::string& lock_name) -> std::optional<LockPlace> {
        if (opened.is_error()) {
            reasons.push_back(fmt::format("{}: {}", (dir / lock_name).string(), opened.error().chain()));
            return std::nullopt;
        }
        auto place = try_lock_place(std::move(opened).value(), dir, lock_name);
        if (place.has_value())
            return std::move(place).value();
        reasons.push_back(place.error().chain());
        return std::nullopt;
    };
    if (places.own_dir.empty())
        reasons.emplace_back("the user has no data directory");
    else if (auto place = attempt(places.own_dir, open_own_directory(places.own_dir), OWN_LOCK_NAME))
        return std::move(*place);
    if (!places.runtime_dir.empty()) {
        if (auto place = attempt(places.runtime_dir, open_runtime_directory(places.runtime_dir), places.shared_lock_name()))
            return std::move(*place);
    }
    if (!places.private_dir.empty()) {
        if (auto place = attempt(places.private_dir, open_private_directory(places.private_dir), places.shared_lock_name()))
            return std::move(*place);
    }
    std::string joined;
    for (const auto& reason : reasons)
        joined += (joined.empty() ? "" : "; ") + reason;
    return Error::from(joined);
}

std::string SingleInstancePlaces::socket_name() const
{
    return std::filesystem::path(fixed_socket).filename().string();
}

std::filesystem::path SingleInstancePlaces::lock_file() const
{
    return own_dir / OWN_LOCK_NAME;
}

std::string SingleInstancePlaces::shared_lock_name() const
{
    return std::filesystem::path(socket_name()).replace_extension(".lock").string();
}

SingleInstancePlaces single_instance_places(std::string_view identifier, std::filesystem::path own_dir)
{
    SingleInstancePlaces places { single_instance_socket_path(identifier), std::move(own_dir), {}, {} };
    // The base directory rules count only an absolute path.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        places.runtime_dir = runtime;
    places.private_dir = fmt::format("/tmp/vakri-print-{}", ::getuid());
    return places;
}

void InstanceGuard::hold_until_exit() &&
{
    // The descriptors stay open, and the lock with them, until the kernel closes them at exit or exec.
    (void)m_directory.release();
    (void)m_lock.release();
}

} // namespace vakri
