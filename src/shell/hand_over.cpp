#include "shell/hand_over.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "shell/instance_socket.hpp"

namespace vakri {

HandOver hand_over_at(const SocketPlace& place, const SecondLaunch& launch, SteadyClock::time_point deadline)
{
    // Only our own socket: a link or another account's socket is never connected to. In a sticky
    // directory such as /tmp, or one only we can write to, nobody else can replace our socket
    // between this look and the connect.
    if (!is_socket_of_this_user(place))
        return HandOver::NotReached;
    auto address = socket_address(place.address_path());
    if (address.is_error())
        return HandOver::NotReached;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return HandOver::NotReached;
    // Not blocking: when a stopped or busy instance's queue is full the connect fails at once
    // (EAGAIN), and the caller tries again while its patience lasts.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0) {
        if (errno != EINPROGRESS || (wait_for(fd.get(), POLLOUT, deadline) & POLLOUT) == 0)
            return HandOver::NotReached;
        int failed = 0;
        socklen_t length = sizeof failed;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failed, &length) != 0 || failed != 0)
            return HandOver::NotReached;
    }
    // A listener of another user is not our instance: hand it nothing.
    if (!peer_is_this_user(fd.get()))
        return HandOver::NotReached;

    nlohmann::json message = { { "args", launch.args }, { "cwd", launch.cwd } };
    auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string_view rest = text;
    while (!rest.empty()) {
        short ready = wait_for(fd.get(), POLLOUT | POLLIN, deadline);
        if (ready == 0)
            return HandOver::Unanswered;
        // An answer before the whole message is a refusal (one over the size limit); an end is one too.
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0)
            break;
        ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // The end of the message is the end of what we send.
    if (rest.empty())
        ::shutdown(fd.get(), SHUT_WR);
    for (;;) {
        if (wait_for(fd.get(), POLLIN, deadline) == 0)
            return HandOver::Unanswered;
        char answer = 0;
        ssize_t got = ::recv(fd.get(), &answer, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 1 && answer == HAND_OVER_ACCEPTED && rest.empty())
            return HandOver::Accepted;
        if (got == 1 && answer == HAND_OVER_REFUSED)
            return HandOver::Refused;
        // Closed without an answer: an instance that is ending.
        return HandOver::Unanswered;
    }
}

std::string single_instance_socket_path(std::string_view identifier)
{
    std::string name(identifier);
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    return "/tmp/" + name + "_si.sock";
}

HandOver hand_over(const std::string& path, const SecondLaunch& launch, std::chrono::steady_clock::time_point deadline)
{
    return hand_over_at(place_of_path(path), launch, deadline);
}

bool notify_running_instance(const std::string& path, const SecondLaunch& launch)
{
    return hand_over(path, launch, SteadyClock::now() + std::chrono::seconds(10)) == HandOver::Accepted;
}

} // namespace vakri
