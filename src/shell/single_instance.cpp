#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log_format.hpp"
#include "base/runtime.hpp"

namespace vakri {

namespace {

// A hand-over is a few paths; anything larger is not one of ours.
constexpr std::size_t MAX_MESSAGE = 64 * 1024;
constexpr int READ_TIMEOUT_MS = 2000;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) { }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    [[nodiscard]] int get() const { return m_fd; }
    void release() { m_fd = -1; }

private:
    int m_fd;
};

Result<sockaddr_un> socket_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return Error::formatted("socket path {} is too long", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool is_socket_of_this_user(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

bool peer_is_this_user(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

bool send_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads until the peer closes, within a size limit and a time limit per read.
std::optional<std::string> read_message(int fd)
{
    std::string message;
    char buffer[4096];
    for (;;) {
        pollfd ready { fd, POLLIN, 0 };
        int polled = ::poll(&ready, 1, READ_TIMEOUT_MS);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return message;
        message.append(buffer, static_cast<std::size_t>(count));
        if (message.size() > MAX_MESSAGE)
            return std::nullopt;
    }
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

std::mutex s_process_mutex;
std::shared_ptr<SingleInstanceListener> s_process_listener;

} // namespace

struct SingleInstanceListener::Shared {
    std::mutex mutex;
    std::string path;
    Fd listening;
    Fd wake_read;
    Fd wake_write;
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
            Fd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0)
                continue;
            if (!peer_is_this_user(peer.get())) {
                main_log().warn("single instance: refused a connection from another user");
                continue;
            }
            auto message = read_message(peer.get());
            auto launch = message ? parse_launch(*message) : std::nullopt;
            if (!launch) {
                main_log().warn("single instance: ignored a malformed hand-over");
                continue;
            }
            peer.reset();
            // Under the lock that release() takes: the callback reaches the shell, which is torn
            // down once release() has returned, so none may run during or after it.
            std::lock_guard lock(mutex);
            if (released)
                return;
            callback(std::move(*launch));
        }
    }
};

std::string single_instance_socket_path(std::string_view identifier)
{
    std::string name(identifier);
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    return "/tmp/" + name + "_si.sock";
}

bool notify_running_instance(const std::string& path, const SecondLaunch& launch)
{
    // Only our own socket: a link or another account's socket is never connected to. In a sticky
    // directory such as /tmp nobody else can replace our socket between this look and the connect.
    if (!is_socket_of_this_user(path))
        return false;
    auto address = socket_address(path);
    if (address.is_error())
        return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un)) != 0)
        return false;
    // A listener of another user is not our instance: hand it nothing.
    if (!peer_is_this_user(fd.get()))
        return false;
    nlohmann::json message = { { "args", launch.args }, { "cwd", launch.cwd } };
    if (!send_all(fd.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)))
        return false;
    return ::shutdown(fd.get(), SHUT_WR) == 0;
}

std::string SingleInstancePlaces::own_socket() const
{
    return (own_dir / std::filesystem::path(fixed_socket).filename()).string();
}

std::filesystem::path SingleInstancePlaces::lock_file() const
{
    return own_dir / "single-instance.lock";
}

Result<std::optional<InstanceGuard>> InstanceGuard::try_take(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return Error::formatted("open {}: {}", path.string(), std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        return Error::formatted("{} is not a file of this user", path.string());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<InstanceGuard>();
        if (errno != EINTR)
            return Error::formatted("lock {}: {}", path.string(), std::strerror(errno));
    }
    int held = fd.get();
    fd.release();
    return std::optional<InstanceGuard>(InstanceGuard(held));
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceGuard::~InstanceGuard()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void InstanceGuard::hold_until_exit() &&
{
    // The descriptor stays open, and the lock with it, until the kernel closes it at exit or exec.
    m_fd = -1;
}

InstanceClaim claim_single_instance(const SingleInstancePlaces& places, const SecondLaunch& launch,
    std::chrono::milliseconds patience)
{
    const auto& dir = places.own_dir;
    ::mkdir(dir.parent_path().c_str(), 0700);
    std::error_code ignored;
    std::filesystem::create_directories(dir.parent_path(), ignored);
    ::mkdir(dir.c_str(), 0700);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return { InstanceClaim::Kind::NoGuard, std::nullopt, fmt::format("{} is not a directory of this user", dir.string()) };
    ::chmod(dir.c_str(), 0700);

    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto taken = InstanceGuard::try_take(places.lock_file());
        if (taken.is_error())
            return { InstanceClaim::Kind::NoGuard, std::nullopt, taken.error().chain() };
        if (taken->has_value())
            return { InstanceClaim::Kind::First, std::move(*taken), {} };
        // The own directory's socket first: when it exists, the fixed path was not ours to use.
        if (notify_running_instance(places.own_socket(), launch) || notify_running_instance(places.fixed_socket, launch))
            return { InstanceClaim::Kind::HandedOver, std::nullopt, {} };
        // The instance that holds the lock may not listen yet, or may be ending.
        if (std::chrono::steady_clock::now() >= deadline)
            return { InstanceClaim::Kind::HandOverFailed, std::nullopt, "another instance of the agent is running and took no hand-over; this launch ends" };
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::start(const SingleInstancePlaces& places,
    SecondLaunchCallback callback)
{
    auto fixed = start(places.fixed_socket, callback);
    if (fixed.has_value())
        return fixed;
    auto own = start(places.own_socket(), std::move(callback));
    if (own.is_error())
        return Error::formatted("{}; {}", fixed.error().chain(), own.error().chain());
    return own;
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::start(std::string path, SecondLaunchCallback callback)
{
    auto address = TRY(socket_address(path));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return Error::formatted("single instance socket: {}", std::strerror(errno));
    auto bind_path = [&]() { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    if (!bind_path()) {
        if (errno != EADDRINUSE)
            return Error::formatted("bind {}: {}", path, std::strerror(errno));
        // Only a socket of this user that nobody listens on is stale: a crashed instance's.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != getuid())
            return Error::formatted("{} is held by something that is not this user's socket", path);
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != ECONNREFUSED)
            return Error::formatted("{} has a live listener", path);
        ::unlink(path.c_str());
        if (!bind_path())
            return Error::formatted("bind {}: {}", path, std::strerror(errno));
    }
    // Other users may not even connect; the peer check stays for the case where they can.
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 8) != 0) {
        int saved = errno;
        ::unlink(path.c_str());
        return Error::formatted("listen {}: {}", path, std::strerror(saved));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::unlink(path.c_str());
        return Error::formatted("single instance pipe: {}", std::strerror(errno));
    }
    auto shared = std::make_shared<Shared>();
    shared->path = std::move(path);
    shared->listening = std::move(fd);
    shared->wake_read.reset(pipe_fds[0]);
    shared->wake_write.reset(pipe_fds[1]);
    shared->callback = std::move(callback);
    std::thread([shared]() {
        set_thread_name("vakri-single-instance");
        shared->serve();
    }).detach();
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
    ::unlink(m_shared->path.c_str());
    // The thread owns the descriptors through `m_shared` and closes them when it ends; the wake
    // byte ends it, and shutting the socket down refuses new peers at once.
    ::shutdown(m_shared->listening.get(), SHUT_RDWR);
    char wake = 1;
    [[maybe_unused]] auto ignored = ::write(m_shared->wake_write.get(), &wake, 1);
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::listen_again() const
{
    std::string path;
    SecondLaunchCallback callback;
    {
        std::lock_guard lock(m_shared->mutex);
        path = m_shared->path;
        callback = m_shared->callback;
    }
    return start(std::move(path), std::move(callback));
}

void set_process_single_instance(std::shared_ptr<SingleInstanceListener> listener)
{
    std::lock_guard lock(s_process_mutex);
    s_process_listener = std::move(listener);
}

void release_single_instance()
{
    std::lock_guard lock(s_process_mutex);
    if (s_process_listener)
        s_process_listener->release();
}

void relisten_single_instance()
{
    std::lock_guard lock(s_process_mutex);
    if (!s_process_listener)
        return;
    auto again = s_process_listener->listen_again();
    if (again.is_error()) {
        main_log().warn("single instance: a second launch cannot hand over: {}", again.error().chain());
        return;
    }
    s_process_listener = std::move(again).value();
}

} // namespace vakri
