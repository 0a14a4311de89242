#pragma once

// A small HTTPS client over one libcurl easy handle. The handle is kept for the client's life, so
// consecutive requests to one host reuse the connection (and its TLS session). Certificates and
// host names are always verified. Nothing here logs: the callers' headers can carry secrets.
//
// Not thread-safe: one client belongs to one thread at a time. Every call blocks that thread for
// at most the time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vakri {

struct HttpClientOptions {
    std::string user_agent;
    // A certificate trusted beside the system roots (test builds); empty for the system roots only.
    std::string ca_file;
    // Sent literally as the Accept-Encoding header, and each of those codings is decoded; nullopt
    // sends no Accept-Encoding header and leaves the body as the server sent it.
    std::optional<std::string> accept_encoding;
    // Total time of one request, from connecting until the whole body has been read; 0 for none.
    std::chrono::milliseconds timeout { 20000 };
    // The most bytes a reply's body may have: a larger Content-Length fails before the body is
    // read, and a body that grows past it ends the transfer with an error. nullopt for no bound.
    std::optional<std::uint64_t> max_body {};
    // A transfer that receives no byte for this long fails as stalled; 0 for no bound. Unlike the
    // time-out, a slow transfer that still moves goes on as long as it takes.
    std::chrono::milliseconds stall_bound { 0 };
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // The address that answered, and the header lines of the final reply as (name, value) pairs.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The standard reason phrase of an HTTP status ("Not Found"), or an empty view for a status
// without one.
[[nodiscard]] std::string_view http_reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
[[nodiscard]] std::string http_status_text(long status);

// A one-line debug form of a reply: its address, status and headers (never its body).
[[nodiscard]] std::string http_response_debug(const HttpResponse& response);

// A one-line debug form of a request's failure: every frame of the error, quoted.
[[nodiscard]] std::string http_error_debug(const Error& error);

// True when a request failed because the reply's body passed `max_body`: a failure of the
// transfer, even when the status and headers had arrived before.
[[nodiscard]] bool http_body_over_bound(const Error& error);

// Whether a request reads the reply's body, or ends as soon as the status and headers are in.
enum class ReplyBody { Read, Skip };

class HttpClient {
public:
    [[nodiscard]] static Result<HttpClient> create(const HttpClientOptions& options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Headers are whole "Name: value" lines. A transport failure (resolving, connecting, TLS, the
    // time-out, a body cut short) is an error whose outer frame names the address and whose inner
    // frame is libcurl's description.
    [[nodiscard]] Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {});

    // Posts the fields URL-encoded as "application/x-www-form-urlencoded", in the given order.
    // With ReplyBody::Skip the reply is its final status and headers, with an empty body, whatever
    // follows them: a body of at most MAX_SKIPPED_BODY_BYTES that is complete within
    // SKIPPED_BODY_WAIT after the headers is read and dropped, so the connection is kept; one that
    // is larger, slower or cut off ends the request there, and the connection is closed.
    [[nodiscard]] Result<HttpResponse> post_form(const std::string& url,
        const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<std::string>& headers = {},
        ReplyBody body = ReplyBody::Read);

    // A GET whose body is streamed: `on_start` gets the status and the Content-Length (nullopt when
    // the server sends none) once the reply's headers are complete, before the first chunk, also
    // for an empty body; `on_chunk` gets each chunk. Returns the status. When the transfer fails
    // after `on_start` was called, the error still comes back; the caller knows a reply had begun.
    // An exception thrown by a callback ends the transfer and comes back as an error.
    [[nodiscard]] Result<long> download(const std::string& url, const std::vector<std::string>& headers,
        const std::function<void(long status, std::optional<std::uint64_t> content_length)>& on_start,
        const std::function<void(std::string_view chunk)>& on_chunk);

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vakri
