/*
 * Exercises test_printer_connection against loopback addresses and checks both the result it
 * returns and the lines it logs. In the fixture tests a fake printer is put into a mode, the call
 * is made, and its result text is compared together with the captured log. Hooks stand in for name
 * resolution, or run code between connect and write, where a test needs a given address list or a
 * reset at one exact moment. Two tests work without the fixture: one reads a real log file back,
 * the other compares descriptor counts around the calls.
 */
#include <regex>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log_format.hpp"
#include "commands/commands.hpp"
#include "printing/connection_test.hpp"
#include "support/fake_printer.hpp"
#include "support/log_capture.hpp"
#include "support/files.hpp"
#include "support/open_fds.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

using test::FakePrinter;

// Takes dotted-quad text only: inet_pton does no name lookup, and its result is not examined here.
net::SocketAddress ipv4(const char* address, std::uint16_t port)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    // The port field is in network byte order, high byte first: 9100 is 0x238C and is stored as
    // the bytes 23 8C.
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return net::SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

// Holds 127.0.0.2 at a port without listening, so a connect there is refused for certain.
class RefusingAddress {
public:
    explicit RefusingAddress(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        auto address = ipv4("127.0.0.2", port);
        m_bound = ::bind(m_fd, address.get(), address.length()) == 0;
    }
    ~RefusingAddress() { ::close(m_fd); }
    [[nodiscard]] bool bound() const { return m_bound; }

private:
    int m_fd;
    bool m_bound = false;
};

// GoogleTest builds a new fixture for each test, so received data, connection counts and captured
// lines start empty every time.
class ConnectionTest : public ::testing::Test {
protected:
    std::string address_text() const { return fmt::format("127.0.0.1:{}", printer.port()); }

    FakePrinter printer;
    test::LogCapture capture;
};

TEST_F(ConnectionTest, APrinterThatAcceptsGetsTheTwentyTwoByteTestLine)
{
    auto result = test_printer_connection("127.0.0.1", printer.port());
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_EQ(*result, fmt::format("Success: Connected to {} and sent test data", address_text()));

    // The call returns once its bytes are handed to the kernel, while the printer reads them on
    // its own. Without this wait, received() could still be empty.
    ASSERT_TRUE(printer.wait_for_finished(1));
    ASSERT_EQ(printer.received().size(), 1u);
    const std::string line = printer.received()[0];
    // The 22 bytes are 2 for the ESC @ command that resets the printer, 19 of text and 1 for the
    // final LF.
    ASSERT_EQ(line.size(), 22u);
    EXPECT_EQ(line.substr(0, 2), "\x1B\x40");
    EXPECT_EQ(line.back(), '\n');
    // Offsets 2 to 20 are the text; offset 21 is the LF checked above. Where char is signed, bytes
    // above 0x7F are negative and fail the first comparison.
    for (char c : line.substr(2, 19))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "not printable ASCII: " << static_cast<int>(c);

    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], fmt::format("Testing connection to 127.0.0.1:{}", printer.port()));
    EXPECT_NE(messages[1].find(address_text()), std::string::npos) << messages[1];
    EXPECT_EQ(messages[2], fmt::format("✓ Connected successfully to {}", address_text()));
    EXPECT_EQ(messages[3], "✓ Test data sent successfully");
    // messages() gives the bare text, while lines() includes the target and level, so the prefix
    // has to be checked here.
    for (const auto& line_of_log : capture.lines())
        EXPECT_NE(line_of_log.find("[vakri_print][INFO]"), std::string::npos) << line_of_log;
}

TEST_F(ConnectionTest, FailuresToConnectGiveTheErrorTextAndOneErrorLine)
{
    printer.set_mode(FakePrinter::Mode::Refuse);
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string error;
    };
    // The number in Some(...) is the errno, 111 for a refused connection on Linux. Failures found
    // before any connect have none and show None.
    const Case cases[] = {
        { "127.0.0.1", printer.port(), "Connection failed: Connection refused (os error 111) (os error: Some(111))" },
        { "127.0.0.1", 0, "Connection failed: Connection refused (os error 111) (os error: Some(111))" },
        // Neither name leaves the machine: the resolver rejects both without a query.
        { "bad host", 9100,
            "Connection failed: failed to lookup address information: Name or service not known (os error: None)" },
        { "", 9100,
            "Connection failed: failed to lookup address information: Name or service not known (os error: None)" },
        // Cut at its NUL byte this host would be 127.0.0.1; it must not be looked up at all.
        { std::string("127.0.0.1\0.other", 16), printer.port(),
            "Connection failed: host name holds a NUL byte (os error: None)" },
    };
    for (const auto& c : cases) {
        // Clearing per case keeps the count of three lines below from including those of earlier
        // cases.
        capture.clear();
        auto result = test_printer_connection(c.host, c.port);
        ASSERT_TRUE(result.is_error()) << c.host;
        EXPECT_EQ(result.error().message(), c.error);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 3u) << c.host;
        // The log writes the NUL byte as an escape.
        std::string shown = c.host;
        // Turns the one NUL into the four characters \x00 for the comparison. The port is
        // formatted after the whole host, so a log line cut at the NUL would not match.
        if (auto nul = shown.find('\0'); nul != std::string::npos)
            shown.replace(nul, 1, "\\x00");
        EXPECT_NE(lines[0].find(fmt::format("[INFO][main/main] Testing connection to {}:{}", shown, c.port)), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[2].ends_with("[vakri_print][ERROR][main/main] " + c.error)) << lines[2];
    }
}

TEST_F(ConnectionTest, EveryResolvedAddressIsTriedInOrderUntilOneAccepts)
{
    RefusingAddress refusing(printer.port());
    ASSERT_TRUE(refusing.bound());
    int resolves = 0;
    ConnectionTestHooks hooks;
    // Replaces the lookup, so the made-up name is not sent to a real resolver. The lambda holds
    // references to locals that outlive the call.
    hooks.resolve = [&](std::string_view text) -> net::IoResult<std::vector<net::SocketAddress>> {
        ++resolves;
        EXPECT_EQ(text, fmt::format("printer.example:{}", printer.port()));
        return std::vector<net::SocketAddress> { ipv4("127.0.0.2", printer.port()), ipv4("127.0.0.1", printer.port()) };
    };
    auto result = test_printer_connection("printer.example", printer.port(), hooks);
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    // The message names the address text, not the address that answered.
    EXPECT_EQ(*result, fmt::format("Success: Connected to printer.example:{} and sent test data", printer.port()));
    // One lookup serves the whole call; moving on from the refused address to the next does not
    // resolve again.
    EXPECT_EQ(resolves, 1);
    ASSERT_TRUE(printer.wait_for_finished(1));
    EXPECT_EQ(printer.received(), std::vector<std::string> { std::string(CONNECTION_TEST_LINE) });
}

TEST_F(ConnectionTest, WhenEveryAddressFailsTheLastErrorIsGiven)
{
    RefusingAddress refusing(printer.port());
    ASSERT_TRUE(refusing.bound());
    printer.set_mode(FakePrinter::Mode::Refuse);
    struct Case {
        std::vector<net::SocketAddress> addresses;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({ { ipv4("127.0.0.2", printer.port()), ipv4("127.0.0.1", printer.port()) },
        "Connection failed: Connection refused (os error 111) (os error: Some(111))" });
    // An empty list is a successful lookup with nothing to connect to, so it has its own message
    // and no errno.
    cases.push_back({ {}, "Connection failed: could not resolve to any address (os error: None)" });
    for (const auto& c : cases) {
        ConnectionTestHooks hooks;
        hooks.resolve = [&](std::string_view) -> net::IoResult<std::vector<net::SocketAddress>> { return c.addresses; };
        auto result = test_printer_connection("printer.example", printer.port(), hooks);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST_F(ConnectionTest, AConnectionResetBeforeTheTestLineIsTakenFailsTheWrite)
{
    printer.set_mode(FakePrinter::Mode::Hold);
    ConnectionTestHooks hooks;
    // Runs after the connect succeeded and before the first byte is written. ASSERT_TRUE inside it
    // leaves just the lambda, not the test, and needs the lambda to return void.
    hooks.before_write = [&](int fd) {
        // The printer resets the connection once it is made, and the write waits for the reset
        // to reach this side.
        ASSERT_TRUE(printer.wait_for_accepted(1));
        printer.reset_connections();
        // poll reports an error or hang-up even though only POLLIN is asked for, and it leaves the
        // pending error for the write to find. The 10 seconds merely bound a run in which no reset
        // arrives.
        pollfd entry { fd, POLLIN, 0 };
        ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    };
    auto result = test_printer_connection("127.0.0.1", printer.port(), hooks);
    ASSERT_TRUE(result.is_error());
    const auto& error = result.error().message();
    // Writing to a reset socket gives ECONNRESET while that error is still pending, and EPIPE once
    // it has been taken.
    EXPECT_TRUE(error == "Connected but write failed: Connection reset by peer (os error 104) (os error: Some(104))"
        || error == "Connected but write failed: Broken pipe (os error 32) (os error: Some(32))")
        << error;
    EXPECT_FALSE(capture.contains("Success"));
    EXPECT_FALSE(capture.contains("Test data sent"));
    auto lines = capture.lines();
    // The connected line stays in the log because that step did succeed; the error then stands
    // where the line about sent data would have been.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].ends_with(fmt::format("[INFO][main/main] ✓ Connected successfully to {}", address_text())));
    EXPECT_TRUE(lines[3].ends_with("[vakri_print][ERROR][main/main] " + error)) << lines[3];
}

// A host from the page with line breaks in it: every line of the real log file is one of the
// program's own, and the host is quoted on the lines that name it.
TEST(ConnectionTestLog, AHostWithLineBreaksWritesNoLineOfItsOwn)
{
    test::TempDir dir;
    ASSERT_TRUE(setup_logging({ .directory = dir.path(), .to_stdout = false }));
    FakePrinter printer;
    const std::string forged = "2026-12-18 06:00:00.000 [INFO] [vakri_print] FORGED LINE";
    for (const std::string& host : { "127.0.0.1\n" + forged, "127.0.0.1\r\n" + forged, std::string("127.0.0.1\n") })
        EXPECT_TRUE(test_printer_connection(host, printer.port()).is_error());
    // The nearest case that must stay as it was: a plain host still connects and is logged as it is.
    EXPECT_TRUE(test_printer_connection("127.0.0.1", printer.port()).has_value());
    // Flushing comes first so that the file is complete when it is read. The sinks are then
    // replaced with an empty set, so later tests do not log into this temporary directory.
    flush_log();
    set_log_sinks({});

    auto text = test::read_file(dir / "Vakri Printer.log");
    std::istringstream lines(text);
    // The forged text starts with a bare date where a real line starts with a bracket, so it fails
    // this pattern if it ever begins a line.
    std::regex own(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[vakri_print\]\[(INFO|ERROR)\]\[main/main\] .*$)");
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, own)) << line;
        // getline splits at LF alone, so a raw CR would remain inside the line.
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    // Three lines for each failed test (the try, the address, the failure), four for the success.
    EXPECT_EQ(count, 3 * 3 + 4u) << text;
    // Here \\n is a backslash and the letter n, as the log must show it, while the last \n is the
    // real end of the line.
    EXPECT_NE(text.find(fmt::format("] Testing connection to 127.0.0.1\\n{}:{}\n", forged, printer.port())), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("] Testing connection to 127.0.0.1\\r\\n{}:{}\n", forged, printer.port())), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("] ✓ Connected successfully to 127.0.0.1:{}\n", printer.port())), std::string::npos) << text;
}

TEST(ConnectionTestDescriptors, NothingOutlivesTheCall)
{
    // Counted before the printer exists and again after the inner block has destroyed it, so the
    // printer's own sockets do not affect the comparison.
    std::size_t before = test::open_fd_count();
    {
        FakePrinter printer;
        ASSERT_TRUE(test_printer_connection("127.0.0.1", printer.port()).has_value());
        ASSERT_TRUE(printer.wait_for_finished(1));
        printer.set_mode(FakePrinter::Mode::Reset);
        (void)test_printer_connection("127.0.0.1", printer.port());
        // The count covers both connections so far. The result of the call before it is dropped
        // because a reset may come before or after the write completes.
        ASSERT_TRUE(printer.wait_for_finished(2));
        printer.set_mode(FakePrinter::Mode::Refuse);
        EXPECT_TRUE(test_printer_connection("127.0.0.1", printer.port()).is_error());
        EXPECT_TRUE(test_printer_connection("bad host", 9100).is_error());
    }
    EXPECT_EQ(test::open_fd_count(), before);
}

} // namespace
} // namespace vakri
