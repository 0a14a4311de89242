/*
 * Wraps the system's TCP calls so that failures come back as IoError values, with an errno code
 * where the system gave one. resolve turns "host:port" into socket addresses, connect_tcp opens
 * one of them, send_all writes to the descriptor, and wait_until_acknowledged then watches the
 * send queue drain. connect_tcp works on a non-blocking socket but hands it over in blocking mode,
 * which send_all relies on.
 */
#include "printing/net.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vakri::net {

IoError IoError::from_errno(int code)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return IoError { text, code };
}

// Without an errno code, text() gives the bare description and code_debug() gives "None".
IoError IoError::custom(std::string description)
{
    return IoError { std::move(description), std::nullopt };
}

std::string IoError::text() const
{
    if (os_code)
        return fmt::format("{} (os error {})", description, *os_code);
    return description;
}

std::string IoError::code_debug() const
{
    if (os_code)
        return fmt::format("Some({})", *os_code);
    return "None";
}

// The length is capped at the storage size, so the copy cannot run past m_storage.
SocketAddress::SocketAddress(const sockaddr* address, socklen_t length)
    : m_length(std::min<socklen_t>(length, sizeof m_storage))
{
    std::memcpy(&m_storage, address, m_length);
}

std::string SocketAddress::to_string() const
{
    char host[INET6_ADDRSTRLEN] = "";
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&m_storage);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&m_storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    if (v6->sin6_scope_id != 0)
        return fmt::format("[{}%{}]:{}", host, v6->sin6_scope_id, ntohs(v6->sin6_port));
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
}

IoResult<std::vector<SocketAddress>> resolve(std::string_view address_text)
{
    // The last colon is the separator, since an IPv6 host holds colons of its own.
    auto colon = address_text.rfind(':');
    if (colon == std::string_view::npos)
        return IoError::custom("invalid socket address");
    std::string host(address_text.substr(0, colon));
    std::string_view port_text = address_text.substr(colon + 1);

    std::uint16_t port = 0;
    auto [end, parse_error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must fill the whole text: "9100x" stops early and "70000" overflows 16 bits, so
    // both are refused.
    if (port_text.empty() || parse_error != std::errc() || end != port_text.data() + port_text.size())
        return IoError::custom("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The resolver reads a C string: cut at the NUL it would look up another host than the named one.
    if (host.find('\0') != std::string::npos)
        return IoError::custom("host name holds a NUL byte");

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver could list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* answer = nullptr;
    std::string service = std::to_string(port);
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
    if (status != 0) {
        // For EAI_SYSTEM the cause is in errno; the other codes have their own texts.
        if (status == EAI_SYSTEM)
            return IoError::from_errno(errno);
        return IoError::custom(fmt::format("failed to lookup address information: {}", gai_strerror(status)));
    }
    std::vector<SocketAddress> addresses;
    // The resolver's order is kept. Each address is copied before the list is freed, and the
    // result may be empty.
    for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
            addresses.emplace_back(entry->ai_addr, entry->ai_addrlen);
    }
    freeaddrinfo(answer);
    return addresses;
}

namespace {

IoStatus set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return IoError::from_errno(errno);
    // Changes the one flag and writes the others back as they were.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0)
        return IoError::from_errno(errno);
    return std::nullopt;
}

} // namespace

IoResult<UniqueFd> connect_tcp(const SocketAddress& address, std::optional<std::chrono::milliseconds> timeout)
{
    // Non-blocking, so that connect returns at once and the wait below can be bounded by the
    // timeout.
    UniqueFd socket_fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!socket_fd.valid())
        return IoError::from_errno(errno);

    if (::connect(socket_fd.get(), address.get(), address.length()) != 0) {
        if (errno != EINPROGRESS)
            return IoError::from_errno(errno);

        // Fixed once, so an interrupted poll does not extend the wait. Without a timeout it goes
        // unused and poll waits with -1, for as long as the system keeps trying.
        auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
        while (true) {
            int wait_ms = -1;
            if (timeout) {
                // Rounded up: 0.4 ms left becomes 1 ms, where cutting it to 0 would report a
                // time-out too early.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return IoError::custom("connection timed out");
                // The cap keeps the value within an int; if a capped poll runs out, the loop works
                // out the rest and waits again.
                wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
            }
            pollfd entry { socket_fd.get(), POLLOUT, 0 };
            int ready = ::poll(&entry, 1, wait_ms);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return IoError::from_errno(errno);
            }
            if (ready > 0)
                break;
        }
        // A poll event tells that the attempt has ended, not how: a refused connection wakes it
        // too. SO_ERROR holds the outcome.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            return IoError::from_errno(errno);
        if (pending != 0)
            return IoError::from_errno(pending);
    }
    // send_all has no handling for EAGAIN, so a socket left non-blocking would fail there as soon
    // as its send buffer was full.
    if (auto failure = set_blocking(socket_fd.get(), true))
        return *failure;
    return socket_fd;
}

// Returns nullopt once all bytes are handed over. On failure a first part may already have been
// sent, so repeating the call could send it twice.
IoStatus send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it the call fails with EPIPE.
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return IoError::from_errno(errno);
        }
        if (written == 0)
            return IoError::custom("write zero");
        // send may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

namespace {

// The socket's pending error, which reading clears: 0 when there is none.
int take_socket_error(int fd)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return errno;
    return pending;
}

// The most time between two looks at the count: acknowledgements raise no event of their own.
constexpr std::chrono::milliseconds LONGEST_LOOK_INTERVAL { 50 };

} // namespace

// Waits until the peer has acknowledged all sent bytes, looking at the count again and again. The
// bound limits the time without progress, not the whole wait, so a slow printer may take far
// longer. A plain IoError means bytes were left or the wait itself failed; an IoError inside a
// successful result means all were taken but the socket also reported an error.
IoResult<std::optional<IoError>> wait_until_acknowledged(int fd, std::chrono::milliseconds no_progress_bound)
{
    using std::chrono::steady_clock;
    std::optional<int> smallest;
    auto last_progress = steady_clock::now();
    auto interval = std::chrono::milliseconds(1);
    bool hung_up = false;
    while (true) {
        // The error first: once a reset has closed the connection, the count no longer changes,
        // so a count read after the error says what the printer had taken before it.
        int error = take_socket_error(fd);
        int unacknowledged = 0;
        // SIOCOUTQ counts the bytes in the send queue that are not acknowledged, those not yet
        // sent included.
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            return IoError::from_errno(errno);
        if (unacknowledged == 0)
            return error != 0 ? std::optional(IoError::from_errno(error)) : std::nullopt;
        if (error != 0)
            return IoError::from_errno(error);
        // Tested after the error and the count were read afresh, so bytes acknowledged just before
        // the hang-up still count as success.
        if (hung_up)
            return IoError::custom(fmt::format("connection closed with {} bytes unacknowledged", unacknowledged));

        auto now = steady_clock::now();
        // Progress is a new lowest count: looks of 500, 300, 300 restart the clock twice, and the
        // third lets it run on.
        if (!smallest || unacknowledged < *smallest) {
            smallest = unacknowledged;
            last_progress = now;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(last_progress + no_progress_bound - now);
        if (left.count() <= 0)
            return IoError::custom(fmt::format("the printer acknowledged nothing for {} ms ({} bytes unacknowledged)",
                no_progress_bound.count(), unacknowledged));

        // No events asked for: only an error or a hang-up ends the poll early.
        pollfd entry { fd, 0, 0 };
        // The wait never outlasts what is left of the bound, so a stall is noticed on time.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min(interval, left).count()));
        if (ready < 0 && errno != EINTR)
            return IoError::from_errno(errno);
        // With POLLERR the flag stays false, because the next pass reads the error itself and
        // reports that instead of a bare hang-up.
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            hung_up = (entry.revents & POLLERR) == 0;
        // The looks spread out from 1 ms to 2, 4, 8, 16, 32 and then 50, so a short job ends
        // quickly and a long one costs few wake-ups.
        interval = std::min(interval * 2, LONGEST_LOOK_INTERVAL);
    }
}

} // namespace vakri::net
