/*
 * Accepts loopback connections one after another on a background thread, reads each to its end and
 * keeps the totals in atomics that other threads can read meanwhile. The constructor binds the
 * port and starts the thread; the destructor raises a flag, joins the thread and only then closes
 * the listener the thread was using.
 */
#include "support/printer_sink.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vakri::test {

PrinterSink::PrinterSink(std::uint16_t port)
{
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // On failure the listener is -1 again, so listening() is false, the port stays 0 and no thread
    // is started.
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 128) != 0) {
        close(m_listener);
        m_listener = -1;
        return;
    }
    socklen_t size = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        while (!m_closing.load()) {
            pollfd waiting { m_listener, POLLIN, 0 };
            // The 20 ms timeout lets the loop look at m_closing even when no sender comes; accept
            // alone would block the destructor's join.
            if (poll(&waiting, 1, 20) <= 0)
                continue;
            int connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            // One sender at a time is all the workers ever make; read it to its end.
            char buffer[65536];
            for (;;) {
                ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                m_bytes += static_cast<std::uint64_t>(got);
            }
            close(connection);
            // Counted after the last byte was added, so whoever sees the new count also sees the
            // connection's bytes in the total.
            ++m_connections;
        }
    });
}

PrinterSink::~PrinterSink()
{
    m_closing = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        close(m_listener);
}

std::uint64_t PrinterSink::wait_for_connections(std::uint64_t count) const
{
    for (int i = 0; i < 5000 && m_connections.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_connections.load();
}

// The system picks a free port, which is bound but never listened on and then released.
std::uint16_t refused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace vakri::test
