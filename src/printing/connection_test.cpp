/*
 * Tests a printer by opening a TCP connection and sending it one fixed line. Host and port are
 * joined into one address text, which is resolved and tried address by address in connect_any; the
 * line then goes out through net::send_all. A failure is logged and returned as the same text, and
 * resolve and connect failures share one wording.
 */
#include "printing/connection_test.hpp"

#include <fmt/format.h>

#include "base/log_format.hpp"

namespace vakri {

namespace {

// Every resolved address in the resolver's order; the first that accepts wins. Only the
// operating system's connect time-out bounds each try.
net::IoResult<net::UniqueFd> connect_any(const std::vector<net::SocketAddress>& addresses)
{
    std::optional<net::IoError> last_failure;
    for (const auto& address : addresses) {
        auto connected = net::connect_tcp(address, std::nullopt);
        if (connected.has_value())
            return std::move(connected).value();
        // Each failure replaces the one before, so with several addresses the caller hears of the
        // last one tried.
        last_failure = connected.error();
    }
    if (last_failure)
        return *last_failure;
    return net::IoError::custom("could not resolve to any address");
}

} // namespace

Result<std::string> test_printer_connection(const std::string& host, std::uint16_t port,
    const ConnectionTestHooks& hooks)
{
    main_log().info("Testing connection to {}:{}", host, port);
    // An IPv6 host works without brackets: "::1" and 9100 give "::1:9100", which net::resolve
    // splits at the last colon.
    std::string address_text = fmt::format("{}:{}", host, port);
    main_log().info("Connecting (async) to {}", address_text);

    auto resolved = hooks.resolve ? hooks.resolve(address_text) : net::resolve(address_text);
    auto connected = resolved.has_value() ? connect_any(resolved.value()) : net::IoResult<net::UniqueFd>(resolved.error());
    if (!connected.has_value()) {
        auto text = fmt::format("Connection failed: {} (os error: {})", connected.error().text(),
            connected.error().code_debug());
        main_log().error("{}", text);
        return Error::from(text);
    }
    // Closed when the command is done with it, whatever the outcome: no shutdown, nothing read.
    net::UniqueFd connection = std::move(connected).value();
    main_log().info("✓ Connected successfully to {}", address_text);

    if (hooks.before_write)
        hooks.before_write(connection.get());
    // Success means the system has taken the bytes for sending, not that the printer has received
    // them.
    if (auto failure = net::send_all(connection.get(), CONNECTION_TEST_LINE)) {
        auto text = fmt::format("Connected but write failed: {} (os error: {})", failure->text(), failure->code_debug());
        main_log().error("{}", text);
        return Error::from(text);
    }
    main_log().info("✓ Test data sent successfully");
    return fmt::format("Success: Connected to {} and sent test data", address_text);
}

Result<std::string> test_printer_connection(const std::string& host, std::uint16_t port)
{
    // Empty hooks select net::resolve and skip the step before the write.
    return test_printer_connection(host, port, ConnectionTestHooks {});
}

} // namespace vakri
