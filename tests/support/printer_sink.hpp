#pragma once

// A bare loopback receiver for worker tests and benchmarks: accepts every connection on
// 127.0.0.1 and counts connections and bytes, until destroyed. `refused_port()` gives a port where
// nothing listens, for prints that must fail.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vakri::test {

class PrinterSink {
public:
    // Port 0 lets the system choose.
    explicit PrinterSink(std::uint16_t port = 0);
    ~PrinterSink();
    PrinterSink(const PrinterSink&) = delete;
    PrinterSink& operator=(const PrinterSink&) = delete;

    [[nodiscard]] bool listening() const { return m_listener >= 0; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Connections whose bytes have all been read (the sender closed its end).
    [[nodiscard]] std::uint64_t connections() const { return m_connections.load(); }
    [[nodiscard]] std::uint64_t bytes() const { return m_bytes.load(); }
    // A sender may return before the sink has read its connection to the end; this waits (up to
    // a few seconds) until `count` connections are done and gives the number seen.
    [[nodiscard]] std::uint64_t wait_for_connections(std::uint64_t count) const;

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_closing { false };
    std::atomic<std::uint64_t> m_connections { 0 };
    std::atomic<std::uint64_t> m_bytes { 0 };
    std::thread m_thread;
};

[[nodiscard]] std::uint16_t refused_port();

} // namespace vakri::test
