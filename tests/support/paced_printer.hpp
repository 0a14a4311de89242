#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vakri::test {

// A network printer on 127.0.0.1 whose pace the test sets: how much its socket buffers, how fast
// it reads, and when it resets a connection (an abortive close, as small embedded network stacks
// do). Each accepted connection is served on a thread of its own; all members are thread-safe.
// Throws std::runtime_error when it cannot set itself up.
class PacedPrinter {
public:
    struct Pace {
        // The receive buffer asked for on the listener, so every accepted connection has it; 0
        // keeps the system's default.
        int receive_buffer = 0;
        // Whether the printer reads at all.
        bool reads = true;
        // At most this many bytes per read, one read per interval: a slow but steady printer.
        std::size_t read_chunk = 1 << 16;
        std::chrono::milliseconds read_interval { 0 };
        // Reset this long after the stream's last bytes (the cut command) were read.
        std::optional<std::chrono::milliseconds> reset_after_job;
        // Reset this long after the connection was accepted, whatever was read by then.
        std::optional<std::chrono::milliseconds> reset_after_accept;
    };

    explicit PacedPrinter(Pace pace);
    ~PacedPrinter();
    PacedPrinter(const PacedPrinter&) = delete;
    PacedPrinter& operator=(const PacedPrinter&) = delete;

    static constexpr const char* HOST = "127.0.0.1";
    [[nodiscard]] std::uint16_t port() const { return m_port; }

    [[nodiscard]] std::size_t accepted() const;
    // The bytes read on each accepted connection, in accept order.
    [[nodiscard]] std::vector<std::string> received() const;
    // Connections whose stream was read to its last bytes (the cut command).
    [[nodiscard]] std::size_t whole_jobs() const;
    // Waits until `count` connections have ended (closed by the peer or reset here).
    [[nodiscard]] bool wait_for_finished(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    struct Record {
        std::string bytes;
        bool finished = false;
    };

    void accept_loop();
    void serve(int fd, std::size_t index);
    void finish(std::size_t index);

    Pace m_pace;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    // Written once at the end: readable from then on, so every thread sees it.
    int m_stop_fd = -1;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Record> m_records;
};

} // namespace vakri::test
