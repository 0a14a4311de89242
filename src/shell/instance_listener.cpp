#include "shell/instance_listener.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log_format.hpp"
#include "base/runtime.hpp"
#include "shell/instance_socket.hpp"

namespace vakri {

namespace {

// The listener serves one peer at a time: each has this long, as a whole, to hand its launch over,
// so a slow or stuck process costs the next launch no more than that.
constexpr auto PEER_BOUND = std::chrono::seconds(2);

enum class Read { Whole, Oversized, Unfinished, Woken };

// Reads one hand-over to its end within the size limit and by `deadline`; a byte on `wake` stops it.
Read read_message(int fd, int wake, SteadyClock::time_point deadline, std::string& message)
{
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { wake, POLLIN, 0 } };
        int polled = ::poll(fds, 2, milliseconds_left(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0 || (polled == 0 && SteadyClock::now() >= deadline))
            return Read::Unfinished;
        if (fds[1].revents != 0)
            return Read::Woken;
        if (fds[0].revents == 0)
            continue;
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count < 0)
            return Read::Unfinished;
        if (count == 0)
            return Read::Whole;
        message.append(buffer, static_cast<std::size_t>(count));
        if (message.size() > HAND_OVER_MAX_MESSAGE)
            return Read::Oversized;
    }
}

void answer(int fd, char byte)
{
    // A fresh connection's buffer has room for one byte; a peer that is gone is no matter.
    [[maybe_unused]] auto sent = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::optional<SecondLaunch> parse_launch(const std::string& text)
{
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("args") || !json["args"].is_array() || !json.contains("cwd")
        || !json["cwd"].is_string())
        return std::nullopt;
    SecondLaunch launch;
    for (const auto& arg : json["args"]) {
        if (!arg.is_string())
            return std::nullopt;
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = json["cwd"].get<std::string>();
    return launch;
}

} // namespace

struct SingleInstanceListener::Shared {
    std::mutex mutex;
    SocketPlace place;
    // The socket file this listener made, so that only it is ever removed.
    dev_t bound_device = 0;
    ino_t bound_inode = 0;
    UniqueFd listening;
    UniqueFd wake_read;
    UniqueFd wake_write;
    bool released = false;
    SecondLaunchCallback callback;

    void serve()
    {
        for (;;) {
            pollfd fds[2] = { { listening.get(), POLLIN, 0 }, { wake_read.get(), POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            UniqueFd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (peer.get() < 0)
                continue;
            if (!peer_is_this_user(peer.get())) {
                main_log().warn("single instance: refused a connection from another user");
                continue;
            }
            std::string message;
            auto read = read_message(peer.get(), wake_read.get(), SteadyClock::now() + PEER_BOUND, message);
            if (read == Read::Woken)
                return;
            if (read == Read::Unfinished) {
                main_log().warn("single instance: dropped a hand-over that did not end in time");
                continue;
            }
            auto launch = read == Read::Whole ? parse_launch(message) : std::nullopt;
            if (!launch) {
                main_log().warn("single instance: refused a malformed hand-over");
                answer(peer.get(), HAND_OVER_REFUSED);
                continue;
            }
            // Under the lock that release() takes: the callback reaches the shell, which is torn
            // down once release() has returned, so none may run during or after it. A launch
            // that finds us released gets no answer and tries again, reaching whoever comes next.
            std::lock_guard lock(mutex);
            if (released)
                return;
            answer(peer.get(), HAND_OVER_ACCEPTED);
            peer.reset();
            callback(std::move(*launch));
        }
    }

    void remove_socket_file() const
    {
        auto info = status_of(place);
        if (info && info->st_dev == bound_device && info->st_ino == bound_inode)
            ::unlinkat(place.directory_fd(), place.name.c_str(), 0);
    }
};

namespace {

Result<std::shared_ptr<SingleInstanceListener::Shared>> bind_and_serve(SocketPlace place, SecondLaunchCallback callback)
{
    auto address = TRY(socket_address(place.address_path()));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return Error::formatted("single instance socket: {}", std::strerror(errno));
    auto bind_path = [&]() { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    if (!bind_path()) {
        if (errno != EADDRINUSE)
            return Error::formatted("bind {}: {}", place.shown, std::strerror(errno));
        // Only a socket of this user that nobody listens on is stale: a crashed instance's. The
        // probe does not wait on a live listener's full queue.
        if (!is_socket_of_this_user(place))
            return Error::formatted("{} is held by something that is not this user's socket", place.shown);
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != ECONNREFUSED)
            return Error::formatted("{} has a live listener", place.shown);
        ::unlinkat(place.directory_fd(), place.name.c_str(), 0);
        if (!bind_path())
            return Error::formatted("bind {}: {}", place.shown, std::strerror(errno));
    }
    auto shared = std::make_shared<SingleInstanceListener::Shared>();
    shared->place = std::move(place);
    auto bound = status_of(shared->place);
    if (bound) {
        shared->bound_device = bound->st_dev;
        shared->bound_inode = bound->st_ino;
    }
    // Other users may not even connect; the peer check stays for the case where they can.
    ::fchmodat(shared->place.directory_fd(), shared->place.name.c_str(), 0600, 0);
    if (::listen(fd.get(), 8) != 0) {
        int saved = errno;
        shared->remove_socket_file();
        return Error::formatted("listen {}: {}", shared->place.shown, std::strerror(saved));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        shared->remove_socket_file();
        return Error::formatted("single instance pipe: {}", std::strerror(errno));
    }
    shared->listening = std::move(fd);
    shared->wake_read = UniqueFd(pipe_fds[0]);
    shared->wake_write = UniqueFd(pipe_fds[1]);
    shared->callback = std::move(callback);
    auto started = spawn_named_thread("vakri-single-instance", [shared]() { shared->serve(); });
    if (started.is_error()) {
        shared->remove_socket_file();
        return std::move(started).error().context(fmt::format("listen {}", shared->place.shown));
    }
    return shared;
}

} // namespace

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::start(const SingleInstancePlaces& places,
    const InstanceGuard& guard, SecondLaunchCallback callback)
{
    auto fixed = start(places.fixed_socket, callback);
    if (fixed.has_value())
        return fixed;
    // Our own descriptor of the lock's directory, kept as long as a socket is bound through it.
    auto directory = std::make_shared<UniqueFd>(::fcntl(guard.directory(), F_DUPFD_CLOEXEC, 0));
    if (directory->get() < 0)
        return Error::formatted("{}; {}: {}", fixed.error().chain(), guard.directory_path().string(), std::strerror(errno));
    SocketPlace beside_lock { std::move(directory), places.socket_name(), (guard.directory_path() / places.socket_name()).string() };
    auto own = bind_and_serve(std::move(beside_lock), std::move(callback));
    if (own.is_error())
        return Error::formatted("{}; {}", fixed.error().chain(), own.error().chain());
    return std::shared_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(own).value()));
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::start(std::string path, SecondLaunchCallback callback)
{
    auto shared = TRY(bind_and_serve(place_of_path(path), std::move(callback)));
    return std::shared_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(shared)));
}

SingleInstanceListener::~SingleInstanceListener()
{
    release();
}

void SingleInstanceListener::release()
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->released)
        return;
    m_shared->released = true;
    m_shared->remove_socket_file();
    // The thread owns the descriptors through `m_shared` and closes them when it ends; the wake
    // byte ends it, and shutting the socket down refuses new peers at once.
    ::shutdown(m_shared->listening.get(), SHUT_RDWR);
    char wake = 1;
    [[maybe_unused]] auto ignored = ::write(m_shared->wake_write.get(), &wake, 1);
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::listen_again() const
{
    SocketPlace place;
    SecondLaunchCallback callback;
    {
        std::lock_guard lock(m_shared->mutex);
        place = m_shared->place;
        callback = m_shared->callback;
    }
    auto shared = TRY(bind_and_serve(std::move(place), std::move(callback)));
    return std::shared_ptr<SingleInstanceListener>(new SingleInstanceListener(std::move(shared)));
}

} // namespace vakri
