/*
 * Plays a slow, stuck or failing printer on a loopback TCP port. One thread accepts connections
 * and gives each a record and a thread of its own, which reads at the set pace until the peer
 * ends, a reset falls due or the service stops. Records are shared under `m_mutex`, and
 * `m_changed` wakes the tests that wait on them. An eventfd in every poll set ends all the threads
 * at destruction.
 */
#include "support/paced_printer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vakri::test {

namespace {

using Clock = std::chrono::steady_clock;

// The explicit length keeps the final zero byte, at which a plain C string would end.
const std::string CUT = std::string("\x1D\x56\x00", 3);

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("paced printer: ") + what + ": " + std::strerror(errno));
}

// Lingering for zero seconds makes close drop unsent data and send RST instead of an orderly FIN.
void reset_and_close(int fd)
{
    linger abortive { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

int milliseconds_until(std::optional<Clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    // Rounds up: 0.4 ms left becomes 1. Rounded down to 0, poll would return at once and the
    // caller would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

PacedPrinter::PacedPrinter(Pace pace) : m_pace(pace)
{
    m_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop_fd < 0)
        fail("eventfd");
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0)
        fail("socket");
    // Set before listen, so accepted connections inherit it and advertise a window to match.
    if (m_pace.receive_buffer > 0)
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_pace.receive_buffer, sizeof m_pace.receive_buffer);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back into
    // `address`.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        ::close(m_stop_fd);
        fail("bind or listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

PacedPrinter::~PacedPrinter()
{
    // No thread reads the eventfd, so this one write keeps it readable and wakes every poll,
    // present or later.
    std::uint64_t one = 1;
    (void)!::write(m_stop_fd, &one, sizeof one);
    // The acceptor goes first because it alone adds to `m_connections`; after that the loop below
    // sees a list that no longer grows. The descriptors are closed last, since the threads poll
    // them.
    m_acceptor.join();
    for (auto& connection : m_connections)
        connection.join();
    ::close(m_listener);
    ::close(m_stop_fd);
}

std::size_t PacedPrinter::accepted() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

std::vector<std::string> PacedPrinter::received() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& record : m_records)
        out.push_back(record.bytes);
    return out;
}

// Counts connections whose bytes so far end in `CUT`, not the cuts themselves: two jobs sent over
// one connection count once.
std::size_t PacedPrinter::whole_jobs() const
{
    std::lock_guard lock(m_mutex);
    std::size_t whole = 0;
    for (const auto& record : m_records)
        whole += record.bytes.ends_with(CUT) ? 1 : 0;
    return whole;
}

bool PacedPrinter::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t finished = 0;
        for (const auto& record : m_records)
            finished += record.finished ? 1 : 0;
        return finished >= count;
    });
}

void PacedPrinter::finish(std::size_t index)
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that a waiter cannot miss it between testing its condition and
        // going to sleep.
        m_records[index].finished = true;
    }
    m_changed.notify_all();
}

void PacedPrinter::accept_loop()
{
    while (true) {
        pollfd entries[] = { { m_stop_fd, POLLIN, 0 }, { m_listener, POLLIN, 0 } };
        if (::poll(entries, 2, -1) < 0 && errno != EINTR)
            return;
        if (entries[0].revents != 0)
            return;
        // Also reached after EINTR, when the freshly built entries still hold zero events.
        if (entries[1].revents == 0)
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::size_t index;
        {
            // The record exists before its thread starts, so `serve` can use the index at once.
            // Records are only appended, which keeps the index valid and in order of acceptance.
            std::lock_guard lock(m_mutex);
            index = m_records.size();
            m_records.emplace_back();
        }
        m_changed.notify_all();
        m_connections.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void PacedPrinter::serve(int fd, std::size_t index)
{
    auto accepted_at = Clock::now();
    std::optional<Clock::time_point> reset_at;
    if (m_pace.reset_after_accept)
        reset_at = accepted_at + *m_pace.reset_after_accept;
    auto next_read = accepted_at;
    // `read_chunk` must be above zero: a read into an empty buffer returns 0, which counts below
    // as the end of the stream.
    std::vector<char> buffer(m_pace.read_chunk);
    while (true) {
        bool read_now = m_pace.reads && Clock::now() >= next_read;
        // Sleeps until the earlier of the reset and the next read; with neither pending, only an
        // event ends the poll.
        std::optional<Clock::time_point> wake = reset_at;
        if (m_pace.reads && !read_now && (!wake || next_read < *wake))
            wake = next_read;
        // A printer that does not read still notices its peer's reset or close.
        pollfd entries[] = { { m_stop_fd, POLLIN, 0 }, { fd, static_cast<short>(read_now ? POLLIN : POLLRDHUP), 0 } };
        if (::poll(entries, 2, milliseconds_until(wake)) < 0 && errno != EINTR)
            break;
        if (entries[0].revents != 0)
            break;
        if (reset_at && Clock::now() >= *reset_at) {
            reset_and_close(fd);
            finish(index);
            return;
        }
        // Unread data stays in the kernel's buffer, so a client that keeps sending blocks in the
        // end.
        if (!m_pace.reads) {
            if ((entries[1].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0)
                break;
            continue;
        }
        if (!read_now || entries[1].revents == 0)
            continue;
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        bool whole = false;
        {
            std::lock_guard lock(m_mutex);
            m_records[index].bytes.append(buffer.data(), static_cast<std::size_t>(got));
            whole = m_records[index].bytes.ends_with(CUT);
        }
        // The earlier deadline wins, so a later job cannot put off a reset that is already due. A
        // cut followed by more bytes in the same read does not count here.
        if (whole && m_pace.reset_after_job) {
            auto at = Clock::now() + *m_pace.reset_after_job;
            reset_at = reset_at ? std::min(*reset_at, at) : at;
        }
        // Counted from the end of this read, so lost time is not made up: 100-byte chunks every 10
        // ms give at most about 10,000 bytes a second.
        next_read = Clock::now() + m_pace.read_interval;
    }
    ::close(fd);
    // Comes after the close, as on the reset path, so a test that sees the connection finished
    // knows its socket is closed.
    finish(index);
}

} // namespace vakri::test
