#pragma once

// What both sides of the hand-over share: where a socket lies, how its address is made, the
// checks that a socket and a peer are this user's, and the bounded wait. Only the single-instance
// files include this.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "shell/hand_over.hpp"

namespace vakri {

using SteadyClock = std::chrono::steady_clock;

// A hand-over is a few paths; anything larger is not one of ours.
inline constexpr std::size_t HAND_OVER_MAX_MESSAGE = 64 * 1024;
// What the listener answers once it has read a whole hand-over.
inline constexpr char HAND_OVER_ACCEPTED = 'y';
inline constexpr char HAND_OVER_REFUSED = 'n';

// A socket as a directory and a name in it. With a directory, the socket is bound and reached
// through the directory's descriptor under /proc, a short path whatever the directory's own
// length; without one, `name` is a path of its own. `shown` is the path for messages.
struct SocketPlace {
    std::shared_ptr<const UniqueFd> directory;
    std::string name;
    std::string shown;

    [[nodiscard]] int directory_fd() const { return directory ? directory->get() : AT_FDCWD; }
    [[nodiscard]] std::string address_path() const;
};

[[nodiscard]] SocketPlace place_of_path(const std::string& path);
[[nodiscard]] Result<sockaddr_un> socket_address(const std::string& path);
[[nodiscard]] std::optional<struct stat> status_of(const SocketPlace& place);
[[nodiscard]] bool is_socket_of_this_user(const SocketPlace& place);
[[nodiscard]] bool peer_is_this_user(int fd);

// What poll() takes: the time left to `deadline`, never negative.
[[nodiscard]] int milliseconds_left(SteadyClock::time_point deadline);

// Waits for `events` on `fd` until `deadline`; the events that came, none at the deadline.
short wait_for(int fd, short events, SteadyClock::time_point deadline);

// hand_over() to a socket given as a place.
[[nodiscard]] HandOver hand_over_at(const SocketPlace& place, const SecondLaunch& launch, SteadyClock::time_point deadline);

} // namespace vakri
