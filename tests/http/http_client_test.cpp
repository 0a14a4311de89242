/*
 * Drives HttpClient over real loopback connections and checks both what the caller gets back and
 * what the service received. A test first programs the FakeService, where scripted replies are
 * used up in order before the default applies, then builds a client, makes its calls and reads the
 * recorded requests. Whether a connection was reused is judged by the remote port of those
 * requests. Throughout, an HTTP error status counts as a reply, while a broken transfer, a refused
 * tunnel or a throwing callback is an error that carries the address.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "http/http_client.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_service.hpp"

namespace vakri {
namespace {

using test::FakeService;
using test::dropped_connection;
using test::reply;

// The defaults suit a test that expects success. Passing std::nullopt leaves out the
// Accept-Encoding header, and a different ca_file takes away the trust in the service's
// certificate. EXPECT is used because gtest's ASSERT macros can't be used in a function that
// returns a value.
HttpClient make_client(std::optional<std::string> accept_encoding = "gzip, br, deflate",
    std::chrono::milliseconds timeout = std::chrono::seconds(20), std::string ca_file = FakeService::ca_file())
{
    auto client = HttpClient::create({ "VakriCloudPrint/1.0", std::move(ca_file), std::move(accept_encoding), timeout });
    EXPECT_TRUE(client.has_value()) << client.error().chain();
    return std::move(client).value();
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname then reads back; that must
    // happen before the socket is closed. As listen is never called, a connection to the port is
    // refused.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(HttpClient, GetSendsTheConfiguredHeadersAndDecodesTheBody)
{
    FakeService service;
    // The text in the brackets is not valid JSON, which does not matter here: the client returns
    // the body without parsing it.
    std::string body(4000, 'x');
    service.set_default("GET", "/a", reply(200, "[" + body + "]"));
    auto client = make_client();

    // From here on this variable hides the test::reply function, so replies have to be programmed
    // above it.
    auto reply = client.get(service.base_url() + "/a", { "Authorization: Bearer secret" });
    ASSERT_TRUE(reply.has_value()) << reply.error().chain();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[" + body + "]");
    EXPECT_EQ(reply->url, service.base_url() + "/a");

    auto seen = service.requests("GET", "/a");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), "VakriCloudPrint/1.0");
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip, br, deflate");
    EXPECT_EQ(seen[0].header("Accept"), "*/*");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
    // The server compressed the JSON reply; the client handed it back decoded.
    bool compressed = false;
    // Content-Encoding stays in the header list although the body is already decoded, so a caller
    // must not take it as a sign to decode again.
    for (const auto& [name, value] : reply->headers)
        compressed = compressed || (name == "Content-Encoding" && (value == "br" || value == "gzip"));
    EXPECT_TRUE(compressed);
}

TEST(HttpClient, WithoutAcceptEncodingNoHeaderIsSent)
{
    FakeService service;
    service.set_default("GET", "/a", reply(200, "{}"));
    auto client = make_client(std::nullopt);
    auto reply = client.get(service.base_url() + "/a");
    ASSERT_TRUE(reply.has_value()) << reply.error().chain();
    EXPECT_EQ(reply->body, "{}");
    EXPECT_FALSE(service.requests("GET", "/a").at(0).header("Accept-Encoding").has_value());
}

TEST(HttpClient, PostFormEncodesFieldsAndSetsTheContentType)
{
    FakeService service;
    service.set_default("POST", "/f", reply(204));
    auto client = make_client();

    auto one = client.post_form(service.base_url() + "/f", { { "id", "7" } });
    ASSERT_TRUE(one.has_value()) << one.error().chain();
    EXPECT_EQ(one->status, 204);
    auto two = client.post_form(service.base_url() + "/f", { { "uuid", "a b&c=d" }, { "code", "ü" } });
    ASSERT_TRUE(two.has_value());

    auto seen = service.requests("POST", "/f");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "id=7");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // A space becomes %20 rather than "+", and "&" and "=" inside a value are escaped so that they
    // can't split or end a field. The ü is sent as its two UTF-8 bytes, C3 and BC.
    EXPECT_EQ(seen[1].body, "uuid=a%20b%26c%3Dd&code=%C3%BC");
}

TEST(HttpClient, OneConnectionServesConsecutiveRequests)
{
    FakeService service;
    service.set_default("GET", "/a", reply(200, "[]"));
    service.set_default("POST", "/b", reply(200, "ok"));
    auto client = make_client();
    // Each round is a GET followed by a POST, so seen[2] below is the GET of the second round,
    // sent right after the POST at seen[1].
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.get(service.base_url() + "/a").has_value());
        ASSERT_TRUE(client.post_form(service.base_url() + "/b", { { "id", "1" } }).has_value());
    }
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 6u);
    // A second connection would come from another local port, so equal ports mean that all six
    // requests shared one.
    for (const auto& request : seen)
        EXPECT_EQ(request.remote_port, seen[0].remote_port);
    // A GET after a POST is a GET again, without a body.
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_TRUE(seen[2].body.empty());
}

TEST(HttpClient, ErrorStatusesAreReplies)
{
    FakeService service;
    service.set_default("GET", "/a", reply(503, "down", "text/plain"));
    auto client = make_client();
    auto reply = client.get(service.base_url() + "/a");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "down");
}

TEST(HttpClient, TransportFailuresAreErrorsNamingTheAddress)
{
    FakeService service;
    service.set_default("GET", "/drop", dropped_connection());
    // The 400 ms delay lies well past the 150 ms limit of the time-out case.
    service.set_default("GET", "/slow", reply(200, "late").delayed(std::chrono::milliseconds(400)));
    service.set_default("GET", "/ok", reply(200, "fine"));
    std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";

    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
        std::string detail;
        std::chrono::milliseconds timeout;
    };
    // Only the time-out case gets a short limit: under a loaded sanitizer run a TLS handshake can
    // take longer than 150 ms, which would turn the other failures into time-outs.
    const Case cases[] = {
        { "dropped connection", service.base_url() + "/drop", FakeService::ca_file(), "", std::chrono::seconds(10) },
        { "time-out", service.base_url() + "/slow", FakeService::ca_file(), "timed out", std::chrono::milliseconds(150) },
        { "refused", refused, FakeService::ca_file(), "", std::chrono::seconds(10) },
        { "untrusted certificate", service.base_url() + "/ok", "", "certificate", std::chrono::seconds(10) },
    };
    for (const auto& c : cases) {
        auto client = make_client("gzip, br, deflate", c.timeout, c.ca_file);
        auto reply = client.get(c.url);
        ASSERT_TRUE(reply.is_error()) << c.name;
        EXPECT_EQ(reply.error().message(), "error sending request for url (" + c.url + ")") << c.name;
        // The outer message names the address and the second frame holds the cause. The ASSERT
        // also keeps the index on the next line in range.
        ASSERT_EQ(reply.error().frames().size(), 2u) << c.name;
        EXPECT_FALSE(reply.error().frames()[1].empty()) << c.name;
        if (!c.detail.empty()) {
            EXPECT_NE(reply.error().chain().find(c.detail), std::string::npos) << c.name << ": " << reply.error().chain();
        }
    }
}

TEST(HttpClient, BehindAProxyTheStatusIsTheServicesOwn)
{
    FakeService service;
    service.set_default("GET", "/a", reply(401, "revoked", "text/plain"));
    service.set_default("POST", "/b", reply(500, "down", "text/plain"));
    service.set_default("GET", "/file", reply(403, "no", "text/plain"));
    test::ConnectProxy proxy;
    // Declared after the proxy, so it is destroyed first and the proxy outlives the environment
    // that points to it.
    test::ProxyEnvironment environment(proxy.url());

    // A new client for each call: each opens its own tunnel, so each sees the proxy's answer.
    auto got = make_client().get(service.base_url() + "/a");
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(got->status, 401);
    EXPECT_EQ(got->body, "revoked");
    // The headers are the service's reply's, none of the proxy's.
    for (const auto& [name, value] : got->headers)
        EXPECT_NE(name, "Proxy-Agent");

    auto posted = make_client().post_form(service.base_url() + "/b", { { "id", "1" } });
    ASSERT_TRUE(posted.has_value()) << posted.error().chain();
    EXPECT_EQ(posted->status, 500);
    EXPECT_EQ(posted->body, "down");

    // Collecting every start code shows a repeated call too. The proxy's own answer to CONNECT
    // must not appear here, so the list has to be exactly one 403.
    std::vector<long> starts;
    std::string body;
    auto status = make_client().download(service.base_url() + "/file", {},
        [&](long code, std::optional<std::uint64_t>) { starts.push_back(code); }, [&](std::string_view chunk) { body.append(chunk); });
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(status.value(), 403);
    EXPECT_EQ(starts, (std::vector<long> { 403 }));
    EXPECT_EQ(body, "no");

    // Every request went through a tunnel of its own to the service.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>(3, "127.0.0.1:" + std::to_string(service.port())));
    EXPECT_EQ(service.requests().size(), 3u);
}

TEST(HttpClient, AProxyThatRefusesTheTunnelIsATransportFailure)
{
    FakeService service;
    service.set_default("GET", "/a", reply(200, "[]"));
    // These are the proxy's answers to CONNECT. Passing one on as a status would let a caller
    // mistake the proxy's 403 for the service's, which the test above shows as an ordinary reply.
    for (int refusal : { 407, 403, 502 }) {
        SCOPED_TRACE(refusal);
        test::ConnectProxy proxy(refusal);
        test::ProxyEnvironment environment(proxy.url());
        auto client = make_client();

        auto got = client.get(service.base_url() + "/a");
        // The streamed status is evaluated only when the assertion fails, which is when a reply
        // exists to read it from.
        ASSERT_TRUE(got.is_error()) << got->status;
        EXPECT_EQ(got.error().message(), "error sending request for url (" + service.base_url() + "/a)");
        EXPECT_EQ(got.error().frames().size(), 2u);

        bool started = false;
        auto status = client.download(service.base_url() + "/a", {},
            [&](long, std::optional<std::uint64_t>) { started = true; }, [](std::string_view) { });
        EXPECT_TRUE(status.is_error());
        EXPECT_FALSE(started);
        // One tunnel attempt for the GET and one for the download: a refusal is neither retried
        // nor remembered in place of asking again.
        EXPECT_EQ(proxy.targets().size(), 2u);
    }
    // The service would have answered 200, so an empty list shows that the client did not fall
    // back to a direct connection.
    EXPECT_TRUE(service.requests().empty());
}

TEST(HttpClient, AnUnwantedBodyThatComesWholeAndSmallKeepsTheConnection)
{
    using Stream = test::ScriptedReply::Stream;
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        bool kept;
    };
    // A connection can be used again only once the rest of the reply has been read off it. The
    // rows put the limit for that at 64 KiB: 65536 bytes still keep the connection, 65537 give it
    // up. Bodies that are too slow, endless or broken off give it up as well.
    const Case cases[] = {
        { "small body", reply(200, "ok", "text/plain"), true },
        { "no body", reply(204), true },
        { "chunked body", reply(200, "{\"ok\":true}").chunked_body(), true },
        { "64 KiB exactly", test::streamed(200, Stream::Sized, 64 << 10), true },
        { "one byte over 64 KiB", test::streamed(200, Stream::Sized, (64 << 10) + 1), false },
        { "announced larger", test::streamed(200, Stream::Sized, 1 << 20), false },
        { "chunks that never end", test::streamed(200, Stream::Endless), false },
        { "a byte every half second", test::streamed(200, Stream::Trickle, 40, std::chrono::milliseconds(500)), false },
        { "half, then nothing", reply(200, std::string(1000, 'h')).stalled(), false },
        { "cut by a reset", test::streamed(200, Stream::ResetAfterPart, 1 << 20), false },
        { "cut by a close", reply(200, "partial").cut_short(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row, so that the request list holds just this row's two requests.
        FakeService service;
        service.script("POST", "/ack", c.reply);
        service.set_default("GET", "/poll", reply(200, "[]"));
        auto client = make_client();

        // With ReplyBody::Skip the status alone decides the outcome: even a body cut by a reset or
        // a close gives a successful reply, with an empty body.
        auto acknowledged = client.post_form(service.base_url() + "/ack", { { "id", "1" } }, {}, ReplyBody::Skip);
        ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error().chain();
        EXPECT_EQ(acknowledged->status, c.reply.status);
        EXPECT_TRUE(acknowledged->body.empty());
        ASSERT_TRUE(client.get(service.base_url() + "/poll").has_value());

        auto seen = service.requests();
        ASSERT_EQ(seen.size(), 2u);
        // Checked in both directions: giving up a connection that should be kept fails, and so
        // does reusing one that should have been dropped.
        EXPECT_EQ(seen[0].remote_port == seen[1].remote_port, c.kept);
    }
}

TEST(HttpClient, ABodyCutShortIsAnErrorAfterTheStart)
{
    FakeService service;
    service.set_default("GET", "/cut", reply(200, "[{\"id\":1"));
    // Scripted again with the cut: the default above is for the plain reply below.
    service.script("GET", "/cut", reply(200, "[{\"id\":1").cut_short());
    // One scripted cut is for the get and one for the download; the third request finds the script
    // used up and receives the default.
    service.script("GET", "/cut", reply(200, "[{\"id\":1").cut_short());
    auto client = make_client();

    auto reply = client.get(service.base_url() + "/cut");
    ASSERT_TRUE(reply.is_error());
    // The wording differs from "error sending request", which is used when no reply came at all;
    // here the status had arrived and the body broke off.
    EXPECT_EQ(reply.error().message(), "error reading response body from url (" + service.base_url() + "/cut)");

    std::optional<long> started;
    std::string received;
    auto outcome = client.download(service.base_url() + "/cut", {},
        [&](long status, std::optional<std::uint64_t>) { started = status; },
        [&](std::string_view chunk) { received.append(chunk); });
    EXPECT_TRUE(outcome.is_error());
    // The start callback has already reported 200 when the transfer fails, so a caller must take
    // success from the outcome and not from the start, and be ready to discard what it received.
    EXPECT_EQ(started, 200);

    // The client recovers: the next request on it succeeds.
    auto after = client.get(service.base_url() + "/cut");
    ASSERT_TRUE(after.has_value()) << after.error().chain();
    EXPECT_EQ(after->body, "[{\"id\":1");
}

TEST(HttpClient, DownloadStreamsWithAndWithoutContentLength)
{
    FakeService service;
    std::string payload(100000, '\0');
    // Each byte is i * 7 modulo 256, so i = 37 gives 259 - 256 = 3. All 256 values occur, and the
    // first is zero, so a body handled as a C string would come out empty.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    service.script("GET", "/file", reply(200, payload, "application/octet-stream"));
    service.script("GET", "/file", reply(200, payload, "application/octet-stream").chunked_body());
    service.script("GET", "/file", reply(404, "", "text/plain"));
    // Without Accept-Encoding the client does not ask for compression, so the announced length can
    // be compared with the size of the plain payload.
    auto client = make_client(std::nullopt);

    struct Seen {
        int starts = 0;
        long status = 0;
        std::optional<std::uint64_t> length;
        std::string body;
        std::size_t chunks = 0;
    };
    // Each call uses up the next scripted reply, so the order of the three calls below must match
    // the order of the script.
    auto fetch = [&]() {
        Seen seen;
        auto status = client.download(service.base_url() + "/file", {},
            [&](long code, std::optional<std::uint64_t> length) {
                ++seen.starts;
                seen.status = code;
                seen.length = length;
                // No chunk may have come before the start, so a caller can choose by status and
                // length where the body goes before any of it arrives.
                EXPECT_EQ(seen.chunks, 0u);
            },
            [&](std::string_view chunk) {
                ++seen.chunks;
                seen.body.append(chunk);
            });
        EXPECT_TRUE(status.has_value());
        EXPECT_EQ(status.value(), seen.status);
        return seen;
    };

    auto with_length = fetch();
    EXPECT_EQ(with_length.starts, 1);
    EXPECT_EQ(with_length.length, payload.size());
    EXPECT_EQ(with_length.body, payload);

    auto without_length = fetch();
    EXPECT_EQ(without_length.starts, 1);
    // A chunked reply announces no length, which is reported as absent and not as zero; the empty
    // 404 below does report zero.
    EXPECT_EQ(without_length.length, std::nullopt);
    EXPECT_EQ(without_length.body, payload);

    auto empty = fetch();
    EXPECT_EQ(empty.starts, 1);
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.length, 0u);
}

TEST(HttpClient, ADownloadThatStallsFailsAndOneThatMovesSlowlyGoesOn)
{
    FakeService service;
    std::string payload(80000, 'p');
    service.script("GET", "/file", reply(200, payload, "application/octet-stream").stalled());
    // Eight pieces, each after a pause well below the bound; the whole takes longer than it.
    service.script("GET", "/file", reply(200, payload, "application/octet-stream").trickled(std::chrono::milliseconds(300)));
    HttpClientOptions options { "VakriCloudPrint/1.0", FakeService::ca_file(), std::nullopt, std::chrono::milliseconds(0) };
    // The bound limits the quiet time, not the whole transfer. Eight pauses of 300 ms add up to
    // 2400 ms, beyond the 1500 ms bound, yet no single pause comes near it, so that download must
    // finish.
    options.stall_bound = std::chrono::milliseconds(1500);
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.has_value()) << client.error().chain();

    std::string body;
    auto fetch = [&] {
        // Clears what the stalled download left behind, so that the second comparison sees one
        // transfer only.
        body.clear();
        return client->download(service.base_url() + "/file", {}, {}, [&](std::string_view chunk) { body.append(chunk); });
    };
    auto stalled = fetch();
    ASSERT_FALSE(stalled.has_value());
    EXPECT_NE(stalled.error().chain().find("stalled"), std::string::npos) << stalled.error().chain();
    EXPECT_NE(stalled.error().chain().find("/file"), std::string::npos) << stalled.error().chain();
    // Half the payload, 40000 bytes, was handed to the callback before the stall was noticed:
    // chunks are passed on as they come and are not taken back on failure.
    EXPECT_EQ(body.size(), payload.size() / 2);

    auto slow = fetch();
    ASSERT_TRUE(slow.has_value()) << slow.error().chain();
    EXPECT_EQ(body, payload);
}

TEST(HttpClient, ALongAddressIsCutInTheError)
{
    // Nothing listens on the port, so the request fails without a service and the error has to
    // name an address of more than 100000 characters.
    std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/" + std::string(100000, 'a');
    auto client = make_client();
    auto result = client.get(url);
    ASSERT_FALSE(result.has_value());
    std::string chain = result.error().chain();
    EXPECT_LT(chain.size(), 1000u) << chain.substr(0, 1000);
    // The ellipsis marks the place of the cut, so a shortened address can't be taken for the full
    // one.
    EXPECT_NE(chain.find("\u2026"), std::string::npos);
}

TEST(HttpClient, AThrowingCallbackEndsTheTransferAsAnError)
{
    FakeService service;
    service.set_default("GET", "/file", reply(200, std::string(50000, 'a'), "application/octet-stream"));
    auto client = make_client(std::nullopt);
    // The exception does not leave download: it ends the transfer, and its text becomes the last
    // part of the error chain. The null start callback shows that a caller may do without one.
    auto outcome = client.download(service.base_url() + "/file", {}, nullptr,
        [](std::string_view) { throw std::runtime_error("too large"); });
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().chain(), "error reading response from url (" + service.base_url() + "/file): too large");
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes)
{
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    // A code without a standard phrase still gives printable text that keeps the number.
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

} // namespace
} // namespace vakri
