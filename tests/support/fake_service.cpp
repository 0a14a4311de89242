#include "support/fake_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vakri::test {

namespace {

bool same_name(const std::string& a, const std::string& b)
{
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
    return -1;
}

// The server library gives handlers no socket, so a dropped connection is found by its ports among
// the process's descriptors and shut down; the library then fails its write and closes it.
void shut_down_connection(int server_port, int client_port)
{
    std::vector<int> descriptors;
    std::error_code ignored;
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
        if (port_of(local) == server_port && port_of(peer) == client_port) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

} // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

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
        arrived.notify_all();

        if (!reply) {
            response.status = 404;
            response.set_content("no scripted reply", "text/plain");
            return;
        }
        if (reply->on_request)
            reply->on_request();
        if (reply->delay.count() > 0)
            std::this_thread::sleep_for(reply->delay);
        if (reply->drop) {
            shut_down_connection(port, request.remote_port);
            return;
        }
        response.status = reply->status;
        for (const auto& [name, value] : reply->headers)
            response.set_header(name, value);
        if (reply->stall) {
            auto body = std::make_shared<std::string>(reply->body);
            response.set_content_provider(body->size(), reply->content_type,
                [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0) {
                        sink.write(body->data(), body->size() / 2);
                        return true;
                    }
                    std::unique_lock lock(mutex);
                    ended.wait_for(lock, std::chrono::minutes(2), [this] { return ending; });
                    return false;
                });
        } else if (reply->trickle.count() > 0) {
            auto body = std::make_shared<std::string>(reply->body);
            auto pause = reply->trickle;
            response.set_content_provider(body->size(), reply->content_type,
                [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(pause);
                    std::size_t piece = std::max<std::size_t>(body->size() / 8, 1);
                    sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                    return true;
                });
        } else if (reply->cut_body) {
            auto body = std::make_shared<std::string>(reply->body);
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
    State* state = m_state.get();
    auto handler = [state](const httplib::Request& request, httplib::Response& response) { state->handle(request, response); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    m_state->port = server.bind_to_any_port("127.0.0.1");
    if (m_state->port <= 0)
        throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    m_state->thread = std::thread([state] { state->server->listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ending = true;
    }
    m_state->ended.notify_all();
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
    m_state->queues[{ method, path }].push_back(std::move(reply));
}

void FakeService::set_default(const std::string& method, const std::string& path, ScriptedReply reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->defaults[{ method, path }] = std::move(reply);
}

std::vector<RecordedRequest> FakeService::requests() const
{
    std::lock_guard lock(m_state->mutex);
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
    return m_state->arrived.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_state->recorded.begin(), m_state->recorded.end(),
                   [&](const RecordedRequest& request) { return request.method == method && request.path == path; }))
            >= count;
    });
}

} // namespace vakri::test
