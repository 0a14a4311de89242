#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vakri::test {

// A network receipt printer on 127.0.0.1 at a port the system picks. It records the bytes of
// every connection it accepts, in accept order, and can be switched at any time to refuse, reset,
// hold or ignore later connections. One thread of its own serves every connection; all members
// are thread-safe. Throws std::runtime_error when it cannot set itself up.
class FakePrinter {
public:
    enum class Mode {
        // Accept each connection and record its bytes until the peer closes it.
        Record,
        // Nothing listens on the port: a connect is refused at once.
        Refuse,
        // Accept, then reset the connection (RST) at once without reading a byte. The reset can
        // reach a peer before its connect has returned, so that connect may fail instead; to reset
        // a connection the peer knows is made, use Hold and then reset_connections().
        Reset,
        // Accept, read the first bytes that arrive, then reset: the peer's write fails midway.
        ResetMidStream,
        // Accept and never read: once the buffers are full the peer's writes block.
        Hold,
        // A full listen backlog that is never accepted: a connect gets no answer at all.
        Unresponsive,
    };

    // Port 0 lets the system choose; a fixed port is only for the default printer port.
    explicit FakePrinter(Mode mode = Mode::Record, std::uint16_t port = 0);
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    static constexpr const char* HOST = "127.0.0.1";
    [[nodiscard]] std::uint16_t port() const { return m_port; }

    // Returns once later connects meet the new mode; connections already accepted keep theirs.
    // The port stays the same.
    void set_mode(Mode mode);

    // Resets (RST) every connection that is still open, held ones included, and returns once done.
    void reset_connections();

    // Connections accepted so far, whatever became of them.
    [[nodiscard]] std::size_t accepted() const;
    // The bytes of each accepted connection, in accept order (empty for reset and held ones).
    [[nodiscard]] std::vector<std::string> received() const;

    // Wait until `count` connections were accepted, or until that many were also finished (the
    // peer closed, or the printer reset it). False when the time-out passes first; the default
    // holds on a loaded machine.
    [[nodiscard]] bool wait_for_accepted(std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    [[nodiscard]] bool wait_for_finished(std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    struct Record {
        std::string bytes;
        bool finished = false;
    };
    struct Open {
        int fd;
        std::size_t index;
        bool reset_on_data;
    };

    void run();
    // Runs `action` on the printer's thread, which owns the sockets, and waits for it.
    void run_on_thread(std::function<void()> action);
    void apply_mode(Mode mode);
    void reset_open();
    void open_listener(int backlog);
    void close_listener();
    void accept_one();
    void read_from(Open& connection, bool& closed);
    [[nodiscard]] std::size_t count_finished() const;

    std::uint16_t m_port = 0;
    int m_wake_fd = -1;
    std::thread m_thread;

    // Owned by the printer's thread once it runs.
    int m_listener = -1;
    std::vector<int> m_fillers;
    std::vector<Open> m_reading;
    std::vector<Open> m_held;
    Mode m_mode = Mode::Record;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Record> m_records;
    std::function<void()> m_requested;
    unsigned m_requested_generation = 0;
    unsigned m_applied_generation = 0;
    std::string m_failure;
    bool m_stopping = false;
};

} // namespace vakri::test
