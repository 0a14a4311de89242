/*
 * Runs an HTTP CONNECT proxy on a loopback port, with one thread that accepts and one more for
 * each connection. A connection thread reads the request head, records the target, and then either
 * refuses or connects to a local port and copies bytes both ways. Each poll also watches a wake
 * pipe: the destructor writes one byte that nobody reads, so the pipe stays readable and stops
 * every thread. ProxyEnvironment stands apart and sets the process's proxy variables for as long
 * as it lives.
 */
#include "support/connect_proxy.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vakri::test {

namespace {

std::string reason_of(int status)
{
    switch (status) {
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Refused";
    }
}

// send may take only part of the data, so what is left is sent again until nothing remains.
// MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would end the process.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The mutex guards `targets` and `threads`. The other fields are set before the accept thread
// starts and stay unchanged while threads run, so they are read without it.
struct ConnectProxy::State {
    std::optional<int> refuse_with;
    int listener = -1;
    int wake[2] = { -1, -1 };
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::thread> threads;

    // Waits until `fd` is readable or the proxy stops; false when stopping.
    bool wait_readable(int fd) const
    {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
        // A poll broken off by a signal is simply repeated; there is no time limit.
        while (::poll(fds, 2, -1) < 0) { }
        // Stopping wins when both are readable, so pending data does not keep a thread going.
        return (fds[1].revents & POLLIN) == 0;
    }

    void serve(int client)
    {
        std::string head;
        char buffer[16384];
        // The head may arrive in several pieces, so reading goes on until its closing blank line
        // is there.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(client))
                return;
            auto got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // "CONNECT host:port HTTP/1.1"
        auto first_space = head.find(' ');
        auto second_space = head.find(' ', first_space + 1);
        std::string method = head.substr(0, first_space);
        std::string target = head.substr(first_space + 1, second_space - first_space - 1);
        {
            // Recorded before the decision below, so refused targets are listed as well.
            std::lock_guard lock(mutex);
            targets.push_back(target);
        }
        auto colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        // A target without a colon gets port 0, which the check below turns down.
        int port_number = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
        // Never a way out of the machine.
        bool loopback = host == "127.0.0.1" || host == "localhost";
        // A status given to the constructor applies to every request, whatever it asks for.
        // Otherwise 403 refuses anything but a CONNECT to a local port, and 0 means go ahead.
        int status = refuse_with ? *refuse_with : (method != "CONNECT" || !loopback || port_number <= 0 ? 403 : 0);
        if (status != 0) {
            std::string extra = status == 407 ? "Proxy-Authenticate: Basic realm=\"proxy\"\r\n" : "";
            send_all(client, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, reason_of(status), extra));
            return;
        }
        int upstream = connect_loopback(static_cast<std::uint16_t>(port_number));
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (send_all(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n")) {
            // Anything the client sent after its request head belongs to the tunnel.
            auto rest = head.substr(head.find("\r\n\r\n") + 4);
            // Without this, bytes that came in the same read as the head would never reach the
            // other side.
            if (rest.empty() || send_all(upstream, rest))
                relay(client, upstream);
        }
        ::close(upstream);
    }

    void relay(int a, int b) const
    {
        char buffer[16384];
        pollfd fds[3] = { { a, POLLIN, 0 }, { b, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
        for (;;) {
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[2].revents & POLLIN)
                return;
            for (int side = 0; side < 2; ++side) {
                // A hang-up sets revents too, so it goes on to recv, which then reports the end.
                if (fds[side].revents == 0)
                    continue;
                auto got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                // `1 - side` is the opposite end. When one end closes or fails, the whole tunnel
                // ends, in both directions.
                if (got <= 0 || !send_all(fds[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(got))))
                    return;
            }
        }
    }

    void accept_loop()
    {
        while (wait_readable(listener)) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Held while the thread is added, because the destructor moves entries out of the same
            // vector.
            std::lock_guard lock(mutex);
            threads.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }
};

ConnectProxy::ConnectProxy(std::optional<int> refuse_with) : m_state(std::make_shared<State>())
{
    auto& state = *m_state;
    state.refuse_with = refuse_with;
    if (::pipe2(state.wake, O_CLOEXEC) != 0)
        throw std::runtime_error("proxy: pipe");
    state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system choose a free port, which getsockname then reports.
    if (state.listener < 0 || ::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(state.listener, 16) != 0 || ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(std::string("proxy: listen: ") + std::strerror(errno));
    state.port = ntohs(address.sin_port);
    // The accept thread may get a client at once; the lock makes it wait until its own entry is
    // stored, so that entry is always the first.
    std::lock_guard lock(state.mutex);
    state.threads.emplace_back([&state] { state.accept_loop(); });
}

ConnectProxy::~ConnectProxy()
{
    auto& state = *m_state;
    (void)!::write(state.wake[1], "x", 1);
    // Connection threads are only added by the accept thread, which ends first.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state.mutex);
        threads.push_back(std::move(state.threads.front()));
    }
    // Joined without the lock, since the accept thread may need it to store a last connection;
    // holding it here could block both for good.
    threads.front().join();
    {
        // The accept thread has ended, so the list no longer grows and this takes in every
        // connection thread.
        std::lock_guard lock(state.mutex);
        for (std::size_t i = 1; i < state.threads.size(); ++i)
            threads.push_back(std::move(state.threads[i]));
    }
    // All threads have to be finished before the descriptors they poll are closed below.
    for (std::size_t i = 1; i < threads.size(); ++i)
        threads[i].join();
    ::close(state.listener);
    ::close(state.wake[0]);
    ::close(state.wake[1]);
}

std::uint16_t ConnectProxy::port() const
{
    return m_state->port;
}

std::string ConnectProxy::url() const
{
    return fmt::format("http://127.0.0.1:{}", m_state->port);
}

std::vector<std::string> ConnectProxy::targets() const
{
    // The copy is made under the lock, as connection threads may still be adding targets.
    std::lock_guard lock(m_state->mutex);
    return m_state->targets;
}

ProxyEnvironment::ProxyEnvironment(const std::string& proxy_url)
{
    // All of these are cleared, so that settings of the machine, such as a no_proxy entry for
    // local addresses, cannot bypass the proxy under test.
    for (const char* name : { "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" }) {
        const char* value = std::getenv(name);
        m_saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy_url.c_str(), 1);
}

ProxyEnvironment::~ProxyEnvironment()
{
    // Variables that were unset before are removed again and not left empty; that includes
    // https_proxy, which the constructor set.
    for (const auto& [name, value] : m_saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

} // namespace vakri::test
