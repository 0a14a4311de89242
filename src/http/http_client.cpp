/*
 * Runs HTTP requests over libcurl and turns each outcome into a reply or an Error with context. A
 * public method sets the method options, prepares a Transfer on its stack and calls Impl::perform,
 * which points the callbacks at it and has run_transfer drive the kept easy handle. The callbacks
 * fill the Transfer or feed the caller's functions; to stop, they return a value that makes
 * libcurl abort and leave the reason in the Transfer, which perform then examines in a fixed
 * order. Requests share one handle and its options, so a client runs one at a time.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/debug_quoted.hpp"
#include "base/foreign_text.hpp"
#include "http/reply_limits.hpp"

namespace vakri {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Text from curl_easy_escape has to be released with curl_free, not with delete.
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// What one request collects while libcurl runs it.
struct Transfer {
    // From the latest status line; 0 until one arrives, or when the line has no space.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set once on_start has had its turn. It also decides whether a failure is worded as one of
    // sending or of reading the body.
    bool started = false;
    std::string body;
    // Both function pointers are borrowed from download's caller. Without on_chunk the body is
    // collected in `body`.
    const std::function<void(long, std::optional<std::uint64_t>)>* on_start = nullptr;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    // Empty when the reply declares no length or an unreadable one.
    std::optional<std::uint64_t> content_length;
    // An exception must not unwind through libcurl's C code, so the callbacks park it here for
    // perform.
    std::exception_ptr callback_failure;
    std::optional<std::uint64_t> max_body;
    // Counts bytes as libcurl hands them over, which is after decompression when encodings are
    // accepted. The body limit therefore applies to the unpacked size.
    std::uint64_t received = 0;
    std::chrono::milliseconds stall_bound { 0 };
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
    // ReplyBody::Skip: the reply is complete once the final headers are in; a small body that
    // follows at once is drained (until the deadline), anything else ends the transfer.
    bool headers_only = false;
    // Once set, perform reports success however the transfer ended.
    bool ended_after_headers = false;
    std::chrono::steady_clock::time_point drain_deadline {};
};

// check_body_bound starts its message with this text and http_body_over_bound recognises the error
// by it, so both must keep using the same constant.
constexpr std::string_view BODY_BOUND_TEXT = "the reply's body is larger than the limit of ";

// Strips the line ending too: libcurl passes header lines with it, and the blank line that closes
// the headers must come out empty.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Throws, so a callback must call it inside its try block. With a limit of 100, a length of 100
// passes and 101 throws; without a limit nothing does.
void check_body_bound(const Transfer& transfer, std::uint64_t length)
{
    if (transfer.max_body && length > *transfer.max_body)
        throw std::length_error(fmt::format("{}{} bytes", BODY_BOUND_TEXT, *transfer.max_body));
}

// Reached from the end of the headers, from body data and from perform after the transfer; the
// flag lets only the first of these call on_start.
void start_once(Transfer& transfer)
{
    if (transfer.started)
        return;
    transfer.started = true;
    // The second test allows an empty std::function as on_start.
    if (transfer.on_start != nullptr && *transfer.on_start)
        (*transfer.on_start)(transfer.status, transfer.content_length);
}

// libcurl calls this for each complete header line, the status line and the closing blank line
// included. Returning anything but the full size aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer.last_byte = std::chrono::steady_clock::now();
    try {
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim reply (100 Continue) is followed by the real one, whose
            // headers replace what came before.
            transfer.headers.clear();
            transfer.content_length.reset();
            auto first_space = line.find(' ');
            // Takes the three characters after the first space, so both "HTTP/1.1 404 Not Found"
            // and "HTTP/2 404" give 404.
            transfer.status = first_space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(first_space + 1, 3)).c_str(), nullptr, 10);
        } else if (trim(line).empty()) {
            // Only a final status counts here. The blank line after an interim reply falls through
            // without effect, and the next status line starts afresh.
            if (transfer.status >= 200 && transfer.headers_only) {
                // Set before the length is tested, so that the abort below still counts as a
                // completed reply.
                transfer.ended_after_headers = true;
                // Returning less than the line's size makes libcurl end the transfer here.
                if (transfer.content_length.value_or(0) > MAX_SKIPPED_BODY_BYTES)
                    return 0;
                transfer.drain_deadline = transfer.last_byte + SKIPPED_BODY_WAIT;
                return size * count;
            }
            if (transfer.status >= 200) {
                // Refuses a declared length over the limit before on_start sees the reply and
                // before body data is accepted. A missing length counts as 0 here and leaves the
                // limit to the running count in on_body_data.
                check_body_bound(transfer, transfer.content_length.value_or(0));
                start_once(transfer);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = trim(line.substr(0, colon));
            auto value = trim(line.substr(colon + 1));
            transfer.headers.emplace_back(std::string(name), std::string(value));
            if (equals_ignoring_case(name, "content-length")) {
                std::uint64_t length = 0;
                bool digits = !value.empty();
                for (char c : value) {
                    // For a character below '0' this wraps to a huge number, but the test below
                    // looks at the character first. The division shows the overflow before it
                    // happens: after 1844674407370955161 a 5 still fits, giving the largest 64-bit
                    // value, while a 6 is refused.
                    auto digit = static_cast<std::uint64_t>(c - '0');
                    // A length beyond 64 bits is unreadable, not a wrapped-around number.
                    if (c < '0' || c > '9' || length > (UINT64_MAX - digit) / 10) {
                        digits = false;
                        break;
                    }
                    length = length * 10 + digit;
                }
                // An unreadable value leaves content_length as it was and is not an error; the
                // header itself stays in the list.
                if (digits)
                    transfer.content_length = length;
            }
        }
    } catch (...) {
        // Returning 0 makes libcurl stop, and perform later reports the parked exception instead
        // of libcurl's own code.
        transfer.callback_failure = std::current_exception();
        return 0;
    }
    return size * count;
}

// Receives the body in pieces, each of them valid only during the call, so the data is either
// passed on at once or copied into `body`.
size_t on_body_data(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    transfer.last_byte = std::chrono::steady_clock::now();
    if (transfer.ended_after_headers) {
        // Dropped; past the bound or the deadline the transfer ends here.
        transfer.received += chunk.size();
        // The limit itself is still allowed. The clock is read only when data arrives;
        // run_transfer watches the deadline while the line is silent.
        bool keep_going = transfer.received <= MAX_SKIPPED_BODY_BYTES && transfer.last_byte < transfer.drain_deadline;
        return keep_going ? chunk.size() : 0;
    }
    try {
        // Counted before the check, so the piece that crosses the limit is never delivered, though
        // earlier pieces already were.
        transfer.received += chunk.size();
        check_body_bound(transfer, transfer.received);
        // Makes sure on_start has run before the first chunk is handed out.
        start_once(transfer);
        if (transfer.on_chunk != nullptr)
            (*transfer.on_chunk)(chunk);
        else
            transfer.body.append(chunk);
    } catch (...) {
        transfer.callback_failure = std::current_exception();
        return 0;
    }
    return size * count;
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // With a bound of 5000 ms and a call each second, a stall is noticed about 5 to 6 seconds
    // after the last byte.
    if (std::chrono::steady_clock::now() - transfer.last_byte < transfer.stall_bound)
        return 0;
    // libcurl would only report an aborted callback; the flag lets perform name the real cause.
    transfer.stalled = true;
    return 1;
}

// Rethrowing is the way to get at the type and text of a parked exception. The pointer must not be
// null, which perform checks first.
std::string exception_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}


} // namespace

struct HttpClient::Impl {
    // Carries the options set in create from request to request; perform and the public methods
    // replace only those that differ per request.
    EasyHandle handle;
    // Runs every request of the client, so a drained request can be cut at its deadline; it
    // holds the connection cache, kept for the next request.
    MultiHandle multi;
    HttpClientOptions options;
    // libcurl keeps a pointer to this buffer, so an Impl must stay at its address. Moving an
    // HttpClient moves only the pointer to the Impl.
    char error_buffer[CURL_ERROR_SIZE] {};

    // Runs one request on the kept handle, with the method options already set by the caller.
    Result<void> perform(const std::string& url, const std::vector<std::string>& header_lines, Transfer& transfer)
    {
        CURL* curl = handle.get();
        HeaderList headers;
        for (const auto& line : header_lines) {
            // On success the returned head owns the whole list, so the old pointer is released
            // without freeing before the new one is stored. On failure the old list is untouched
            // and `headers` frees it on return.
            curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
            if (extended == nullptr)
                return Error::from("out of memory building request headers");
            (void)headers.release();
            headers.reset(extended);
        }
        // Cleared so that a message from an earlier request cannot be reported for this one.
        error_buffer[0] = '\0';
        transfer.max_body = options.max_body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
        // The handle keeps this pointer after the call returns, while the Transfer lives on the
        // caller's stack. Each request must set it again before anything runs.
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        transfer.stall_bound = options.stall_bound;
        // The stall clock starts here, so time spent connecting counts as silence too.
        transfer.last_byte = std::chrono::steady_clock::now();
        bool bounded = options.stall_bound.count() > 0;
        // A bound of 0 switches stall detection off, as the progress callback is then not
        // installed.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, bounded ? on_progress : nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, bounded ? &transfer : nullptr);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, bounded ? 0L : 1L);

        auto run = run_transfer(transfer);
        // The list must not outlive its use by the handle.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

        // Comes before the failure checks: with the final headers in, a skipped body may end by
        // abort, stall or deadline, and the request has still succeeded.
        if (transfer.ended_after_headers)
            return {};
        if (run.is_error())
            return std::move(run).error().context(fmt::format("error sending request for url ({})", cut_foreign_text(url)));
        CURLcode code = run.value();
        // Tested before the result code, which would only say that a callback stopped the
        // transfer.
        if (transfer.callback_failure)
            return Error::from(exception_text(transfer.callback_failure))
                .context(fmt::format("error reading response from url ({})", cut_foreign_text(url)));
        if (transfer.stalled) {
            const char* outer = transfer.started ? "error reading response body from url ({})" : "error sending request for url ({})";
            return Error::formatted("the transfer stalled: no byte arrived for {} ms", options.stall_bound.count())
                .context(fmt::format(fmt::runtime(outer), cut_foreign_text(url)));
        }
        if (code != CURLE_OK) {
            // The buffer holds the more specific message when libcurl wrote one; otherwise the
            // general text for the code is used.
            std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
            const char* outer = transfer.started ? "error reading response body from url ({})" : "error sending request for url ({})";
            return Error::from(std::move(detail)).context(fmt::format(fmt::runtime(outer), cut_foreign_text(url)));
        }
        // An empty body never reaches the body callback.
        if (transfer.status >= 200)
            start_once(transfer);
        return {};
    }

    // curl_easy_perform's loop, on the client's own multi handle, with one addition: a request
    // draining a body it does not want ends at the drain's deadline even while nothing arrives.
    Result<CURLcode> run_transfer(Transfer& transfer)
    {
        CURL* curl = handle.get();
        // The handle is attached only for the length of one run. Every way out of the loop below
        // reaches the removal, without which the next add would fail.
        if (CURLMcode added = curl_multi_add_handle(multi.get(), curl); added != CURLM_OK)
            return Error::from(curl_multi_strerror(added));
        std::optional<CURLcode> result;
        CURLMcode failure = CURLM_OK;
        while (!result) {
            int running = 0;
            // Does what can be done without blocking; the waiting happens in curl_multi_poll at
            // the end of the loop.
            failure = curl_multi_perform(multi.get(), &running);
            if (failure != CURLM_OK)
                break;
            int queued = 0;
            // The message belongs to libcurl and is valid only until the handle is removed, so the
            // result code is copied out.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                    result = message->data.result;
            }
            if (result)
                break;
            int wait_ms = 1000;
            if (transfer.ended_after_headers) {
                // Rounded up, so 0.4 ms left still waits 1 ms and does not count as over.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.drain_deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                // With 340 ms left the poll waits at most 340 ms, with 5 s left at most 1000 ms.
                // Activity on the connection ends the wait early.
                wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
            }
            failure = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
            if (failure != CURLM_OK)
                break;
        }
        // Removing an unfinished transfer closes its connection rather than keeping it.
        curl_multi_remove_handle(multi.get(), curl);
        if (failure != CURLM_OK)
            return Error::from(curl_multi_strerror(failure));
        // There is no result when the drain's deadline ended the loop. CURLE_OK stands in for it,
        // and perform has already settled that case by ended_after_headers.
        return result.value_or(CURLE_OK);
    }

    // Moves the body and headers out of the Transfer, which must not be used afterwards. A failed
    // outcome is passed on and the partial reply is dropped.
    Result<HttpResponse> finish(const std::string& url, Transfer& transfer, Result<void> outcome)
    {
        if (outcome.is_error())
            return std::move(outcome).error();
        HttpResponse response;
        response.status = transfer.status;
        response.body = std::move(transfer.body);
        response.headers = std::move(transfer.headers);
        char* effective = nullptr;
        // The text belongs to the handle, so it is copied into the response; the requested address
        // serves when libcurl gives none.
        curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective != nullptr ? effective : url;
        return response;
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }
// The special members are defined here because destroying a unique_ptr to Impl needs the complete
// type.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options)
{
    // libcurl's global set-up runs once per process, also when several threads create clients
    // together. Its code is kept, so after a failure each later create fails the same way.
    static std::once_flag global_init;
    static CURLcode global_code = CURLE_OK;
    std::call_once(global_init, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_code != CURLE_OK)
        return Error::from(curl_easy_strerror(global_code)).context("curl_global_init");

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->handle.reset(curl_easy_init());
    if (!impl->handle)
        return Error::from("curl_easy_init failed");
    impl->multi.reset(curl_multi_init());
    if (!impl->multi)
        return Error::from("curl_multi_init failed");

    CURL* curl = impl->handle.get();
    // curl_easy_setopt is variadic and converts nothing, so numbers must be passed as long: hence
    // the L suffixes and the casts below.
    auto set = [&](CURLoption option, auto value, const char* what) -> Result<void> {
        CURLcode code = curl_easy_setopt(curl, option, value);
        if (code != CURLE_OK)
            return Error::from(curl_easy_strerror(code)).context(fmt::format("setting {}", what));
        return {};
    };

    TRY(set(CURLOPT_ERRORBUFFER, impl->error_buffer, "error buffer"));
    // Worker threads have no signal handling of their own.
    TRY(set(CURLOPT_NOSIGNAL, 1L, "no signals"));
    // libcurl copies string options, so the caller's options need not outlive this call.
    TRY(set(CURLOPT_USERAGENT, options.user_agent.c_str(), "user agent"));
    TRY(set(CURLOPT_PROTOCOLS_STR, "https,http", "protocols"));
    TRY(set(CURLOPT_SSL_VERIFYPEER, 1L, "peer verification"));
    // The value 2 demands that the certificate matches the host name.
    TRY(set(CURLOPT_SSL_VERIFYHOST, 2L, "host verification"));
    // Offers HTTP/2 over TLS only; plain http stays with HTTP/1.1.
    TRY(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), "HTTP version"));
    // Covers the whole request including the body, unlike the stall bound, which restarts with
    // every byte. For libcurl 0 means no limit.
    TRY(set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()), "time-out"));
    // A redirect reaches the caller as an ordinary reply with its 3xx status and headers.
    TRY(set(CURLOPT_FOLLOWLOCATION, 0L, "redirects"));
    // Behind a proxy from the environment, the proxy's answer to CONNECT ("200 Connection
    // established") would otherwise reach the header callback and pass for the service's status.
    TRY(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy headers"));
    if (!options.ca_file.empty()) {
        // A missing certificate file would otherwise show only as a TLS failure on every request.
        if (std::FILE* file = std::fopen(options.ca_file.c_str(), "rb"); file != nullptr)
            std::fclose(file);
        else
            return Error::from(std::strerror(errno)).context(fmt::format("CA file {}", options.ca_file));
        // CAINFO takes the place of the bundled roots; the system's hashed directory stays as the
        // capath, so the system roots remain trusted beside the extra certificate.
        TRY(set(CURLOPT_CAINFO, options.ca_file.c_str(), "CA file"));
        TRY(set(CURLOPT_CAPATH, "/etc/ssl/certs", "CA path"));
    }
    // With this set libcurl also unpacks the reply, so callers get the decoded body. An empty text
    // offers every encoding libcurl was built with.
    if (options.accept_encoding)
        TRY(set(CURLOPT_ACCEPT_ENCODING, options.accept_encoding->c_str(), "accepted encodings"));

    return HttpClient(std::move(impl));
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::vector<std::string>& headers)
{
    // Switches the kept handle back to GET, as an earlier post_form leaves it set to POST.
    curl_easy_setopt(m_impl->handle.get(), CURLOPT_HTTPGET, 1L);
    Transfer transfer;
    auto outcome = m_impl->perform(url, headers, transfer);
    return m_impl->finish(url, transfer, std::move(outcome));
}

Result<HttpResponse> HttpClient::post_form(const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<std::string>& headers,
    ReplyBody reply_body)
{
    CURL* curl = m_impl->handle.get();
    std::string body;
    // The fields a = "1 2" and b = "x&y" become "a=1%202&b=x%26y". Escaping both name and value
    // keeps their own "&" and "=" from being read as separators.
    for (const auto& [name, value] : fields) {
        std::unique_ptr<char, CurlFree> escaped_name(curl_easy_escape(curl, name.data(), static_cast<int>(name.size())));
        std::unique_ptr<char, CurlFree> escaped_value(curl_easy_escape(curl, value.data(), static_cast<int>(value.size())));
        if (!escaped_name || !escaped_value)
            return Error::from("out of memory encoding form fields");
        if (!body.empty())
            body.push_back('&');
        body += escaped_name.get();
        body.push_back('=');
        body += escaped_value.get();
    }
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Must precede COPYPOSTFIELDS, which copies as many bytes as this size says at the moment it
    // is set. The copy makes the request independent of `body`.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());

    std::vector<std::string> all_headers = headers;
    all_headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    // A small form goes with the request; no round trip for "100 Continue".
    all_headers.emplace_back("Expect:");
    Transfer transfer;
    // With Skip the response has its status and headers but an empty body.
    transfer.headers_only = reply_body == ReplyBody::Skip;
    auto outcome = m_impl->perform(url, all_headers, transfer);
    return m_impl->finish(url, transfer, std::move(outcome));
}

// Streams the reply to on_chunk without keeping it. An error status such as 404 is no failure
// here: its body is delivered as well, and the caller has to look at the status. on_start may be
// empty, on_chunk must hold a function.
Result<long> HttpClient::download(const std::string& url, const std::vector<std::string>& headers,
    const std::function<void(long status, std::optional<std::uint64_t> content_length)>& on_start,
    const std::function<void(std::string_view chunk)>& on_chunk)
{
    curl_easy_setopt(m_impl->handle.get(), CURLOPT_HTTPGET, 1L);
    Transfer transfer;
    // Pointers to the parameters are enough, as perform finishes the transfer before this method
    // returns.
    transfer.on_start = &on_start;
    transfer.on_chunk = &on_chunk;
    TRY(m_impl->perform(url, headers, transfer));
    return transfer.status;
}

// Gives an empty view for a status that is not in the table, which http_status_text replaces by a
// placeholder.
std::string_view http_reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string http_status_text(long status)
{
    auto phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Leaves the body out. The doubled braces in the format print as single ones, and names and values
// are quoted one by one.
std::string http_response_debug(const HttpResponse& response)
{
    std::string headers;
    for (const auto& [name, value] : response.headers) {
        if (!headers.empty())
            headers += ", ";
        headers += fmt::format("{}: {}", debug_quoted(name), debug_quoted(value));
    }
    return fmt::format("Response {{ url: {}, status: {}, headers: {{{}}} }}", debug_quoted(response.url), response.status, headers);
}

bool http_body_over_bound(const Error& error)
{
    const auto& frames = error.frames();
    // Looks at every frame, because perform and its callers wrap the original message in further
    // context.
    return std::any_of(frames.begin(), frames.end(), [](const std::string& frame) { return frame.starts_with(BODY_BOUND_TEXT); });
}

// Lists the frames in the order in which the Error holds them, each quoted, so a comma inside a
// message cannot pass for a separator.
std::string http_error_debug(const Error& error)
{
    std::string frames;
    for (const auto& frame : error.frames()) {
        if (!frames.empty())
            frames += ", ";
        frames += debug_quoted(frame);
    }
    return fmt::format("Error {{ frames: [{}] }}", frames);
}

} // namespace vakri
