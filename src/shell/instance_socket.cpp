/*
 * Turns a SocketPlace into a socket address, checks that socket file and peer belong to this user,
 * and bounds waits by a deadline.
 */
#include "shell/instance_socket.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vakri {

int milliseconds_left(SteadyClock::time_point deadline)
{
    // Rounded up: 0.4 ms left gives 1, where truncating to 0 would make poll() spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A passed deadline gives 0, since poll() takes a negative timeout as endless.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string SocketPlace::address_path() const
{
    return directory ? fmt::format("/proc/self/fd/{}/{}", directory->get(), name) : name;
}

SocketPlace place_of_path(const std::string& path)
{
    return { nullptr, path, path };
}

Result<sockaddr_un> socket_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Equal length fails too, as the terminating NUL needs a byte: of Linux's 108, a path may use
    // 107.
    if (path.size() >= sizeof address.sun_path)
        return Error::formatted("socket path {} is too long", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<struct stat> status_of(const SocketPlace& place)
{
    struct stat info {};
    // A link is described itself, so one pointing at a socket fails the S_ISSOCK check below.
    if (::fstatat(place.directory_fd(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return info;
}

bool is_socket_of_this_user(const SocketPlace& place)
{
    auto info = status_of(place);
    return info && S_ISSOCK(info->st_mode) && info->st_uid == ::getuid();
}

bool peer_is_this_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

short wait_for(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        pollfd ready { fd, events, 0 };
        int polled = ::poll(&ready, 1, milliseconds_left(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        // A failed poll() also gives 0, like a timeout; POLLERR or POLLHUP may come back
        // unrequested.
        return polled > 0 ? ready.revents : 0;
    }
}

} // namespace vakri
