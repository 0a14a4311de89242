#pragma once

// The small socket layer under printer output and the connection test: owned descriptors, resolved
// addresses, connects with and without a time-out, and whole writes. Failures keep the system's own
// text and error number, since both reach the log lines and the error texts of the callers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "base/unique_fd.hpp"

namespace vakri::net {

// An input/output failure: the system's description and, when the operating system reported it,
// its error number.
struct IoError {
    std::string description;
    std::optional<int> os_code;

    // From an errno value: the system's text ("Connection refused") with the number kept.
    [[nodiscard]] static IoError from_errno(int code);
    // A failure of our own or of a library that carries no operating-system number.
    [[nodiscard]] static IoError custom(std::string description);

    // "Connection refused (os error 111)", or the description alone when there is no number.
    [[nodiscard]] std::string text() const;
    // "Some(111)" or "None", the form the log lines and the connection test show.
    [[nodiscard]] std::string code_debug() const;
};

template <typename T>
class [[nodiscard]] IoResult {
public:
    IoResult(T value) : m_value(std::in_place_index<0>, std::move(value)) { }
    IoResult(IoError error) : m_value(std::in_place_index<1>, std::move(error)) { }

    [[nodiscard]] bool has_value() const { return m_value.index() == 0; }
    T& value() & { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    [[nodiscard]] const IoError& error() const { return std::get<1>(m_value); }

private:
    std::variant<T, IoError> m_value;
};

// Empty on success.
using IoStatus = std::optional<IoError>;

using vakri::UniqueFd;

// One resolved IPv4 or IPv6 socket address.
class SocketAddress {
public:
    SocketAddress(const sockaddr* address, socklen_t length);

    [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
    [[nodiscard]] socklen_t length() const { return m_length; }
    [[nodiscard]] int family() const { return m_storage.ss_family; }

    // "10.0.0.7:9100", or "[::1]:9100" for IPv6 (with "%scope" when it has a scope).
    [[nodiscard]] std::string to_string() const;

private:
    sockaddr_storage m_storage {};
    socklen_t m_length = 0;
};

// Resolves an address text "host:port" with the system resolver, in the resolver's order. The host
// may be a name, an IPv4 literal, or an IPv6 literal with or without brackets; literals need no
// lookup. A host holding a NUL byte fails. An answer without addresses is an empty list, not an error.
[[nodiscard]] IoResult<std::vector<SocketAddress>> resolve(std::string_view address_text);

// Connects over TCP. With a time-out, a connect still pending when it passes fails with
// "connection timed out"; without one, only the operating system's own time-out ends the wait.
// The socket comes back blocking, close-on-exec.
[[nodiscard]] IoResult<UniqueFd> connect_tcp(const SocketAddress& address,
    std::optional<std::chrono::milliseconds> timeout);

// Writes every byte, continuing after partial writes. A broken connection is an error, never a
// SIGPIPE. A write that accepts nothing fails with "write zero".
[[nodiscard]] IoStatus send_all(int fd, std::string_view bytes);

// Waits until the peer has acknowledged every byte written on the connection `fd` (the kernel's
// count of unacknowledged bytes is zero). A written byte is only in the local socket's buffer
// until then; a peer that resets the connection afterwards has still taken it all. Fails with the
// socket's error when one arrives while bytes remain unacknowledged, and when that count has not
// fallen for `no_progress_bound`: a peer that keeps taking bytes slowly is waited for as long as
// it does. On success, gives the error of a reset that came after the last acknowledgement, when
// one was seen. Blocks for real time, since it waits on the peer.
[[nodiscard]] IoResult<std::optional<IoError>> wait_until_acknowledged(int fd, std::chrono::milliseconds no_progress_bound);

} // namespace vakri::net
