#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>

#include "printing/printer_output.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_lp.hpp"
#include "support/fake_printer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/paced_printer.hpp"
#include "support/open_fds.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

using test::read_file;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakePrinter;

// Ends every stream built by print_raw_escpos: feed six lines, then cut. The suffix keeps the NUL
// as the sixth byte. Tests that call send_bytes directly choose their own bytes, as that function
// does no framing.
const std::string TAIL = "\x1B\x64\x06\x1D\x56\x00"s;

// Shifts bytes into one accumulator and writes four digits whenever three bytes are in. What is
// left at the end is padded according to how many bytes remain.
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
            // Starting again from zero matters for the tail: the shifts after the loop assume that
            // group holds nothing but the bytes left over.
            group = 0;
            filled = 0;
        }
    }
    // Eight bits are left: the top six make a digit, and the last two move up over four zero bits.
    // "x" is 0x78, which gives 30 and 0, so "eA==".
    if (filled == 1)
        out += { digits[group >> 2 & 63], digits[group << 4 & 63], '=', '=' };
    // Sixteen bits are left, split as six, six and four, the last moved up by two. "Hi" is 0x4869,
    // which gives 18, 6 and 36, so "SGk=".
    if (filled == 2)
        out += { digits[group >> 10 & 63], digits[group >> 4 & 63], digits[group << 2 & 63], '=' };
    return out;
}

// The fake clock, plus an action at each pause: lets a test change the printer at the exact
// point where the code under test waits.
class ScriptedClock final : public Clock {
public:
    // May stay empty, in which case the clock behaves just like the fake one inside it.
    std::function<void(std::chrono::milliseconds)> on_sleep;

    std::chrono::steady_clock::time_point now() override { return m_clock.now(); }
    void sleep_for(std::chrono::milliseconds duration) override
    {
        // The action runs on the caller's thread before the pause is recorded, so whatever it
        // changes is in place when the code under test goes on.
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

    // Searches whole log lines, prefix included, so a test can count by level with "[ERROR]" as
    // well as by message text.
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
        // Each print makes its own connection and the printer's count is cumulative, hence the
        // rising number. The wait also makes sure that back() is this case's stream and not the
        // previous one.
        ASSERT_TRUE(printer.wait_for_finished(++sent)) << c.name;
        EXPECT_EQ(printer.received().back(), c.stream) << c.name;
    }
    EXPECT_EQ(printer.received().front().size(), 9u);
}

TEST_F(PrinterOutputTest, OneCopyLogsEachStepAndPausesBeforeTheShutdown)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("Hi"), 1, clock).has_value());
    ASSERT_TRUE(printer.wait_for_finished(1));

    // Doubled braces are fmt's escape for a literal brace, so this gives the struct-like form in
    // which the log shows a destination.
    auto dest = fmt::format("Raw9100 {{ host: \"127.0.0.1\", port: {} }}", printer.port());
    // "Hi" becomes 11 bytes: 2 of reset, 2 of text, 1 LF and 6 of tail. The host is already an
    // address, so it resolves to itself. The full list is compared, so an added, missing or
    // reordered message fails the test.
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
    // With a single copy that connects at once, the one pause is the 100 ms between the write and
    // the shutdown.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds> { 100ms });
}

TEST_F(PrinterOutputTest, TheHeadShowsAtMostSixteenBytes)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("0123456789ABCDEFGHIJ"), 1, clock).has_value());
    auto heads = lines_containing("head=");
    ASSERT_EQ(heads.size(), 1u);
    // The stream is 2 + 20 + 1 + 6 = 29 bytes. The head shows the 2 command bytes and the first 14
    // characters, 0 to 9 and A to D, while len still gives the full size.
    EXPECT_TRUE(heads[0].ends_with(
        "copies=1, len=29, head=[1B, 40, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 43, 44]")) << heads[0];
}

TEST_F(PrinterOutputTest, CopiesZeroSendsOneAndThreeSendThree)
{
    ASSERT_TRUE(print_raw_escpos(printer_dest(), "", 0, clock).has_value());
    ASSERT_TRUE(printer.wait_for_finished(1));
    // The first log line shows the count as asked for and the second the count in use, so a
    // request for 0 appears as copies=0 and then as copies=1.
    EXPECT_EQ(lines_containing("copies=0").size(), 1u);
    EXPECT_EQ(lines_containing("copies=1, len=9").size(), 1u);

    ASSERT_TRUE(print_raw_escpos(printer_dest(), encode("x"), 3, clock).has_value());
    // The total includes the earlier single copy: 1 + 3 = 4. That is also why the loop below
    // starts at index 1.
    ASSERT_TRUE(printer.wait_for_finished(4));
    auto received = printer.received();
    ASSERT_EQ(received.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(received[i], "\x1B\x40x\n" + TAIL);
    // The stream is described once however many copies follow, but each copy opens a connection of
    // its own, which makes four first attempts in all.
    EXPECT_EQ(lines_containing("copies=3, len=").size(), 1u);
    EXPECT_EQ(lines_containing("(attempt 1/2)").size(), 4u);
}

TEST_F(PrinterOutputTest, ARefusingPrinterGetsTwoAttemptsOneSecondApart)
{
    printer.set_mode(FakePrinter::Mode::Refuse);
    auto result = print_raw_escpos(printer_dest(), encode("x"), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "Connection refused (os error 111)");
    // The errno text is the outer message here and the address is the inner frame, the reverse of
    // the write errors, where "write_all" comes first.
    EXPECT_EQ(result.error().chain(), fmt::format("Connection refused (os error 111): connect_timeout {}", shown()));

    auto messages = capture.messages();
    // Skips the send and resolve lines that come earlier. No resolve line stands between the two
    // attempts: the second reuses the address already found.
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
    // The pause lies between the attempts; the call does not wait again after the last one fails.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds> { 1000ms });
}

TEST_F(PrinterOutputTest, ASecondAttemptThatConnectsPrintsTheCopy)
{
    printer.set_mode(FakePrinter::Mode::Refuse);
    // Brings the printer back during the retry pause. The length identifies which pause it is:
    // 1000 ms before a second attempt, 100 ms after a write.
    clock.on_sleep = [&](std::chrono::milliseconds pause) {
        if (pause == 1000ms)
            printer.set_mode(FakePrinter::Mode::Record);
    };
    auto result = print_raw_escpos(printer_dest(), encode("x"), 1, clock);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(printer.received(), std::vector<std::string> { "\x1B\x40x\n" + TAIL });
    // The order shows the path taken: the retry pause first, then the pause after the write that
    // worked.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds> { 1000ms, 100ms }));
}

TEST_F(PrinterOutputTest, ACopyThatFailsTwiceEndsTheCallAndLaterCopiesAreNotSent)
{
    // The printer goes away during the first copy's pause, once it has taken that connection.
    clock.on_sleep = [&](std::chrono::milliseconds pause) {
        // This pause comes once a copy has been written, so the change happens a single time: the
        // second copy is refused and does not get that far.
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
    // First attempts were made for copies one and two. A third line here would mean that the call
    // went on after a copy had failed.
    EXPECT_EQ(lines_containing("(attempt 1/2)").size(), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds> { 100ms, 1000ms }));
}

TEST_F(PrinterOutputTest, APrinterThatNeverAnswersTimesOut)
{
    printer.set_mode(FakePrinter::Mode::Unresponsive);
    PrintTimings timings;
    // The limit applies to each attempt, and the log shows the second one timing out as well. The
    // error comes from the program's own limit and not from the kernel, hence "os error None".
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
    // 24 << 20 is 25,165,824 bytes.
    return std::string(24 << 20, 'x');
}

TEST_F(PrinterOutputTest, APrinterThatResetsDuringTheWriteFailsIt)
{
    printer.set_mode(FakePrinter::Mode::ResetMidStream);
    auto result = send_bytes(printer_dest(), large_stream(), 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "write_all");
    // Frame 0 is the context "write_all" and frame 1 is the cause beneath it. Which errno appears
    // depends on whether the write meets the reset itself or comes after it was already reported.
    const auto& cause = result.error().frames().at(1);
    EXPECT_TRUE(cause == "Connection reset by peer (os error 104)" || cause == "Broken pipe (os error 32)") << cause;

    auto failures = lines_containing("[ERROR]");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0].ends_with(fmt::format("Write failed to {}: write_all: {}", shown(), cause))) << failures[0];
    // A failed write is retried like a failed connect: a new connection is made and the stream is
    // sent again from its start.
    EXPECT_EQ(printer.accepted(), 2u);
    EXPECT_EQ(lines_containing("Retrying in 1 second...").size(), 1u);
}

// A job of 2 MB: far more than a printer with a 4 KiB receive buffer takes without reading.
std::string two_megabyte_stream()
{
    // With the frame around it the job is 2 + 2,097,152 + 1 + 6 = 2,097,161 bytes.
    return "\x1B\x40" + std::string(2 << 20, 'r') + "\n" + TAIL;
}

// Builds a printer that accepts and then reads nothing. With a value it resets the connection
// after that delay; with nullopt it leaves the connection open, so the sender has to give up by
// itself.
test::PacedPrinter::Pace small_buffer_never_reading(std::optional<std::chrono::milliseconds> reset_after_accept)
{
    test::PacedPrinter::Pace pace;
    pace.receive_buffer = 4096;
    pace.reads = false;
    pace.reset_after_accept = reset_after_accept;
    return pace;
}

TEST(PrinterAcknowledgement, APrinterThatResetsOnceItHasReadTheJobPrintsItOnce)
{
    // Small embedded stacks close abortively once they have read: the reset comes before, during
    // or just after the 100 ms pause, and the job has been printed all the same.
    for (auto delay : { 0ms, 50ms, 90ms }) {
        SCOPED_TRACE(delay.count());
        // Created inside the loop so that each delay is judged on its own messages.
        test::LogCapture capture;
        test::PacedPrinter::Pace pace;
        pace.reset_after_job = delay;
        test::PacedPrinter printer(pace);
        std::string shown = fmt::format("127.0.0.1:{}", printer.port());

        // No clock is passed here, so the 100 ms pause really elapses and the reset can fall at
        // different points in it. A fake clock would skip the very span being tested.
        auto result = print_raw_escpos(Raw9100 { test::PacedPrinter::HOST, printer.port() }, encode("Fiş 42"), 1);
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        ASSERT_TRUE(printer.wait_for_finished(1));
        // A second connection would print the receipt twice. Once the printer has taken every
        // byte, a reset counts as the end of the job and not as a failure to retry.
        EXPECT_EQ(printer.accepted(), 1u);
        EXPECT_EQ(printer.received(), std::vector<std::string> { "\x1B\x40" "Fis 42\n" + TAIL });
        EXPECT_EQ(capture.messages().back(), "✓ Data sent successfully to " + shown);
        std::size_t reset_lines = 0;
        for (const auto& message : capture.messages())
            reset_lines += message.starts_with("Printer at " + shown + " closed the connection after taking every byte: ") ? 1 : 0;
        // A reset well inside the pause is seen; one near its end may come after the shut-down.
        EXPECT_LE(reset_lines, 1u);
        // A reset sent at once has the whole pause in which to arrive, so this is the one delay
        // for which the log line can be required.
        if (delay == 0ms) {
            EXPECT_EQ(reset_lines, 1u);
        }
    }
}

TEST(PrinterAcknowledgement, APrinterThatResetsBeforeReadingFailsBothAttempts)
{
    // The printer's small buffer takes a few KiB and it resets 300 ms after the connect: most of
    // the job never left the agent's socket, whether or not every write had returned by then.
    test::PacedPrinter printer(small_buffer_never_reading(300ms));
    test::FakeClock clock;
    test::LogCapture capture;
    auto result = send_bytes(Raw9100 { test::PacedPrinter::HOST, printer.port() }, two_megabyte_stream(), 1, clock);
    ASSERT_TRUE(result.is_error());
    auto chain = result.error().chain();
    // The outcome depends on when the reset lands. During a write the cause sits under
    // "write_all"; once all writes have returned, it turns up in the wait for acknowledgement and
    // stands alone.
    EXPECT_TRUE(chain == "Connection reset by peer (os error 104)" || chain == "write_all: Connection reset by peer (os error 104)"
        || chain == "write_all: Broken pipe (os error 32)")
        << chain;
    EXPECT_EQ(printer.accepted(), 2u);
    std::size_t failures = 0;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("Data sent successfully"), std::string::npos) << line;
        failures += line.find("[ERROR]") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(failures, 2u);
}

TEST(PrinterAcknowledgement, APrinterThatTakesNothingMoreFailsOnceTheWriteTimeoutPasses)
{
    test::PacedPrinter printer(small_buffer_never_reading(std::nullopt));
    test::FakeClock clock;
    PrintTimings timings;
    // Bounds each attempt's wait without progress. Without it the test would depend on the default
    // limit, as this printer neither reads nor resets.
    timings.write_timeout = 200ms;
    auto result = send_bytes(Raw9100 { test::PacedPrinter::HOST, printer.port() }, two_megabyte_stream(), 1, clock, timings);
    ASSERT_TRUE(result.is_error());
    auto chain = result.error().chain();
    // If the socket buffers fill, the write itself gives up with EAGAIN, number 11. If they hold
    // the whole job, the writes return and the wait for acknowledgement reports how much is
    // outstanding.
    EXPECT_TRUE(chain == "write_all: Resource temporarily unavailable (os error 11)"
        || (chain.starts_with("the printer acknowledged nothing for 200 ms (") && chain.ends_with(" bytes unacknowledged)")))
        << chain;
    EXPECT_EQ(printer.accepted(), 2u);
}

TEST(PrinterAcknowledgement, APrinterThatReadsSlowlyButSteadilyIsWaitedFor)
{
    // 2 MB at 64 KiB every 20 ms takes well over half a second, many times the bound on a pause
    // in progress; as long as bytes keep moving, the attempt goes on.
    test::PacedPrinter::Pace pace;
    // 64 << 10 is 65,536 bytes, so the job takes 33 reads, the last of just 9 bytes, and about 640
    // ms at 20 ms each.
    pace.read_chunk = 64 << 10;
    pace.read_interval = 20ms;
    test::PacedPrinter printer(pace);
    test::FakeClock clock;
    PrintTimings timings;
    // Far below the 640 ms the job takes, yet well above the 20 ms between reads. The test passes
    // only if the limit starts again whenever bytes move.
    timings.write_timeout = 150ms;
    const std::string stream = two_megabyte_stream();
    auto result = send_bytes(Raw9100 { test::PacedPrinter::HOST, printer.port() }, stream, 1, clock, timings);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(printer.accepted(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 2 MB strings on a mismatch.
    EXPECT_TRUE(printer.received().at(0) == stream);
}

TEST_F(PrinterOutputTest, APrinterThatStopsReadingHitsTheWriteTimeout)
{
    printer.set_mode(FakePrinter::Mode::Hold);
    PrintTimings timings;
    timings.write_timeout = 50ms;
    auto result = send_bytes(printer_dest(), large_stream(), 1, clock, timings);
    ASSERT_TRUE(result.is_error());
    // One outcome is possible here, unlike with the 2 MB job: this stream can't fit in the
    // buffers, so the limit is always met inside the write.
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
        // The outer message names host and port as they were given, even with an empty host, and
        // the resolver's text follows as the cause.
        EXPECT_EQ(result.error().chain(), c.message + ": failed to lookup address information: Name or service not known");
    }
    EXPECT_EQ(lines_containing("Connecting to").size(), 0u);
    // A failed lookup is returned to the caller without an error line, and it is not retried.
    EXPECT_EQ(lines_containing("[ERROR]").size(), 0u);
}

TEST_F(PrinterOutputTest, AHostWithANulByteFailsInsteadOfReachingTheHostBeforeIt)
{
    // The resolver reads a C string: cut at the NUL, this host would be the fake printer.
    const std::string host = std::string(FakePrinter::HOST) + std::string("\0.other", 7);
    auto result = print_raw_escpos(Raw9100 { host, printer.port() }, encode("x"), 1, clock);
    ASSERT_TRUE(result.is_error());
    // The returned error keeps the raw NUL, since fmt writes a std::string by its length. The
    // escaped form belongs to the log.
    EXPECT_EQ(result.error().chain(),
        fmt::format("DNS resolve failed for {}:{}: host name holds a NUL byte", host, printer.port()));
    EXPECT_EQ(lines_containing("Connecting to").size(), 0u);
    // The printer is in its normal mode and would have accepted, so a count of zero shows that the
    // shortened host was not tried.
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
    // "eA==" alone is valid and means "x"; the LF after it is what makes the document bad.
    auto result = print_raw_escpos(printer_dest(), "eA==\n", 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "base64 decode");
    // Decoding comes before everything else, so not even the first send_bytes line is written.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST_F(PrinterOutputTest, IPv6LiteralHostsAreShownInBrackets)
{
    // The fake printer listens on IPv4 only, so the outcome of the connect does not matter here.
    (void)print_raw_escpos(Raw9100 { "::1", printer.port() }, encode("x"), 1, clock);
    // The name part stays as it was given, while the resolved address has brackets that keep its
    // colons apart from the port's. This line is logged before the connect, so it appears whatever
    // the connect does.
    EXPECT_EQ(lines_containing(fmt::format("Resolved ::1:{} to [::1]:{}", printer.port(), printer.port())).size(), 1u);
}

TEST(PrinterOutputDescriptors, NoPathOutLeavesADescriptorBehind)
{
    test::FakeClock clock;
    PrintTimings timings;
    timings.connect_timeout = 50ms;
    timings.write_timeout = 50ms;
    // Taken before the printer opens its sockets; the inner block ends before the second count, so
    // only descriptors left by the calls could make a difference.
    std::size_t before = test::open_fd_count();
    {
        FakePrinter printer;
        AliasDest dest = Raw9100 { FakePrinter::HOST, printer.port() };
        ASSERT_TRUE(send_bytes(dest, "ok", 2, clock, timings).has_value());
        ASSERT_TRUE(printer.wait_for_finished(2));
        // Covers the ways out of an attempt: a refused connect, a reset, a stalled write and a
        // connect that times out. The large stream makes even a reset right after the accept fail,
        // as the write can't have finished by then.
        for (auto mode : { FakePrinter::Mode::Refuse, FakePrinter::Mode::Reset, FakePrinter::Mode::ResetMidStream, FakePrinter::Mode::Hold,
                 FakePrinter::Mode::Unresponsive }) {
            printer.set_mode(mode);
            ASSERT_TRUE(send_bytes(dest, large_stream(), 1, clock, timings).is_error());
        }
        ASSERT_TRUE(send_bytes(Raw9100 { "bad host", 9100 }, "x", 1, clock, timings).is_error());
    }
    EXPECT_EQ(test::open_fd_count(), before);
}

// A stand-in `lp` first on the search path (tests/support/fake_lp.hpp).
class FakeLpTest : public ::testing::Test {
protected:
    test::FakeLp lp;
    // Refers into lp, so it has to be declared after it.
    const test::TempDir& dir = lp.dir;
    test::FakeClock clock;
};

TEST_F(FakeLpTest, EachCopyRunsLpWithTheSameOwnerOnlyFileAndTheFileIsRemoved)
{
    lp.install();
    lp.use();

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
    // Equal arguments mean an equal path: the file is written once and every copy submits it. It
    // therefore has to outlast the last run, and the check below shows that it is gone afterwards.
    EXPECT_EQ(paths[0], paths[1]);
    EXPECT_EQ(lp.calls(), 2u);
    EXPECT_TRUE(lp.temporary_files().empty());
}

TEST_F(FakeLpTest, AnLpThatFailsFailsTheCopyAndLaterCopiesAreNotSubmitted)
{
    PrintTimings timings;
    timings.lp_time_limit = test::FAILING_LP_LIMIT;
    timings.lp_term_grace = 300ms;
    // Copies the shared table so that one more case can be added. Its script ignores SIGTERM, and
    // exec keeps that setting for sleep, so only SIGKILL after the grace period can end it.
    std::vector<test::FailingLp> cases(std::begin(test::FAILING_LPS), std::end(test::FAILING_LPS));
    // Ignoring SIGTERM still ends at SIGKILL after the grace.
    cases.push_back({ "ignores SIGTERM past the limit", "trap '' TERM; exec sleep 30", "lp submit: lp still running after 300 ms; ended" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case so that the call count starts at zero and directory "0" belongs to
        // this case's run.
        std::filesystem::remove_all(dir / "calls");
        std::filesystem::create_directories(dir / "calls");
        lp.install(c.script);
        lp.use();
        auto result = send_bytes(Queue { "front" }, "bytes", 3, clock, timings);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().message(), "lp submit");
        EXPECT_EQ(result.error().chain(), c.chain);
        // The first copy failed: the other two were never submitted.
        EXPECT_EQ(lp.calls(), 1u);
        EXPECT_TRUE(lp.temporary_files().empty());
        // Ended and reaped: no process of that id is left, not even a zombie.
        auto pid = std::stoi(read_file(dir / "calls" / "0" / "pid"));
        // Signal 0 delivers nothing and just checks that the process exists. A child that had
        // ended without being waited for would still be found, so ESRCH shows that it was reaped.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(FakeLpTest, AnLpThatTakesLongButWithinTheLimitSucceeds)
{
    lp.install("sleep 0.3; exit 0");
    lp.use();
    PrintTimings timings;
    // The limit is far above the 0.3 s the script sleeps, so a slow machine does not turn this
    // into a time-out.
    timings.lp_time_limit = 10s;
    ASSERT_TRUE(send_bytes(Queue { "front" }, "bytes", 1, clock, timings).has_value());
    EXPECT_EQ(lp.calls(), 1u);
    EXPECT_TRUE(lp.temporary_files().empty());
}

TEST_F(FakeLpTest, AnLpThatCannotStartFailsWithLpSubmitAndRemovesTheFile)
{
    // No script has been installed, so starting lp gives ENOENT. The temporary file exists by then
    // and must be removed on this path too.
    lp.use("");
    test::LogCapture capture;

    auto result = send_bytes(Queue { "front" }, "bytes", 1, clock);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().chain(), "lp submit: No such file or directory (os error 2)");
    EXPECT_TRUE(lp.temporary_files().empty());
    // The list is exact: a queue gets no connect or success lines, and the failure is returned
    // without being logged here. The head is the five letters of "bytes" in hex.
    EXPECT_EQ(capture.messages(), (std::vector<std::string> {
                                      "send_bytes -> Queue { name: \"front\" }, copies=1",
                                      "send_bytes -> Queue { name: \"front\" }, copies=1, len=5, head=[62, 79, 74, 65, 73]",
                                  }));
}

TEST_F(FakeLpTest, NoTemporaryDirectoryFailsWithTmpFileAndRunsNothing)
{
    lp.install();
    lp.use();
    // Set after lp.use() so that this value is the one in force when the file is created.
    test::ScopedEnv missing("TMPDIR", (dir / "missing").string());

    auto result = send_bytes(Queue { "front" }, "bytes", 1, clock);
    ASSERT_TRUE(result.is_error());
    // The file comes before the command, so the error names the file step and lp is not started,
    // although it is installed and would run.
    EXPECT_EQ(result.error().chain(), "tmp file: No such file or directory (os error 2)");
    EXPECT_EQ(lp.calls(), 0u);
}

TEST_F(FakeLpTest, AQueueNameIsOneArgumentWhateverItHolds)
{
    lp.install();
    lp.use();
    // Holds a semicolon, spaces and a command substitution. If the name went through a shell, the
    // touch would create the file looked for below.
    std::string name = "q; touch " + (dir / "injected").string() + " $(id)";
    ASSERT_TRUE(send_bytes(Queue { name }, "x", 1, clock).has_value());
    // Compares 3 characters for "-d" and its LF, then the name, then 1 for the LF that ends it.
    // That last LF shows that the name was passed whole as one argument.
    EXPECT_EQ(read_file(dir / "calls" / "0" / "args").substr(0, 3 + name.size() + 1), "-d\n" + name + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

} // namespace
} // namespace vakri
