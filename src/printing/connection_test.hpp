#pragma once

// The printer connection test behind the `test_printer_connection` command, with the two seams its
// tests need: the resolver, and a moment between connect and write.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "printing/net.hpp"

namespace vakri {

// ESC @, nineteen characters of our own, LF: 22 bytes, no feed, no cut.
inline constexpr std::string_view CONNECTION_TEST_LINE = "\x1B\x40Vakri desktop test.\n";

// The printer connection test: a text on success, a text on failure.
[[nodiscard]] Result<std::string> test_printer_connection(const std::string& host, std::uint16_t port);

struct ConnectionTestHooks {
    // Resolves an address text "host:port"; the system resolver when empty.
    std::function<net::IoResult<std::vector<net::SocketAddress>>(std::string_view)> resolve;
    // Runs with the connected socket just before the test line is written.
    std::function<void(int socket_fd)> before_write;
};

// Runs on the calling task's thread and blocks it (connects have only the system's own time-out).
[[nodiscard]] Result<std::string> test_printer_connection(const std::string& host, std::uint16_t port,
    const ConnectionTestHooks& hooks);

} // namespace vakri
