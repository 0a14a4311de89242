#pragma once

// A scripted HTTPS server on 127.0.0.1 for tests: it presents the test certificate (trust
// `ca_file()`), answers each route (method + path) from a queue of scripted replies, falls back to
// the route's default reply when the queue is empty (404 when it has none), and records every
// request. Thread-safe: tests script and inspect it while clients run on other threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vakri::test {

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long after the request arrived before answering.
    std::chrono::milliseconds delay { 0 };
    // Closes the connection without sending a byte of a reply.
    bool drop = false;
    // Sends the status and headers announcing a longer body, then part of it, then closes.
    bool cut_body = false;
    // Sends the body chunked, without Content-Length.
    bool chunked = false;
    // Sends the status, the headers announcing the whole body and its first half, then nothing
    // until the service ends.
    bool stall = false;
    // Sends the body in pieces with this pause before each: slow, but never still for longer.
    std::chrono::milliseconds trickle { 0 };
    // A body made while it is sent, for replies too large or too slow to hold in memory. The
    // service counts every byte of such a body that its connection took (`streamed_bytes`).
    enum class Stream {
        None,
        // `stream_bytes` bytes with Content-Length.
        Sized,
        // Chunks that never end.
        Endless,
        // Content-Encoding gzip with Content-Length: a gzip stream of `stream_bytes` zero bytes.
        GzipZeros,
        // Announces `stream_bytes` bytes, then sends one every `trickle_interval`.
        Trickle,
        // Announces `stream_bytes` bytes, sends a few, then resets the connection (RST).
        ResetAfterPart,
    };
    Stream stream = Stream::None;
    std::uint64_t stream_bytes = 0;
    std::chrono::milliseconds trickle_interval { 0 };
    // Runs on the server's thread when the request has been recorded, before the delay and the
    // reply: lets a test act at an exact point of a client's conversation.
    std::function<void()> on_request;

    ScriptedReply& delayed(std::chrono::milliseconds wait) { delay = wait; return *this; }
    ScriptedReply& cut_short() { cut_body = true; return *this; }
    ScriptedReply& chunked_body() { chunked = true; return *this; }
    ScriptedReply& stalled() { stall = true; return *this; }
    ScriptedReply& trickled(std::chrono::milliseconds pause) { trickle = pause; return *this; }
    ScriptedReply& with_header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    ScriptedReply& on_arrival(std::function<void()> action) { on_request = std::move(action); return *this; }
};

[[nodiscard]] inline ScriptedReply reply(int status, std::string body = {}, std::string content_type = "application/json")
{
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = std::move(body);
    scripted.content_type = std::move(content_type);
    return scripted;
}

[[nodiscard]] inline ScriptedReply streamed(int status, ScriptedReply::Stream stream, std::uint64_t bytes = 0,
    std::chrono::milliseconds trickle_interval = std::chrono::milliseconds(0))
{
    ScriptedReply scripted;
    scripted.status = status;
    scripted.content_type = "text/plain";
    scripted.stream = stream;
    scripted.stream_bytes = bytes;
    scripted.trickle_interval = trickle_interval;
    return scripted;
}

[[nodiscard]] inline ScriptedReply dropped_connection()
{
    ScriptedReply scripted;
    scripted.drop = true;
    return scripted;
}

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's port: requests with the same one came over the same connection.
    int remote_port = 0;

    // The first header of that name (any case), or nullopt.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "https://127.0.0.1:<port>", without a trailing slash.
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] static std::string ca_file();

    // Queues replies for a route, answered in order.
    void script(const std::string& method, const std::string& path, ScriptedReply reply);
    // The reply of a route once its queue is empty.
    void set_default(const std::string& method, const std::string& path, ScriptedReply reply);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    // Bytes of streamed bodies that connections took so far (a client that stops reading stops
    // this count once the buffers between the two are full).
    [[nodiscard]] std::uint64_t streamed_bytes() const;
    // Waits until at least `count` requests reached the route; false on time-out (by default one
    // that holds on a loaded machine).
    [[nodiscard]] bool wait_for_requests(const std::string& method, const std::string& path, std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace vakri::test
