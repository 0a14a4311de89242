#pragma once

// An HTTP CONNECT proxy on 127.0.0.1 for tests: it tunnels to loopback targets, or refuses every
// tunnel with a scripted status (407, 403, 502), and records the targets it was asked for. The
// client's TLS runs through the tunnel to the real server, as behind a proxy in the field.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vakri::test {

class ConnectProxy {
public:
    // `refuse_with`: the status answering every CONNECT; nullopt tunnels.
    explicit ConnectProxy(std::optional<int> refuse_with = std::nullopt);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const;
    // The "host:port" of every CONNECT received, in order.
    [[nodiscard]] std::vector<std::string> targets() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Points libcurl's proxy for https at `proxy_url` for the guard's life, with every proxy
// exception (no_proxy, NO_PROXY) and competing setting removed; restores them all after.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy_url);
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace vakri::test
