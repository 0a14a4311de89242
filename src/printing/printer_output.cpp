#include "printing/printer_output.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log_format.hpp"
#include "printing/escpos.hpp"
#include "printing/net.hpp"

extern char** environ;

namespace vakri {

namespace {

constexpr int ATTEMPTS_PER_COPY = 2;
constexpr std::size_t HEAD_LENGTH = 16;

Error system_error(int code)
{
    return Error::from(net::IoError::from_errno(code).text());
}

// "[1B, 40, 48, 69]": the first bytes of a stream as the log lines show them.
std::string head_of(std::string_view bytes)
{
    std::string out = "[";
    std::size_t count = std::min(bytes.size(), HEAD_LENGTH);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            out += ", ";
        fmt::format_to(std::back_inserter(out), "{:02X}", static_cast<unsigned char>(bytes[i]));
    }
    out += "]";
    return out;
}

// A temporary file that only its owner can read and write; removed, with its descriptor closed,
// on every way out.
class TempFile {
public:
    static Result<TempFile> create()
    {
        std::error_code error;
        auto directory = std::filesystem::temp_directory_path(error);
        if (error)
            return system_error(error.value());
        std::string path = (directory / "vakri-print-XXXXXX").string();
        // mkostemp creates the file with mode 0600 and O_EXCL.
        int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return system_error(errno);
        return TempFile(std::move(path), net::UniqueFd(fd));
    }

    TempFile(TempFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
        , m_fd(std::move(other.m_fd))
    {
    }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile()
    {
        m_fd.reset();
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    [[nodiscard]] const std::string& path() const { return m_path; }

    // Writes everything and closes the descriptor, so that the reader sees the whole file.
    Result<void> write_and_close(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return system_error(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        // Some file systems report a failed write only at close.
        if (::close(m_fd.release()) != 0)
            return system_error(errno);
        return {};
    }

private:
    TempFile(std::string path, net::UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) { }

    std::string m_path;
    net::UniqueFd m_fd;
};

// "60 s", or "250 ms" for a limit that is not whole seconds (tests).
std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

// A child started from the search path without a shell; it is always reaped, so no zombie
// remains whichever way the caller leaves.
class ChildProcess {
public:
    static Result<ChildProcess> spawn(const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int status = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        if (status != 0)
            return system_error(status);
        return ChildProcess(pid);
    }

    ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) { }
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)reap(true);
        }
    }

    // Waits for the end, at most `limit`; a child still running then gets SIGTERM, and SIGKILL
    // after `grace`. Fails when the child failed, was ended by a signal or overran the limit: an
    // `lp` that did not succeed has not queued the copy. The limit is real time, the child's own.
    Result<void> finish(std::chrono::milliseconds limit, std::chrono::milliseconds grace)
    {
        auto started = std::chrono::steady_clock::now();
        if (!TRY(wait_until(started + limit))) {
            ::kill(m_pid, SIGTERM);
            if (!TRY(wait_until(std::chrono::steady_clock::now() + grace))) {
                ::kill(m_pid, SIGKILL);
                TRY(reap(true));
            }
            return Error::from(fmt::format("lp still running after {}; ended", duration_text(limit)));
        }
        if (WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0)
            return {};
        if (WIFEXITED(m_status))
            return Error::from(fmt::format("lp exited with status {}", WEXITSTATUS(m_status)));
        return Error::from(fmt::format("lp ended by signal {}", WTERMSIG(m_status)));
    }

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) { }

    // True once the child has ended and been reaped (its status in m_status).
    Result<bool> reap(bool block)
    {
        while (true) {
            pid_t got = ::waitpid(m_pid, &m_status, block ? 0 : WNOHANG);
            if (got == m_pid) {
                m_pid = -1;
                return true;
            }
            if (got == 0)
                return false;
            if (errno == EINTR)
                continue;
            int code = errno;
            m_pid = -1;
            return system_error(code);
        }
    }

    Result<bool> wait_until(std::chrono::steady_clock::time_point deadline)
    {
        auto step = std::chrono::milliseconds(1);
        while (true) {
            if (TRY(reap(false)))
                return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
    }

    pid_t m_pid = -1;
    int m_status = 0;
};

Result<void> send_to_queue(const std::string& queue_name, std::string_view bytes, std::uint32_t copies,
    const PrintTimings& timings)
{
    auto file = TRY(TempFile::create().context("tmp file"));
    TRY(file.write_and_close(bytes).context("write tmp"));
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        auto child = TRY(ChildProcess::spawn({ "lp", "-d", queue_name, file.path() }).context("lp submit"));
        TRY(child.finish(timings.lp_time_limit, timings.lp_term_grace).context("lp submit"));
    }
    return {};
}

// One connection: connect, write, pause, shut down the sending side. The connection closes when
// this returns, on every path.
Result<void> send_once(const net::SocketAddress& address, const std::string& shown, int attempt,
    std::string_view bytes, Clock& clock, const PrintTimings& timings)
{
    printing_log().info("Connecting to {} (attempt {}/{})", shown, attempt, ATTEMPTS_PER_COPY);
    auto connected = net::connect_tcp(address, timings.connect_timeout);
    if (!connected.has_value()) {
        const auto& failure = connected.error();
        printing_log().error("✗ Connection failed to {} (attempt {}): {} (os error {})", shown, attempt,
            failure.text(), failure.code_debug());
        return Error::formatted("connect_timeout {}", shown).context(failure.text());
    }
    net::UniqueFd connection = std::move(connected).value();
    printing_log().info("✓ Connected to {}", shown);

    int on = 1;
    (void)setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto write_seconds = std::chrono::duration_cast<std::chrono::microseconds>(timings.write_timeout);
    timeval write_timeout {};
    write_timeout.tv_sec = static_cast<time_t>(write_seconds.count() / 1000000);
    write_timeout.tv_usec = static_cast<suseconds_t>(write_seconds.count() % 1000000);
    (void)setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);

    if (auto failure = net::send_all(connection.get(), bytes)) {
        auto error = Error::from(failure->text()).context("write_all");
        printing_log().error("Write failed to {}: {}", shown, error.chain());
        return error;
    }
    // Gives the printer time to take the data before the sending side closes.
    clock.sleep_for(timings.pause_after_write);
    // A written byte has only reached our socket's buffer. The copy is sent once the printer has
    // acknowledged every byte: a printer that resets before that has not printed it all, and one
    // that resets after it (small network stacks close abortively once they have read) has, and
    // must not get the job a second time.
    auto acknowledged = net::wait_until_acknowledged(connection.get(), timings.write_timeout);
    if (!acknowledged.has_value()) {
        auto error = Error::from(acknowledged.error().text());
        printing_log().error("Send failed to {}: {}", shown, error.chain());
        return error;
    }
    std::optional<net::IoError> reset = std::move(acknowledged).value();
    if (::shutdown(connection.get(), SHUT_WR) != 0 && !reset)
        reset = net::IoError::from_errno(errno);
    if (reset)
        printing_log().info("Printer at {} closed the connection after taking every byte: {}", shown, reset->text());
    printing_log().info("✓ Data sent successfully to {}", shown);
    return {};
}

Result<void> send_to_printer(const Raw9100& printer, std::string_view bytes, std::uint32_t copies, Clock& clock,
    const PrintTimings& timings)
{
    std::string address_text = fmt::format("{}:{}", printer.host, printer.port);
    printing_log().info("Resolving address: {}", address_text);
    auto resolved = net::resolve(address_text);
    if (!resolved.has_value())
        return Error::from(resolved.error().text()).context(fmt::format("DNS resolve failed for {}", address_text));
    if (resolved.value().empty())
        return Error::formatted("no address for {}", address_text);

    // Only the first address is used, even when it refuses: a printer is one device.
    const net::SocketAddress address = resolved.value().front();
    std::string shown = address.to_string();
    printing_log().info("Resolved {} to {}", address_text, shown);

    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        for (int attempt = 1;; ++attempt) {
            auto sent = send_once(address, shown, attempt, bytes, clock, timings);
            if (sent.has_value())
                break;
            if (attempt == ATTEMPTS_PER_COPY)
                return sent;
            printing_log().info("Retrying in 1 second...");
            clock.sleep_for(timings.pause_between_attempts);
        }
    }
    return {};
}

} // namespace

Result<void> print_raw_escpos(const AliasDest& dest, std::string_view base64, std::uint32_t copies, Clock& clock,
    const PrintTimings& timings)
{
    auto stream = TRY(build_escpos_stream(base64));
    return send_bytes(dest, stream, copies, clock, timings);
}

Result<void> send_bytes(const AliasDest& dest, std::string_view bytes, std::uint32_t copies, Clock& clock,
    const PrintTimings& timings)
{
    std::string shown_dest = debug_form(dest);
    printing_log().info("send_bytes -> {}, copies={}", shown_dest, copies);
    if (copies == 0)
        copies = 1;
    printing_log().info("send_bytes -> {}, copies={}, len={}, head={}", shown_dest, copies, bytes.size(), head_of(bytes));

    if (const auto* queue = std::get_if<Queue>(&dest))
        return send_to_queue(queue->name, bytes, copies, timings);
    return send_to_printer(std::get<Raw9100>(dest), bytes, copies, clock, timings);
}

} // namespace vakri
