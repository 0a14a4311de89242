#include "workers/cloud_worker.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log_format.hpp"
#include "http/http_client.hpp"
#include "http/reply_limits.hpp"
#include "printing/printer_output.hpp"
#include "types/job.hpp"
#include "workers/worker_control.hpp"

namespace vakri {

namespace {

std::uint64_t draw_from_system_seed(std::uint64_t upper)
{
    // One generator per thread, seeded from the system's random source: workers started at the
    // same moment do not draw the same jitter.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
        return std::mt19937_64(seed);
    }();
    return std::uniform_int_distribution<std::uint64_t>(0, upper)(generator);
}

std::string without_trailing_slash(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

enum class PollOutcome { Jobs, Failed, FailedWithStatus, Revoked };

class CloudWorker {
public:
    CloudWorker(CloudWorkerHandles handles, WorkerEnv env, HttpClient client)
        : m_handles(std::move(handles))
        , m_env(std::move(env))
        , m_client(std::move(client))
        , m_poll_url(without_trailing_slash(m_env.service_url) + POLL_PATH)
        , m_ack_url(without_trailing_slash(m_env.service_url) + ACK_PATH)
    {
        if (m_handles.device_token)
            m_headers.push_back("Authorization: Bearer " + *m_handles.device_token);
    }

    void run()
    {
        std::uint64_t wait = POLL_WAIT_FIRST_S;
        // A stopped worker may still be printing or acknowledging a job of its batch; the service
        // would hand that batch to this worker too.
        wait_for_older_loops(*m_handles.slot);
        for (;;) {
            if (m_handles.stop->load()) {
                main_log().info("Cloud worker stopped");
                return;
            }
            std::uint64_t last_ack = load_last_ack();
            main_log().info("Last ack job id: {}", last_ack);

            switch (poll_and_handle(last_ack, wait)) {
            case PollOutcome::Jobs:
                wait = POLL_WAIT_AFTER_JOBS_S;
                break;
            case PollOutcome::Failed:
                wait = std::min(wait * 2, POLL_WAIT_MAX_S);
                break;
            case PollOutcome::FailedWithStatus:
                // The jitter was added inside, with the wait before the poll as its bound.
                wait = std::min(m_next_wait, POLL_WAIT_MAX_S);
                break;
            case PollOutcome::Revoked:
                return;
            }
            m_env.clock->sleep_for(std::chrono::seconds(wait));
        }
    }

private:
    std::uint64_t load_last_ack()
    {
        std::lock_guard lock(m_handles.store->mutex);
        auto stored = m_handles.store->store.get_setting("last_ack_job_id");
        if (stored.is_error() || !stored.value())
            return 0;
        return read_last_ack(*stored.value());
    }

    PollOutcome poll_and_handle(std::uint64_t last_ack, std::uint64_t wait)
    {
        std::optional<long> status;
        std::string body;
        auto outcome = m_client.download(
            m_poll_url, m_headers, [&](long code, std::optional<std::uint64_t>) { status = code; },
            [&](std::string_view chunk) { body.append(chunk); });

        // A body over the bound is a failed request, as if no reply had come: the part already read
        // goes with `body`, when this returns.
        if (outcome.is_error() && http_body_over_bound(outcome.error()))
            status.reset();
        if (!status) {
            Error error = outcome.is_error() ? outcome.error() : Error::from("no reply").context("error sending request for url (" + m_poll_url + ")");
            main_log().error("poll error (pretty): {}", error.chain());
            main_log().error("poll error (debug):  {}", http_error_debug(error));
            return PollOutcome::Failed;
        }
        // A body that could not be read whole counts as empty.
        if (outcome.is_error())
            body.clear();

        if (*status >= 200 && *status <= 299) {
            auto jobs = parse_jobs(body);
            if (jobs.is_error()) {
                // The reader's message quotes a faulty value whole, which may be most of the body.
                main_log().error("bad jobs json: {} | body: {}", body_for_log(jobs.error().message()), body_for_log(body));
                return PollOutcome::Failed;
            }
            return handle_batch(std::move(jobs).value(), last_ack);
        }
        if (*status == 401) {
            forget_pairing(body);
            return PollOutcome::Revoked;
        }
        std::uint64_t jitter = m_env.draw_jitter ? std::min(m_env.draw_jitter(wait), wait) : draw_from_system_seed(wait);
        main_log().error("poll http {} -> {}", http_status_text(*status), body_for_log(body));
        m_next_wait = wait * 2 + jitter;
        return PollOutcome::FailedWithStatus;
    }

    PollOutcome handle_batch(std::vector<Job> jobs, std::uint64_t last_ack)
    {
        std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
        // Sorted, so a repeated id follows the job that was handled with it.
        std::optional<std::uint64_t> handled;
        for (const Job& job : jobs) {
            // After a stop the rest of the batch is left to the service, which sends it again to
            // the loop started next.
            auto turn = take_work_turn(*m_handles.slot, m_handles.stop);
            if (!turn.owns_lock())
                break;
            main_log().info("got printing job #{}", job.id);
            if (job.id <= last_ack || job.id == handled) {
                main_log().info("Skipping job {} (already acked, last_ack={})", job.id, last_ack);
                continue;
            }
            handled = job.id;
            std::uint32_t copies = job.copies.value_or(1);
            if (copies == 0)
                copies = 1;

            if (!job.ip) {
                main_log().info("Job has no IP specified, using usb interface");
            } else {
                std::uint16_t port = job.port.value_or(9100);
                main_log().info("Job has IP: {}, port: {}, using network interface", *job.ip, port);
                auto printed = print_raw_escpos(Raw9100 { *job.ip, port }, job.base64, copies, *m_env.clock, m_env.print_timings);
                if (printed.is_error()) {
                    const std::string& reason = printed.error().message();
                    main_log().error("print error: {}", reason);
                    std::lock_guard lock(m_handles.store->mutex);
                    // A job offered again (the agent ended before its acknowledgement) may have its
                    // row already; a second one would print it twice.
                    auto queued = m_handles.store->store.add_to_dlq_unless_present(job.id, job.base64, copies, *job.ip, port, reason);
                    if (queued.is_error()) {
                        main_log().error("Failed to add job {} to DLQ: {}", job.id, queued.error().chain());
                        // Acknowledging now would lose the job: the service sends it again at the
                        // next poll, and this batch ends here.
                        return PollOutcome::Failed;
                    }
                    if (queued.value())
                        main_log().info("Job {} added to dead letter queue for retry", job.id);
                    else
                        main_log().info("Job {} is already in the dead letter queue", job.id);
                }
            }
            acknowledge(job.id);
        }
        return PollOutcome::Jobs;
    }

    void acknowledge(std::uint64_t id)
    {
        {
            std::lock_guard lock(m_handles.store->mutex);
            (void)m_handles.store->store.set_setting("last_ack_job_id", std::to_string(id));
        }
        main_log().info("acting.. {}", id);
        // Only the status and headers are awaited: a body that trickles, breaks off or never ends
        // must not hold the next job or turn a reply into a failure.
        auto reply = m_client.post_form(m_ack_url, { { "id", std::to_string(id) } }, m_headers, ReplyBody::Skip);
        main_log().info("Ack response: {}", reply.has_value() ? http_response_debug(reply.value()) : http_error_debug(reply.error()));
    }

    void forget_pairing(const std::string& body)
    {
        main_log().error("poll http 401 Unauthorized -> {}", body_for_log(body));
        {
            std::lock_guard lock(m_handles.store->mutex);
            (void)m_handles.store->store.set_setting("device_token", "");
            (void)m_handles.store->store.set_setting("paired", "false");
        }
        end_own_loop(*m_handles.slot, *m_handles.running, m_handles.stop);
        if (m_handles.app) {
            try {
                m_handles.app->emit("auth-error", nullptr);
            } catch (...) {
                // The page may be gone; the worker ends all the same.
            }
        }
    }

    CloudWorkerHandles m_handles;
    WorkerEnv m_env;
    HttpClient m_client;
    std::string m_poll_url;
    std::string m_ack_url;
    std::vector<std::string> m_headers;
    std::uint64_t m_next_wait = 0;
};

} // namespace

std::uint64_t read_last_ack(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::string utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // Each maximal valid prefix of a sequence becomes one replacement character.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            unsigned char lo = k == 1 ? low : 0x80;
            unsigned char hi = k == 1 ? high : 0xBF;
            if (j >= bytes.size() || byte(j) < lo || byte(j) > hi) {
                complete = false;
                break;
            }
        }
        if (complete)
            out.append(bytes.substr(i, length));
        else
            out += REPLACEMENT;
        i = j;
    }
    return out;
}

std::string body_for_log(std::string_view body)
{
    if (body.size() <= LOGGED_BODY_BYTES)
        return utf8_lossy(body);
    // Cut before a character that the bound would split, rather than show it as U+FFFD.
    std::size_t cut = LOGGED_BODY_BYTES;
    while (cut > LOGGED_BODY_BYTES - 3 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}… ({} bytes)", utf8_lossy(body.substr(0, cut)), body.size());
}

void run_cloud_worker(CloudWorkerHandles handles, WorkerEnv env)
{
    auto client = HttpClient::create(
        { CLOUD_USER_AGENT, env.ca_file, std::string(CLOUD_ACCEPT_ENCODING), env.http_timeout, MAX_SERVICE_REPLY_BYTES });
    if (client.is_error()) {
        main_log().error("client: {}", client.error().chain());
        // Clearing the flag lets a later start try again.
        end_own_loop(*handles.slot, *handles.running, handles.stop);
        return;
    }
    CloudWorker(std::move(handles), std::move(env), std::move(client).value()).run();
}

} // namespace vakri
