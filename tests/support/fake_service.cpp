/*
 * Serves scripted HTTPS replies on loopback and records the requests it gets. The constructor
 * binds a port and starts the listening thread; the library then calls State::handle() for a
 * request, which takes the next reply queued for its method and path, or the route's default, and
 * sends it plainly or with a chosen disturbance. Body providers run after handle() has returned,
 * so they share ownership of their data. Tests script replies and read the records through the
 * same mutex, and the destructor releases stalled and streaming replies before it stops the server
 * and joins the thread.
 */
#include "support/fake_service.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

namespace vakri::test {

namespace {

bool same_name(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    // The casts keep negative char values away from tolower, where they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

int port_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // No real port is negative, so a socket of another family cannot match.
    return -1;
}

// The server library gives handlers no socket, so a connection is found by its ports among the
// process's descriptors.
int find_connection(int server_port, int client_port)
{
    std::vector<int> descriptors;
    std::error_code ignored;
    // An unreadable directory leaves the list empty, and the search then ends with -1. Descriptors
    // that are not connected sockets drop out at the two calls below.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
        descriptors.push_back(std::atoi(entry.path().filename().c_str()));
    for (int fd : descriptors) {
        sockaddr_storage local {};
        sockaddr_storage peer {};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        // Direction matters when the client lives in this process: its own socket has the same two
        // ports the other way round. With server port 40000 and client port 50000, only the end
        // whose local port is 40000 matches.
        if (port_of(local) == server_port && port_of(peer) == client_port)
            return fd;
    }
    return -1;
}

// A dropped connection is shut down; the library then fails its write and closes it.
void shut_down_connection(int server_port, int client_port)
{
    if (int fd = find_connection(server_port, client_port); fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// With a zero linger time the library's close of the connection sends a reset instead of a FIN.
void reset_on_close(int server_port, int client_port)
{
    if (int fd = find_connection(server_port, client_port); fd >= 0) {
        linger abort { 1, 0 };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

constexpr std::size_t STREAM_PIECE = 64 * 1024;
constexpr std::uint64_t GZIP_SEGMENT = 1 << 20;

// A gzip stream of `decoded` zero bytes (a whole number of MiB), made of one deflate segment of
// 1 MiB of zeros repeated: each segment ends with a full flush, so none refers to another.
struct GzipZeros {
    // The length is given explicitly because the literal contains zero bytes, which would
    // otherwise end the string early.
    std::string header = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::string segment;
    std::string trailer;
    std::uint64_t segments = 0;

    explicit GzipZeros(std::uint64_t decoded)
    {
        segments = decoded / GZIP_SEGMENT;
        std::string zeros(GZIP_SEGMENT, '\0');
        z_stream stream {};
        // Negative window bits produce raw deflate data without a wrapper, so copies of the
        // segment can stand back to back between one header and one trailer.
        deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        segment.resize(GZIP_SEGMENT);
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(segment.data());
        stream.avail_out = static_cast<uInt>(segment.size());
        // The full flush ends on a byte boundary and writes no final block, so another segment or
        // the trailer can follow directly.
        deflate(&stream, Z_FULL_FLUSH);
        segment.resize(segment.size() - stream.avail_out);
        deflateEnd(&stream);

        // The checksum of the whole is combined from that of one segment, which saves running over
        // all the decoded bytes. Three segments take three combine steps.
        uLong one = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
        uLong crc = crc32(0L, Z_NULL, 0);
        for (std::uint64_t i = 0; i < segments; ++i)
            crc = crc32_combine(crc, one, static_cast<z_off_t>(GZIP_SEGMENT));
        // A final empty fixed block, then the checksum and the length modulo 2^32, little-endian.
        trailer = std::string("\x03\x00", 2);
        // The cast does the modulo: 5 GiB decoded is stored as 1073741824, which is 1 GiB.
        auto size = static_cast<std::uint32_t>(segments * GZIP_SEGMENT);
        for (int i = 0; i < 4; ++i)
            trailer.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
        for (int i = 0; i < 4; ++i)
            trailer.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    }

    [[nodiscard]] std::uint64_t size() const { return header.size() + segments * segment.size() + trailer.size(); }

    // The piece of the stream that starts at `offset`.
    [[nodiscard]] std::string_view piece_at(std::uint64_t offset) const
    {
        // The view runs to the end of the part that holds `offset`, so the next call starts at the
        // next part. Offset 10 is the start of the first segment, and 10 + segment.size() + 5
        // gives the second segment from its byte 5. The views point into this object, which must
        // outlive them.
        if (offset < header.size())
            return std::string_view(header).substr(offset);
        offset -= header.size();
        if (offset < segments * segment.size())
            return std::string_view(segment).substr(offset % segment.size());
        offset -= segments * segment.size();
        return std::string_view(trailer).substr(offset);
    }
};

} // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

// `mutex` guards the queues, the defaults, the records and `ending`. `streamed` and `stopping` are
// atomic because the body providers and the test's thread use them without the lock.
struct FakeService::State {
    using Route = std::pair<std::string, std::string>;

    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<Route, std::deque<ScriptedReply>> queues;
    std::map<Route, ScriptedReply> defaults;
    std::vector<RecordedRequest> recorded;
    // Set when the service ends: a stalled reply holds its connection until then.
    bool ending = false;
    std::condition_variable ended;
    std::atomic<std::uint64_t> streamed { 0 };
    std::atomic<bool> stopping { false };

    bool write_counted(httplib::DataSink& sink, std::string_view bytes)
    {
        // Returning false makes a provider give up its connection. The check of `stopping` is what
        // ends an endless body when the service shuts down. Bytes are counted after the sink has
        // taken them, so a failed write adds nothing.
        if (stopping || !sink.write(bytes.data(), bytes.size()))
            return false;
        streamed += bytes.size();
        return true;
    }

    void stream_body(const httplib::Request& request, const ScriptedReply& reply, httplib::Response& response)
    {
        using Stream = ScriptedReply::Stream;
        auto filler = std::make_shared<std::string>(STREAM_PIECE, 'x');
        std::uint64_t total = reply.stream_bytes;
        switch (reply.stream) {
        case Stream::None:
            return;
        case Stream::Sized:
            // The last piece is cut to what remains: a total of 150000 goes out as 65536, 65536
            // and 18928 bytes.
            response.set_content_provider(total, reply.content_type, [this, filler, total](size_t offset, size_t, httplib::DataSink& sink) {
                return write_counted(sink, std::string_view(*filler).substr(0, std::min<std::uint64_t>(STREAM_PIECE, total - offset)));
            });
            return;
        case Stream::Endless:
            // The provider does not call done(), so the body goes on until a write fails or the
            // service stops.
            response.set_chunked_content_provider(reply.content_type, [this, filler](size_t, httplib::DataSink& sink) {
                return write_counted(sink, *filler);
            });
            return;
        case Stream::GzipZeros: {
            auto gzip = std::make_shared<GzipZeros>(total);
            response.set_header("Content-Encoding", "gzip");
            // The announced length is the compressed size; a client that decodes the body gets
            // `total` bytes.
            response.set_content_provider(gzip->size(), reply.content_type, [this, gzip](size_t offset, size_t, httplib::DataSink& sink) {
                return write_counted(sink, gzip->piece_at(offset));
            });
            return;
        }
        case Stream::Trickle: {
            auto interval = reply.trickle_interval;
            // One byte goes out per interval, so 10 bytes at 100 ms take about a second.
            response.set_content_provider(total, reply.content_type, [this, interval](size_t, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(interval);
                return write_counted(sink, "x");
            });
            return;
        }
        case Stream::ResetAfterPart: {
            int server_port = port;
            int client_port = request.remote_port;
            // The first call sends 7 bytes and the second, at offset 7, arranges the reset and
            // fails. `total` must exceed 7, or the body would be complete before the second call.
            response.set_content_provider(total, reply.content_type, [this, server_port, client_port](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0)
                    return write_counted(sink, "partial");
                reset_on_close(server_port, client_port);
                return false;
            });
            return;
        }
        }
    }

    void handle(const httplib::Request& request, httplib::Response& response)
    {
        RecordedRequest record;
        record.method = request.method;
        record.path = request.path;
        for (const auto& [name, value] : request.headers)
            record.headers.emplace_back(name, value);
        record.body = request.body;
        record.remote_port = request.remote_port;

        std::optional<ScriptedReply> reply;
        {
            // Choosing the reply and recording the request under one lock keeps the two in step
            // when requests arrive together. With two replies queued and a default set, the third
            // request gets the default.
            std::lock_guard lock(mutex);
            Route route { request.method, request.path };
            if (auto queue = queues.find(route); queue != queues.end() && !queue->second.empty()) {
                reply = std::move(queue->second.front());
                queue->second.pop_front();
            } else if (auto fallback = defaults.find(route); fallback != defaults.end()) {
                reply = fallback->second;
            }
            recorded.push_back(std::move(record));
        }
        // Sent before the delay below, so wait_for_requests() can return while the reply is still
        // held back.
        arrived.notify_all();

        if (!reply) {
            response.status = 404;
            response.set_content("no scripted reply", "text/plain");
            return;
        }
        // The mutex is free again here, so the callback may call script() or requests(). It runs
        // on the server's thread, not the test's.
        if (reply->on_request)
            reply->on_request();
        if (reply->delay.count() > 0)
            std::this_thread::sleep_for(reply->delay);
        // A dropped request has already been recorded and has used up its scripted reply.
        if (reply->drop) {
            shut_down_connection(port, request.remote_port);
            return;
        }
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            response.set_header(name, value);
        // The first matching branch decides: a reply with both `stall` and `chunked` set stalls.
        if (reply->stall) {
            auto body = std::make_shared<std::string>(reply->body);
            response.set_content_provider(body->size(), reply->content_type,
                [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                    // Half of the announced body goes out, then the next call holds the
                    // connection. A body of 10 bytes stops after 5.
                    if (offset == 0) {
                        sink.write(body->data(), body->size() / 2);
                        return true;
                    }
                    std::unique_lock lock(mutex);
                    // Waiting releases the mutex, so other requests are served meanwhile. False
                    // then ends the reply with its body incomplete.
                    ended.wait_for(lock, std::chrono::minutes(2), [this] { return ending; });
                    return false;
                });
        } else if (reply->trickle.count() > 0) {
            auto body = std::make_shared<std::string>(reply->body);
            auto pause = reply->trickle;
            response.set_content_provider(body->size(), reply->content_type,
                [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(pause);
                    // About eight pieces, each after a pause: 80 bytes go out as eight tens. The
                    // minimum of 1 keeps a body under 8 bytes moving, one byte at a time.
                    std::size_t piece = std::max<std::size_t>(body->size() / 8, 1);
                    sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                    return true;
                });
        } else if (reply->stream != ScriptedReply::Stream::None) {
            stream_body(request, *reply, response);
        } else if (reply->cut_body) {
            auto body = std::make_shared<std::string>(reply->body);
            // The announced length is 64 more than will be sent, so the client sees the connection
            // end early: a body of 10 bytes is announced as 74. An empty body fails on the first
            // call.
            response.set_content_provider(body->size() + 64, reply->content_type,
                [body](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0 && !body->empty())
                        sink.write(body->data(), body->size());
                    return offset == 0 && !body->empty();
                });
        } else if (reply->chunked) {
            auto body = std::make_shared<std::string>(reply->body);
            response.set_chunked_content_provider(reply->content_type, [body](size_t offset, httplib::DataSink& sink) {
                // Two chunks at most, so a client sees the body arrive in pieces.
                std::size_t half = body->size() / 2;
                // A body of 5 bytes goes out as 2 and then 3. With 1 byte the half is zero and a
                // single chunk carries it; an empty body goes straight to done().
                if (offset == 0 && half > 0) {
                    sink.write(body->data(), half);
                } else {
                    if (offset < body->size())
                        sink.write(body->data() + offset, body->size() - offset);
                    sink.done();
                }
                return true;
            });
        } else {
            response.set_content(reply->body, reply->content_type);
        }
    }
};

FakeService::FakeService()
    : m_state(std::make_shared<State>())
{
    std::string dir = VAKRI_TEST_TLS_DIR;
    m_state->server = std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(), (dir + "/server-key.pem").c_str());
    if (!m_state->server->is_valid())
        throw std::runtime_error("fake service: the test certificate could not be loaded");
    auto& server = *m_state->server;
    // Clients keep their connections; a small limit would hide a client that fails to reuse one.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    // Replies go out in several writes; without this, delayed acknowledgements stall each one.
    server.set_tcp_nodelay(true);
    // The handlers live in the server that State owns, so a shared pointer in them would form a
    // cycle and keep State alive. The raw pointer holds because the destructor joins the thread
    // before State is released.
    State* state = m_state.get();
    auto handler = [state](const httplib::Request& request, httplib::Response& response) { state->handle(request, response); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    // Binding happens here rather than on the thread, so the port is known and a failure can be
    // thrown to the test.
    m_state->port = server.bind_to_any_port("127.0.0.1");
    if (m_state->port <= 0)
        throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    m_state->thread = std::thread([state] { state->server->listen_after_bind(); });
    // Once this ends the server accepts connections, and a destructor that follows at once has a
    // running server to stop.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService()
{
    {
        // Changed under the lock so that a stalled reply cannot check the flag, miss the
        // notification and sleep on.
        std::lock_guard lock(m_state->mutex);
        m_state->ending = true;
    }
    m_state->ended.notify_all();
    // Set before stop(), so streaming replies give up at their next write and do not hold up the
    // join.
    m_state->stopping = true;
    m_state->server->stop();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

std::uint16_t FakeService::port() const
{
    return static_cast<std::uint16_t>(m_state->port);
}

std::string FakeService::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(m_state->port);
}

std::string FakeService::ca_file()
{
    return std::string(VAKRI_TEST_TLS_DIR) + "/ca.pem";
}

void FakeService::script(const std::string& method, const std::string& path, ScriptedReply reply)
{
    std::lock_guard lock(m_state->mutex);
    // Replies for one route are used in the order they were scripted, one per request, whereas
    // set_default() replaces the earlier default and is not used up.
    m_state->queues[{ method, path }].push_back(std::move(reply));
}

void FakeService::set_default(const std::string& method, const std::string& path, ScriptedReply reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->defaults[{ method, path }] = std::move(reply);
}

std::uint64_t FakeService::streamed_bytes() const
{
    // Covers the bodies sent through write_counted(); plain, chunked, stalled, cut and `trickle`
    // replies add nothing.
    return m_state->streamed;
}

std::vector<RecordedRequest> FakeService::requests() const
{
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, so the caller can inspect it while further requests are being recorded.
    return m_state->recorded;
}

std::vector<RecordedRequest> FakeService::requests(const std::string& method, const std::string& path) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : m_state->recorded)
        if (request.method == method && request.path == path)
            matching.push_back(request);
    return matching;
}

bool FakeService::wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    // Requests recorded before the call count as well. The condition scans the whole record at
    // each wake-up, because `arrived` is signalled for any route.
    return m_state->arrived.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_state->recorded.begin(), m_state->recorded.end(),
                   [&](const RecordedRequest& request) { return request.method == method && request.path == path; }))
            >= count;
    });
}

} // namespace vakri::test
