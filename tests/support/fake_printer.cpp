/*
 * Runs a poll loop on one thread that accepts loopback connections and treats them according to
 * the current mode. The sockets belong to that thread, so set_mode() and reset_connections() hand
 * it a closure through run_on_thread(), wake it by an eventfd and block until it has run. What
 * tests read, the records and their finished flags, is shared under m_mutex, and m_changed
 * announces new connections, finished ones and completed requests. A record's index is its place
 * in accept order and ties an open socket to its bytes.
 */
#include "support/fake_printer.hpp"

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

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("fake printer: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void reset_and_close(int fd)
{
    // Linger on with a time of zero makes close() discard unsent data and send a reset instead of
    // a normal end of stream.
    linger abortive { 1, 0 };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

} // namespace

FakePrinter::FakePrinter(Mode mode, std::uint16_t port)
    : m_port(port)
{
    // The loop polls without a time limit, so another thread needs a descriptor it can make
    // readable to interrupt it.
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0)
        fail("eventfd");
    try {
        // Binding comes first even for Refuse: it settles the port number, which m_port keeps
        // after apply_mode() closes the listener.
        open_listener(128);
        apply_mode(mode);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the descriptors opened so far
        // are closed here.
        close_listener();
        ::close(m_wake_fd);
        throw;
    }
    m_thread = std::thread([this] { run(); });
}

FakePrinter::~FakePrinter()
{
    {
        std::lock_guard lock(m_mutex);
        // Set before the wake-up is written, so the loop finds the flag when it takes the lock.
        // The sockets are closed after the join, when no other thread can be using them.
        m_stopping = true;
    }
    std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
    m_thread.join();
    close_listener();
    for (auto& connection : m_reading)
        ::close(connection.fd);
    for (auto& connection : m_held)
        ::close(connection.fd);
    ::close(m_wake_fd);
}

void FakePrinter::set_mode(Mode mode)
{
    run_on_thread([this, mode] { apply_mode(mode); });
}

void FakePrinter::reset_connections()
{
    run_on_thread([this] { reset_open(); });
}

void FakePrinter::run_on_thread(std::function<void()> action)
{
    std::unique_lock lock(m_mutex);
    m_requested = std::move(action);
    // The number tells this caller when its own action has run: the first request is 1, and the
    // wait ends once m_applied_generation reaches 1. The wait releases the mutex, which the
    // printer's thread needs. Calling this from that thread would block forever.
    unsigned generation = ++m_requested_generation;
    std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
    m_changed.wait(lock, [&] { return m_applied_generation >= generation; });
    if (!m_failure.empty())
        throw std::runtime_error(m_failure);
}

void FakePrinter::reset_open()
{
    for (auto* list : { &m_reading, &m_held }) {
        for (auto& connection : *list) {
            reset_and_close(connection.fd);
            // The lock covers just the record; the two lists belong to this thread and need none.
            std::lock_guard lock(m_mutex);
            m_records[connection.index].finished = true;
        }
        list->clear();
    }
    m_changed.notify_all();
}

std::size_t FakePrinter::accepted() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

std::vector<std::string> FakePrinter::received() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (const auto& record : m_records)
        result.push_back(record.bytes);
    return result;
}

bool FakePrinter::wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // Connections that arrived before the call count too, so this returns at once when there are
    // already enough.
    return m_changed.wait_for(lock, timeout, [&] { return m_records.size() >= count; });
}

bool FakePrinter::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return count_finished() >= count; });
}

// The caller must hold m_mutex, as the wait in wait_for_finished() does whenever it evaluates its
// condition.
std::size_t FakePrinter::count_finished() const
{
    std::size_t finished = 0;
    for (const auto& record : m_records)
        finished += record.finished ? 1 : 0;
    return finished;
}

void FakePrinter::open_listener(int backlog)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket");
    int on = 1;
    // A mode switch may bind the same port again while earlier connections on it are still winding
    // down; without this option the bind could fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto address = loopback(m_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        fail("bind or listen");
    }
    socklen_t length = sizeof address;
    // With port 0 the system has just picked a number. Storing it makes later calls bind that same
    // port, so the address a test was given stays valid.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_listener = fd;
}

void FakePrinter::close_listener()
{
    for (int fd : m_fillers)
        ::close(fd);
    m_fillers.clear();
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
}

void FakePrinter::apply_mode(Mode mode)
{
    bool accepting = mode == Mode::Record || mode == Mode::Reset || mode == Mode::ResetMidStream || mode == Mode::Hold;
    // An Unresponsive listener does not count as accepting, because its queue is full and has no
    // backlog. Record to Hold therefore keeps the socket, while Unresponsive to Record closes it
    // with its fillers and opens one with a backlog of 128.
    bool was_accepting = m_listener >= 0 && m_mode != Mode::Unresponsive;
    if (mode == Mode::Refuse || (accepting && !was_accepting) || mode == Mode::Unresponsive)
        close_listener();
    if (accepting && m_listener < 0)
        open_listener(128);
    if (mode == Mode::Unresponsive) {
        // With a backlog of 0 the queue takes one connection; our own fillers take it, so the
        // kernel drops every later SYN and a connect waits without an answer.
        open_listener(0);
        for (int i = 0; i < 8; ++i) {
            int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (probe < 0)
                fail("socket");
            auto address = loopback(m_port);
            int status = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
            bool connected = status == 0;
            if (!connected && errno == EINPROGRESS) {
                pollfd entry { probe, POLLOUT, 0 };
                int error = 0;
                socklen_t length = sizeof error;
                // Writability alone also follows a failed connect, so SO_ERROR must be zero as
                // well. A probe still pending after 100 ms shows that the queue is full, which
                // ends the filling.
                connected = ::poll(&entry, 1, 100) == 1
                    && getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            if (!connected) {
                ::close(probe);
                break;
            }
            m_fillers.push_back(probe);
        }
    }
    // Assigned last, so a failure above leaves the old mode in place while run_on_thread() reports
    // the error to the caller.
    m_mode = mode;
}

void FakePrinter::accept_one()
{
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    std::size_t index;
    {
        std::lock_guard lock(m_mutex);
        index = m_records.size();
        // A connection in Reset mode is finished from the start, since nothing will be read from
        // it.
        m_records.push_back(Record { {}, m_mode == Mode::Reset });
    }
    if (m_mode == Mode::Reset)
        reset_and_close(fd);
    else if (m_mode == Mode::Hold)
        m_held.push_back(Open { fd, index, false });
    else
        m_reading.push_back(Open { fd, index, m_mode == Mode::ResetMidStream });
    m_changed.notify_all();
}

// Reads until the socket has no more data. `closed` tells run() to drop the entry, because its
// descriptor is no longer valid after the close.
void FakePrinter::read_from(Open& connection, bool& closed)
{
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(connection.fd, buffer, sizeof buffer);
        if (got > 0 && connection.reset_on_data) {
            // Unread bytes stay in the buffer, so the close below is a reset either way.
            reset_and_close(connection.fd);
            closed = true;
            {
                std::lock_guard lock(m_mutex);
                m_records[connection.index].bytes.append(buffer, static_cast<std::size_t>(got));
                m_records[connection.index].finished = true;
            }
            m_changed.notify_all();
            return;
        }
        if (got > 0) {
            std::lock_guard lock(m_mutex);
            m_records[connection.index].bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // Returning on an interruption loses nothing: poll reports the remaining data again on the
        // next round.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The end of the stream, or a reset by the peer: either way the connection is over.
        ::close(connection.fd);
        closed = true;
        {
            std::lock_guard lock(m_mutex);
            m_records[connection.index].finished = true;
        }
        m_changed.notify_all();
        return;
    }
}

void FakePrinter::run()
{
    while (true) {
        std::vector<pollfd> entries;
        entries.push_back({ m_wake_fd, POLLIN, 0 });
        // In Unresponsive mode the listener stays out of the poll set, since accepting a filler
        // would free a place in the queue. Held connections are left out too, so their data stays
        // unread.
        bool listening = m_listener >= 0 && m_mode != Mode::Unresponsive;
        if (listening)
            entries.push_back({ m_listener, POLLIN, 0 });
        std::size_t first_connection = entries.size();
        for (const auto& connection : m_reading)
            entries.push_back({ connection.fd, POLLIN, 0 });

        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }

        if (entries[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(m_wake_fd, &count, sizeof count);
            std::unique_lock lock(m_mutex);
            if (m_stopping)
                return;
            if (m_applied_generation != m_requested_generation) {
                auto requested = std::move(m_requested);
                unsigned generation = m_requested_generation;
                // The action must run unlocked, because reset_open() takes this mutex itself.
                lock.unlock();
                std::string failure;
                try {
                    requested();
                } catch (const std::exception& error) {
                    // An exception leaving the thread would end the process, so its text is
                    // carried to the waiting caller, which throws it again.
                    failure = error.what();
                }
                lock.lock();
                m_failure = failure;
                m_applied_generation = generation;
                m_changed.notify_all();
            }
            // The listener and the connections may have changed: poll again with fresh entries.
            continue;
        }

        // Taken before accept_one(), which can append to m_reading. With the listener polled,
        // connection 0 matches entries[2]; a connection added now has no entry to look at.
        std::size_t polled = m_reading.size();
        if (listening && entries[1].revents != 0)
            accept_one();

        std::vector<Open> still_open;
        for (std::size_t i = 0; i < polled; ++i) {
            bool closed = false;
            if (entries[first_connection + i].revents != 0)
                read_from(m_reading[i], closed);
            if (!closed)
                still_open.push_back(m_reading[i]);
        }
        // accept_one may have appended connections that were not polled this round.
        for (std::size_t i = polled; i < m_reading.size(); ++i)
            still_open.push_back(m_reading[i]);
        m_reading = std::move(still_open);
    }
}

} // namespace vakri::test
