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
#include "base/places.hpp"
#include "base/runtime.hpp"

namespace vakri {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A hand-over is a few paths; anything larger is not one of ours.
constexpr std::size_t MAX_MESSAGE = 64 * 1024;
constexpr std::string_view REFUSED_LINE = "the running agent refused the hand-over; this launch ends";
constexpr std::string_view UNANSWERED_LINE = "another instance of the agent is running and took no hand-over; this launch ends";
// The listener serves one peer at a time: each has this long, as a whole, to hand its launch over,
// so a slow or stuck process costs the next launch no more than that.
constexpr auto PEER_BOUND = std::chrono::seconds(2);
// What the listener answers once it has read a whole hand-over.
constexpr char ANSWER_ACCEPTED = 'y';
constexpr char ANSWER_REFUSED = 'n';
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr const char* OWN_LOCK_NAME = "single-instance.lock";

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
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// What poll() takes: the time left to `deadline`, never negative.
int milliseconds_left(SteadyClock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A socket as a directory and a name in it. With a directory, the socket is bound and reached
// through the directory's descriptor under /proc, a short path whatever the directory's own
// length; without one, `name` is a path of its own. `shown` is the path for messages.
struct SocketPlace {
    std::shared_ptr<const Fd> directory;
    std::string name;
    std::string shown;

    [[nodiscard]] int directory_fd() const { return directory ? directory->get() : AT_FDCWD; }
    [[nodiscard]] std::string address_path() const
    {
        return directory ? fmt::format("/proc/self/fd/{}/{}", directory->get(), name) : name;
    }
};

SocketPlace place_of_path(const std::string& path)
{
    return { nullptr, path, path };
}

Result<sockaddr_un> socket_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return Error::formatted("socket path {} is too long", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::optional<struct stat> status_of(const SocketPlace& place)
{
    struct stat info {};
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

// Waits for `events` on `fd` until `deadline`; the events that came, none at the deadline.
short wait_for(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        pollfd ready { fd, events, 0 };
        int polled = ::poll(&ready, 1, milliseconds_left(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        return polled > 0 ? ready.revents : 0;
    }
}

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
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
        if (got == 1 && answer == ANSWER_ACCEPTED && rest.empty())
            return HandOver::Accepted;
        if (got == 1 && answer == ANSWER_REFUSED)
            return HandOver::Refused;
        // Closed without an answer: an instance that is ending.
        return HandOver::Unanswered;
    }
}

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
        if (message.size() > MAX_MESSAGE)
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

// ---- where the lock is taken ----

std::string reason_of_errno(const std::filesystem::path& path)
{
    return fmt::format("{}: {}", path.string(), std::strerror(errno));
}

// The directory `dir` resolves to, open, when it is this user's; `info` describes it.
Result<Fd> open_directory_of_this_user(const std::filesystem::path& dir, struct stat& info)
{
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return Error::from(reason_of_errno(dir));
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid())
        return Error::formatted("{} is not a directory of this user", dir.string());
    return fd;
}

// The data directory, made when missing and followed through links: what counts is the directory
// it resolves to, checked on its open descriptor so nothing can be swapped in after the check.
Result<Fd> open_own_directory(const std::filesystem::path& dir)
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
Result<Fd> open_runtime_directory(const std::filesystem::path& dir)
{
    struct stat info {};
    auto fd = TRY(open_directory_of_this_user(dir, info));
    if ((info.st_mode & 022) != 0)
        return Error::formatted("{} is writable by others", dir.string());
    return fd;
}

// Our own directory under /tmp: a real directory, not a link, that we made. Whoever makes the
// name first owns it, so one that another account made is never used.
Result<Fd> open_private_directory(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from(reason_of_errno(dir));
    struct stat named {};
    if (::lstat(dir.c_str(), &named) != 0)
        return Error::from(reason_of_errno(dir));
    if (!S_ISDIR(named.st_mode))
        return Error::formatted("{} is not a directory (a link or a file) and is not used", dir.string());
    if (named.st_uid != ::getuid())
        return Error::formatted("{} was made by another account and is not used", dir.string());
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return Error::from(reason_of_errno(dir));
    if (info.st_dev != named.st_dev || info.st_ino != named.st_ino)
        return Error::formatted("{} changed while it was opened", dir.string());
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0 && (info.st_mode & 022) != 0)
        return Error::formatted("{} is writable by others", dir.string());
    return fd;
}

struct LockPlace {
    Fd directory;
    Fd lock;
    std::filesystem::path directory_path;
    std::filesystem::path lock_path;
    bool taken = false;
};

// Opens the lock file in `directory` and tries it once: a place that can hold the lock, taken
// or held by another instance; an error when it cannot hold it.
Result<LockPlace> try_lock_place(Fd directory, const std::filesystem::path& directory_path, const std::string& lock_name)
{
    auto lock_path = directory_path / lock_name;
    Fd lock(::openat(directory.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return Error::formatted("open {}: {}", lock_path.string(), std::strerror(errno));
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        return Error::formatted("{} is not a file of this user", lock_path.string());
    int locked;
    while ((locked = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (locked != 0 && errno != EWOULDBLOCK)
        return Error::formatted("lock {}: {}", lock_path.string(), std::strerror(errno));
    return LockPlace { std::move(directory), std::move(lock), directory_path, lock_path, locked == 0 };
}

// The first of the places that can hold the lock; an error naming each place and why not.
Result<LockPlace> find_lock_place(const SingleInstancePlaces& places)
{
    std::vector<std::string> reasons;
    auto attempt = [&](const std::filesystem::path& dir, Result<Fd> opened, const std::string& lock_name) -> std::optional<LockPlace> {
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

std::mutex s_process_mutex;
std::shared_ptr<SingleInstanceListener> s_process_listener;

} // namespace

struct SingleInstanceListener::Shared {
    std::mutex mutex;
    SocketPlace place;
    // The socket file this listener made, so that only it is ever removed.
    dev_t bound_device = 0;
    ino_t bound_inode = 0;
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
            Fd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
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
                answer(peer.get(), ANSWER_REFUSED);
                continue;
            }
            // Under the lock that release() takes: the callback reaches the shell, which is torn
            // down once release() has returned, so none may run during or after it. A launch
            // that finds us released gets no answer and tries again, reaching whoever comes next.
            std::lock_guard lock(mutex);
            if (released)
                return;
            answer(peer.get(), ANSWER_ACCEPTED);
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
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    shared->wake_read.reset(pipe_fds[0]);
    shared->wake_write.reset(pipe_fds[1]);
    shared->callback = std::move(callback);
    auto started = spawn_named_thread("vakri-single-instance", [shared]() { shared->serve(); });
    if (started.is_error()) {
        shared->remove_socket_file();
        return std::move(started).error().context(fmt::format("listen {}", shared->place.shown));
    }
    return shared;
}

} // namespace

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

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : m_directory(std::exchange(other.m_directory, -1))
    , m_lock(std::exchange(other.m_lock, -1))
    , m_directory_path(std::move(other.m_directory_path))
{
}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept
{
    if (this != &other) {
        close_all();
        m_directory = std::exchange(other.m_directory, -1);
        m_lock = std::exchange(other.m_lock, -1);
        m_directory_path = std::move(other.m_directory_path);
    }
    return *this;
}

InstanceGuard::~InstanceGuard()
{
    close_all();
}

void InstanceGuard::close_all()
{
    for (int* fd : { &m_directory, &m_lock }) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void InstanceGuard::hold_until_exit() &&
{
    // The descriptors stay open, and the lock with them, until the kernel closes them at exit or exec.
    m_directory = -1;
    m_lock = -1;
}

InstanceClaim claim_single_instance(const SingleInstancePlaces& places, const SecondLaunch& launch,
    std::chrono::milliseconds patience)
{
    auto deadline = SteadyClock::now() + patience;
    auto found = find_lock_place(places);
    if (found.is_error())
        return { InstanceClaim::Kind::NoLock, std::nullopt,
            "single instance: no place can hold the lock, so the agent does not start: " + found.error().chain() };
    auto place = std::move(found).value();
    auto directory = std::make_shared<Fd>(std::move(place.directory));
    // The socket, when the fixed path was not the first instance's to use, is beside its lock.
    SocketPlace beside_lock { directory, places.socket_name(), (place.directory_path / places.socket_name()).string() };
    for (;;) {
        HandOver handed;
        if (place.taken) {
            // The lock is ours, but it is only the first in this launch's places: an instance
            // started with another environment (the runtime directory set, another data
            // directory, a link that has since changed) holds its lock elsewhere. Its socket at
            // the fixed path still tells, and it takes the launch.
            handed = hand_over(places.fixed_socket, launch, deadline);
            if (handed == HandOver::NotReached) {
                beside_lock.directory.reset();
                return { InstanceClaim::Kind::First, InstanceGuard(directory->release(), place.lock.release(), place.directory_path), {} };
            }
        } else {
            handed = hand_over_at(beside_lock, launch, deadline);
            if (handed == HandOver::NotReached)
                handed = hand_over(places.fixed_socket, launch, deadline);
        }
        if (handed == HandOver::Accepted)
            return { InstanceClaim::Kind::HandedOver, std::nullopt, {} };
        if (handed == HandOver::Refused)
            return { InstanceClaim::Kind::HandOverRefused, std::nullopt, std::string(REFUSED_LINE) };
        // The instance that holds the lock may not listen yet, may be ending, or may be stopped.
        auto now = SteadyClock::now();
        if (now >= deadline)
            return { InstanceClaim::Kind::HandOverFailed, std::nullopt, std::string(UNANSWERED_LINE) };
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(RETRY_PAUSE, deadline - now));
        if (place.taken)
            continue;
        int locked;
        while ((locked = ::flock(place.lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
        if (locked != 0 && errno != EWOULDBLOCK)
            return { InstanceClaim::Kind::NoLock, std::nullopt, fmt::format("single instance: lock {}: {}", place.lock_path.string(), std::strerror(errno)) };
        place.taken = locked == 0;
    }
}

Result<std::shared_ptr<SingleInstanceListener>> SingleInstanceListener::start(const SingleInstancePlaces& places,
    const InstanceGuard& guard, SecondLaunchCallback callback)
{
    auto fixed = start(places.fixed_socket, callback);
    if (fixed.has_value())
        return fixed;
    // Our own descriptor of the lock's directory, kept as long as a socket is bound through it.
    auto directory = std::make_shared<Fd>(::fcntl(guard.directory(), F_DUPFD_CLOEXEC, 0));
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

InstanceListening listen_as_first(const SingleInstancePlaces& places, const InstanceGuard& guard,
    const SecondLaunch& launch, SecondLaunchCallback callback, std::chrono::milliseconds patience)
{
    auto fixed = SingleInstanceListener::start(places.fixed_socket, callback);
    if (fixed.has_value())
        return { InstanceClaim::Kind::First, std::move(fixed).value(), {} };
    // Two launches whose locks lie in different places both pass their claims; the one that
    // listens at the fixed path first is the agent.
    switch (hand_over(places.fixed_socket, launch, SteadyClock::now() + patience)) {
    case HandOver::Accepted:
        return { InstanceClaim::Kind::HandedOver, nullptr, {} };
    case HandOver::Refused:
        return { InstanceClaim::Kind::HandOverRefused, nullptr, std::string(REFUSED_LINE) };
    case HandOver::Unanswered:
        return { InstanceClaim::Kind::HandOverFailed, nullptr, std::string(UNANSWERED_LINE) };
    case HandOver::NotReached:
        break;
    }
    auto beside = SingleInstanceListener::start(places, guard, std::move(callback));
    if (beside.is_error())
        return { InstanceClaim::Kind::First, nullptr, beside.error().chain() };
    return { InstanceClaim::Kind::First, std::move(beside).value(), {} };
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
