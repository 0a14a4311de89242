#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "printing/printer_output.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_printer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/open_fds.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

using test::read_file;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakePrinter;

const std::string TAIL = "\x1B\x64\x06\x1D\x56\x00"s;

std::string encode(std::string_view bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned group = 0;
    int filled = 0;
    for (unsigned char byte : bytes) {
        group = group << 8 | byte;
        if (++filled == 3) {
            out += { digits[group >> 18 & 63], digits[group >> 12 & 63], digits[group >> 6 & 63], digits[group & 63] };
            group = 0;
            filled = 0;
        }
    }
    if (filled == 1)
        out += { digits[group >> 2 & 63], digits[group << 4 & 63], '=', '=' };
    if (filled == 2)
        out += { digits[group >> 10 & 63], digits[group >> 4 & 63], digits[group << 2 & 63], '=' };
    return out;
}

// The fake clock, plus an action at each pause: lets a test change the printer at the exact
// point where the code under test waits.
class ScriptedClock final : public Clock {
public:
    std::function<void(std::chrono::milliseconds)> on_sleep;

    std::chrono::steady_clock::time_point now() override { return m_clock.now(); }
    void sleep_for(std::chrono::milliseconds duration) override
    {
        if (on_sleep)
            on_sleep(duration);
        m_clock.sleep_for(duration);
    }
    std::vector<std::chrono::milliseconds> sleeps() { return m_clock.sleeps(); }

private:
    test::FakeClock m_clock;
};

class PrinterOutputTest : public ::testing::Test {
protected:
    AliasDest printer_dest() const { return Raw9100 { FakePrinter::HOST, printer.port() }; }
    std::string shown() const { return fmt::format("127.0.0.1:{}", printer.port()); }

    std::vector<std::string> lines_containing(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const auto& line : capture.lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    FakePrinter printer;
    ScriptedClock clock;
    test::LogCapture capture;
};

TEST_F(PrinterOutputTest, ThePrinterReceivesTheExactStreamOfEachDocument)
{
    struct Case {
        const char* name;
        std::string document;
        std::string stream;
    };
    const Case cases[] = {
        { "empty document: 9 bytes", "", "\x1B\x40\x0A" + TAIL },
        { "trailing LF is not doubled", "Total 12,50\n", "\x1B\x40Total 12,50\n" + TAIL },
        { "trailing CR LF gets no LF", "Total\r\n", "\x1B\x40Total\r\n" + TAIL },
        { "Turkish letters become ASCII", "Çiğ köfte İŞ", "\x1B\x40" "Cig kofte IS\n" + TAIL },
        { "euro sign stays UTF-8", "5 €", "\x1B\x40" "5 \xE2\x82\xAC\n" + TAIL },
        { "invalid UTF-8 becomes U+FFFD", "a\xFE\xE2\x82", "\x1B\x40" "a\xEF\xBF\xBD\xEF\xBF\xBD\n" + TAIL },
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto result = print_raw_escpos(printer_dest(), encode(c.document), 1, clock);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().chain();
        ASSERT_TRUE(printer.wait_for_finished(++sent)) << c.name;
        EXPECT_EQ(printer.received().back(), c.stream) << c.name;
    }
    EXPECT_EQ(printer.received().front().size(), 9u);
}

TEST_F(PrinterOutputTest, OneCopyLogsEachStepAndPausesBeforeTheShutdown)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("Hi"), 1, clock).has_value());
    ASSERT_TRUE(printer.wait_for_finished(1));

    auto dest = fmt::format("Raw9100 {{ host: \"127.0.0.1\", port: {} }}", printer.port());
    std::vector<std::string> expected = {
        fmt::format("send_bytes -> {}, copies=1", dest),
        fmt::format("send_bytes -> {}, copies=1, len=11, head=[1B, 40, 48, 69, 0A, 1B, 64, 06, 1D, 56, 00]", dest),
        fmt::format("Resolving address: {}", shown()),
        fmt::format("Resolved {} to {}", shown(), shown()),
        fmt::format("Connecting to {} (attempt 1/2)", shown()),
        fmt::format("✓ Connected to {}", shown()),
        fmt::format("✓ Data sent successfully to {}", shown()),
    };
    EXPECT_EQ(capture.messages(), expected);
    for (const auto& line : capture.lines())
        EXPECT_NE(line.find("[vakri_print::printing][INFO]"), std::string::npos) << line;
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds> { 100ms });
}

TEST_F(PrinterOutputTest, TheHeadShowsAtMostSixteenBytes)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("0123456789ABCDEFGHIJ"), 1, clock).has_value());
    auto heads = lines_containing("head=");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].ends_with(
        "copies=1, len=29, head=[1B, 40, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43, 44]")) << heads[0];
}

TEST_F(PrinterOutputTest, CopiesZeroSendsOneAndThreeSendThree)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), "", 0, clock).has_value());
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(lines_containing("copies=0").size(), 1u);
    EXPECT_EQ(lines_containing("copies=1, len=9").size(), 1u);

    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("x"), 3, clock).has_value());
    ASSERT_TRUE(printer.wait_for_finished(4));
    auto received = printer.received();
    ASSERT_EQ(received.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(received[i], "\x1B\x40x\n" + TAIL);
    EXPECT_EQ(lines_containing("copies=3, len=").size(), 1u);
    EXPECT_EQ(lines_containing("(attempt 1/2)").size(), 4u);
}

TEST_F(PrinterOutputTest, ARefusingPrinterGetsTwoAttemptsOneSecondApart)
{
    printer.set_mode(FakePrinter::Mode::Refuse);
    auto result = print_raw_escpos(printer_dest(), encode("x"), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "Connection refused (os error 111)");
    EXPECT_EQ(result.error().chain(), fmt::format("Connection refused (os error 111): connect_timeout {}", shown()));

    auto messages = capture.messages();
    std::vector<std::string> tail(messages.end() - 5, messages.end());
    std::vector<std::string> expected = {
        fmt::format("Connecting to {} (attempt 1/2)", shown()),
        fmt::format("✗ Connection failed to {} (attempt 1): Connection refused (os error 111) (os error Some(111))", shown()),
        "Retrying in 1 second...",
        fmt::format("Connecting to {} (attempt 2/2)", shown()),
        fmt::format("✗ Connection failed to {} (attempt 2): Connection refused (os error 111) (os error Some(111))", shown()),
    };
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(lines_containing("[ERROR]").size(), 2u);
    EXPECT_EQ(lines_containing("[vakri_print::printing][ERROR]").size(), 2u);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds> { 1000ms });
}

TEST_F(PrinterOutputTest, ASecondAttemptThatConnectsPrintsTheCopy)
{
    printer.set_mode(FakePrinter::Mode::Refuse);
    clock.on_sleep = [&](std::chrono::milliseconds pause) {
        if (pause == 1000ms)
            printer.set_mode(FakePrinter::Mode::Record);
    };
    auto result = print_raw_escpos(printer_dest(), encode("x"), 1, clock);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(printer.received(), std::vector<std::string> { "\x1B\x40x\n" + TAIL });
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds> { 1000ms, 100ms }));
}

TEST_F(PrinterOutputTest, ACopyThatFailsTwiceEndsTheCallAndLaterCopiesAreNotSent)
{
    // The printer goes away during the first copy's pause, once it has taken that connection.
    clock.on_sleep = [&](std::chrono::milliseconds pause) {
        if (pause == 100ms) {
            ASSERT_TRUE(printer.wait_for_accepted(1));
            printer.set_mode(FakePrinter::Mode::Refuse);
        }
    };
    auto result = print_raw_escpos(printer_dest(), encode("x"), 3, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "Connection refused (os error 111)");
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(printer.received(), std::vector<std::string> { "\x1B\x40x\n" + TAIL });
    EXPECT_EQ(lines_containing("✓ Data sent successfully").size(), 1u);
    EXPECT_EQ(lines_containing("✗ Connection failed").size(), 2u);
    EXPECT_EQ(lines_containing("(attempt 1/2)").size(), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds> { 100ms, 1000ms }));
}

TEST_F(PrinterOutputTest, APrinterThatNeverAnswersTimesOut)
{
    printer.set_mode(FakePrinter::Mode::Unresponsive);
    PrintTimings timings;
    timings.connect_timeout = 100ms;
    auto result = print_raw_escpos(printer_dest(), encode("x"), 1, clock, timings);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), fmt::format("connection timed out: connect_timeout {}", shown()));
    EXPECT_EQ(lines_containing(
                  fmt::format("✗ Connection failed to {} (attempt 2): connection timed out (os error None)", shown()))
                  .size(),
        1u);
    EXPECT_EQ(printer.accepted(), 0u);
}

// A stream larger than both sockets' buffers, so the write is still going when the printer stops.
std::string large_stream()
{
    return std::string(24 << 20, 'x');
}

TEST_F(PrinterOutputTest, APrinterThatResetsDuringTheWriteFailsIt)
{
    printer.set_mode(FakePrinter::Mode::ResetMidStream);
    auto result = send_bytes(printer_dest(), large_stream(), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "write_all");
    const auto& cause = result.error().frames().at(1);
    EXPECT_TRUE(cause == "Connection reset by peer (os error 104)" || cause == "Broken pipe (os error 32)") << cause;

    auto failures = lines_containing("[ERROR]");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0].ends_with(fmt::format("Write failed to {}: write_all: {}", shown(), cause))) << failures[0];
    EXPECT_EQ(printer.accepted(), 2u);
    EXPECT_EQ(lines_containing("Retrying in 1 second...").size(), 1u);
}

TEST_F(PrinterOutputTest, APrinterThatResetsBeforeReadingFailsBothAttempts)
{
    // A small job fits the socket's buffers, so every write succeeds; the printer resets each
    // connection during the pause after the write, before it has read a byte.
    printer.set_mode(FakePrinter::Mode::Hold);
    PrintTimings timings;
    std::size_t attempts = 0;
    clock.on_sleep = [&](std::chrono::milliseconds duration) {
        if (duration == timings.pause_after_write) {
            ASSERT_TRUE(printer.wait_for_accepted(++attempts));
            printer.reset_connections();
        }
    };
    auto result = send_bytes(printer_dest(), "receipt", 1, clock, timings);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "Connection reset by peer (os error 104)");
    EXPECT_EQ(printer.accepted(), 2u);
    EXPECT_EQ(lines_containing("Data sent successfully").size(), 0u);
    auto failures = lines_containing(fmt::format("[ERROR]"));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[1].ends_with(fmt::format("Send failed to {}: Connection reset by peer (os error 104)", shown())))
        << failures[1];
}

TEST_F(PrinterOutputTest, APrinterThatStopsReadingHitsTheWriteTimeout)
{
    printer.set_mode(FakePrinter::Mode::Hold);
    PrintTimings timings;
    timings.write_timeout = 50ms;
    auto result = send_bytes(printer_dest(), large_stream(), 1, clock, timings);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "write_all: Resource temporarily unavailable (os error 11)");
}

TEST_F(PrinterOutputTest, AHostThatDoesNotResolveFailsBeforeAnyConnect)
{
    // Neither name leaves the machine: the resolver rejects both without a query.
    struct Case {
        std::string host;
        std::string message;
    };
    for (const auto& c : { Case { "bad host", "DNS resolve failed for bad host:9100" },
             Case { "", "DNS resolve failed for :9100" } }) {
        auto result = print_raw_escpos(Raw9100 { c.host, 9100 }, encode("x"), 1, clock);
        ASSERT_TRUE(result.is_error()) << c.host;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().chain(), c.message + ": failed to lookup address information: Name or service not known");
    }
    EXPECT_EQ(lines_containing("Connecting to").size(), 0u);
    EXPECT_EQ(lines_containing("[ERROR]").size(), 0u);
}

TEST_F(PrinterOutputTest, AHostWithANulByteFailsInsteadOfReachingTheHostBeforeIt)
{
    // The resolver reads a C string: cut at the NUL, this host would be the fake printer.
    const std::string host = std::string(FakePrinter::HOST) + std::string("\0.other", 7);
    auto result = print_raw_escpos(Raw9100 { host, printer.port() }, encode("x"), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(),
        fmt::format("DNS resolve failed for {}:{}: host name holds a NUL byte", host, printer.port()));
    EXPECT_EQ(lines_containing("Connecting to").size(), 0u);
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST_F(PrinterOutputTest, PortZeroIsRefused)
{
    auto result = print_raw_escpos(Raw9100 { "127.0.0.1", 0 }, encode("x"), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "Connection refused (os error 111): connect_timeout 127.0.0.1:0");
}

TEST_F(PrinterOutputTest, ABadDocumentSendsNothingAndLogsNothing)
{
    auto result = print_raw_escpos(printer_dest(), "eA==\n", 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "base64 decode");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST_F(PrinterOutputTest, IPv6LiteralHostsAreShownInBrackets)
{
    // The fake printer listens on IPv4 only, so the outcome of the connect does not matter here.
    (void)print_raw_escpos(Raw9100 { "::1", printer.port() }, encode("x"), 1, clock);
    EXPECT_EQ(lines_containing(fmt::format("Resolved ::1:{} to [::1]:{}", printer.port(), printer.port())).size(), 1u);
}

TEST(PrinterOutputDescriptors, NoPathOutLeavesADescriptorBehind)
{
    test::FakeClock clock;
    PrintTimings timings;
    timings.connect_timeout = 50ms;
    timings.write_timeout = 50ms;
    std::size_t before = test::open_fd_count();
    {
        FakePrinter printer;
        AliasDest dest = Raw9100 { FakePrinter::HOST, printer.port() };
        ASSERT_TRUE(send_bytes(dest, "ok", 2, clock, timings).has_value());
        ASSERT_TRUE(printer.wait_for_finished(2));
        for (auto mode : { FakePrinter::Mode::Refuse, FakePrinter::Mode::Reset, FakePrinter::Mode::ResetMidStream, FakePrinter::Mode::Hold,
                 FakePrinter::Mode::Unresponsive }) {
            printer.set_mode(mode);
            ASSERT_TRUE(send_bytes(dest, large_stream(), 1, clock, timings).is_error());
        }
        ASSERT_TRUE(send_bytes(Raw9100 { "bad host", 9100 }, "x", 1, clock, timings).is_error());
    }
    EXPECT_EQ(test::open_fd_count(), before);
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A stand-in `lp` first on the search path: it records its arguments, the mode and a copy of the
// file it was given, and exits with a chosen status.
class FakeLpTest : public ::testing::Test {
protected:
    void install_lp(int exit_status)
    {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "tmp");
        std::filesystem::create_directories(dir / "calls");
        auto script = dir / "bin" / "lp";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "calls='" << (dir / "calls").string() << "'\n"
                              << "n=$(ls \"$calls\" | wc -l)\n"
                              << "mkdir \"$calls/$n\"\n"
                              << "printf '%s\\n' \"$@\" > \"$calls/$n/args\"\n"
                              << "stat -c %a \"$3\" > \"$calls/$n/mode\"\n"
                              << "cp \"$3\" \"$calls/$n/file\"\n"
                              << "exit " << exit_status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::vector<std::filesystem::path> temporary_files() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp"))
            files.push_back(entry.path());
        return files;
    }

    test::TempDir dir;
    test::FakeClock clock;
    std::optional<ScopedEnv> path;
    std::optional<ScopedEnv> tmpdir;

    void use_environment(const std::string& search_path)
    {
        path.emplace("PATH", search_path);
        tmpdir.emplace("TMPDIR", (dir / "tmp").string());
    }
};

TEST_F(FakeLpTest, EachCopyRunsLpWithTheSameOwnerOnlyFileAndTheFileIsRemoved)
{
    // The exit status is not examined: a failing lp still counts as submitted.
    for (int exit_status : { 0, 1 }) {
        std::filesystem::remove_all(dir / "calls");
        install_lp(exit_status);
        use_environment((dir / "bin").string() + ":" + std::getenv("PATH"));

        auto result = print_raw_escpos(Queue { "front desk" }, encode("Fiş"), 2, clock);
        ASSERT_TRUE(result.has_value()) << result.error().chain();

        std::vector<std::string> paths;
        for (const char* call : { "0", "1" }) {
            auto args = read_file(dir / "calls" / call / "args");
            ASSERT_TRUE(args.starts_with("-d\nfront desk\n" + (dir / "tmp").string() + "/")) << args;
            paths.push_back(args);
            EXPECT_EQ(read_file(dir / "calls" / call / "mode"), "600\n");
            EXPECT_EQ(read_file(dir / "calls" / call / "file"), "\x1B\x40" "Fis\n" + TAIL);
        }
        EXPECT_EQ(paths[0], paths[1]);
        EXPECT_FALSE(std::filesystem::exists(dir / "calls" / "2"));
        EXPECT_TRUE(temporary_files().empty());
    }
}

TEST_F(FakeLpTest, AnLpThatCannotStartFailsWithLpSubmitAndRemovesTheFile)
{
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "empty");
    use_environment((dir / "empty").string());
    test::LogCapture capture;

    auto result = send_bytes(Queue { "front" }, "bytes", 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "lp submit: No such file or directory (os error 2)");
    EXPECT_TRUE(temporary_files().empty());
    EXPECT_EQ(capture.messages(), (std::vector<std::string> {
                                      "send_bytes -> Queue { name: \"front\" }, copies=1",
                                      "send_bytes -> Queue { name: \"front\" }, copies=1, len=5, head=[62, 79, 74, 65, 73]",
                                  }));
}

TEST_F(FakeLpTest, NoTemporaryDirectoryFailsWithTmpFileAndRunsNothing)
{
    install_lp(0);
    use_environment((dir / "bin").string());
    tmpdir.emplace("TMPDIR", (dir / "missing").string());

    auto result = send_bytes(Queue { "front" }, "bytes", 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "tmp file: No such file or directory (os error 2)");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "calls"));
}

TEST_F(FakeLpTest, AQueueNameIsOneArgumentWhateverItHolds)
{
    install_lp(0);
    use_environment((dir / "bin").string() + ":" + std::getenv("PATH"));
    std::string name = "q; touch " + (dir / "injected").string() + " $(id)";
    ASSERT_TRUE(send_bytes(Queue { name }, "x", 1, clock).has_value());
    EXPECT_EQ(read_file(dir / "calls" / "0" / "args").substr(0, 3 + name.size() + 1), "-d\n" + name + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

} // namespace
} // namespace vakri
