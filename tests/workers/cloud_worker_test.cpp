/*
 * Runs the cloud worker's poll loop on the test's own thread, between a fake service, a fake
 * printer, a temporary store and a clock whose waits are intercepted. A test fills a CloudRun,
 * scripts the service's replies (scripted ones are used up in order, then the default answers),
 * calls run, and afterwards compares requests, printer connections, log messages, stored rows and
 * waits. The path under test is: poll, read the list, sort by id, print or write a dead-letter
 * row, store the id, acknowledge, wait. The clock's hook raises the stop request after a given
 * number of waits, so replies have to be scripted before run is called. The last tests check the
 * log's text helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "http/reply_limits.hpp"

#include "support/connect_proxy.hpp"
#include "support/fake_printer.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/paced_printer.hpp"
#include "support/worker_fixture.hpp"
#include "workers/cloud_worker.hpp"
#include "workers/worker_control.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;
using test::dropped_connection;
using test::reply;

// The tests append this path to the service's base URL when they compare logged URLs, so it has to
// begin with a slash.
const std::string POLL = "/device/printer/jobs.php";
const std::string ACK = "/device/printer/ack.php";

// Builds one job as the service would send it. An argument left out leaves its key out of the JSON
// altogether, which is how tests reach the worker's defaults of one copy and port 9100. An empty
// string for the address is different: the key is then present with an empty value.
std::string job_json(std::uint64_t id, std::optional<std::string> ip, std::optional<std::uint16_t> port = std::nullopt,
    std::optional<std::uint32_t> copies = std::nullopt)
{
    nlohmann::json job = { { "id", id }, { "alias", "front" }, { "contentType", "text/plain" }, { "base64", "SGVsbG8=" } };
    if (ip)
        job["ip"] = *ip;
    if (port)
        job["port"] = *port;
    if (copies)
        job["copies"] = *copies;
    return job.dump();
}

// Joins the texts as they are, without parsing them, so a test can place a faulty element among
// good ones. An empty vector gives "[]".
std::string jobs_json(const std::vector<std::string>& jobs)
{
    std::string out = "[";
    // The text is longer than the opening bracket only once an element has been added, so the
    // comma goes between elements: two jobs a and b give "[a,b]".
    for (const auto& job : jobs)
        out += (out.size() > 1 ? "," : "") + job;
    return out + "]";
}

// One worker run on the test's own thread, against a fake service, a fake printer and a store
// file. The run ends at the loop head after `polls` waits, or by itself on a 401.
struct CloudRun {
    test::StoreFile store;
    test::FakeService service;
    test::FakePrinter printer;
    // Nothing listens on its port: a print there fails at once.
    test::FakePrinter refusing { test::FakePrinter::Mode::Refuse };
    test::HookClock clock;
    test::LogCapture logs;
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
    // Shared with the worker through its handles. A test can replace the stop request in it while
    // a run is under way, as a stop followed by a new start does.
    std::shared_ptr<StopSlot> slot = std::make_shared<StopSlot>();
    RunningFlag running = std::make_shared<std::atomic<bool>>(false);
    // Without a value the worker sends no Authorization header; an empty string still sends one.
    std::optional<std::string> token = "tok";
    // Left empty, the worker draws from its own generator. A test that needs exact waits after an
    // error status has to set this.
    std::function<std::uint64_t(std::uint64_t)> jitter;
    // Measured in real time, unlike the poll waits that go through the hook clock. Tests that
    // provoke a time-out shorten it and delay the reply well beyond it.
    std::chrono::milliseconds http_timeout = 20s;
    std::string ca_file = test::FakeService::ca_file();
    PrintTimings timings { 1000ms, 1000ms, 0ms, 0ms };
    // Runs at each of printer output's pauses (every sleep shorter than a second).
    std::function<void(std::chrono::milliseconds)> on_pause;

    // Claims the start through the same slot and flag that the worker is handed, so that it runs
    // as the current worker. The claim has to succeed, because its result is dereferenced at once;
    // a CloudRun is therefore started only once.
    StopRequest start_flags()
    {
        auto stop = claim_worker_start(*slot, *running);
        return *stop;
    }

    // Collects the settings at the moment of the call, so a test changes the fields first and runs
    // afterwards. The result points to this object's clock, which has to outlive the worker run.
    WorkerEnv env()
    {
        WorkerEnv env;
        env.service_url = service.base_url();
        env.ca_file = ca_file;
        env.clock = &clock;
        env.print_timings = timings;
        env.draw_jitter = jitter;
        env.http_timeout = http_timeout;
        return env;
    }

    // Every wait of at least a second is a poll wait: printer pauses are zero here.
    void run(std::size_t polls)
    {
        StopRequest stop = start_flags();
        // The hook's captures are copies and constant inside the lambda, so the counter lives
        // behind a shared pointer: the pointer is copied, the count is not.
        auto waits = std::make_shared<std::size_t>(0);
        clock.set_hook([=, this](std::chrono::milliseconds duration) {
            if (duration < 1s && on_pause)
                on_pause(duration);
            // The duration is tested first, so a short printer pause doesn't advance the counter.
            // The stop is raised from within the wait, and the worker notices it when it returns
            // to its loop head: run(2) therefore gives two polls and two recorded waits.
            if (duration >= 1s && ++*waits >= polls)
                stop->store(true);
        });
        // Blocks until the worker returns, so the checks after run see its final state without
        // having to join a thread.
        run_cloud_worker(CloudWorkerHandles { app, token, stop, slot, store.shared, running }, env());
    }

    std::string printer_ip() const { return "127.0.0.1"; }
    std::uint16_t printer_port() const { return printer.port(); }

    // Keeps repeats and the order of the requests, so comparing the whole vector checks at once
    // which ids were acknowledged, how often and in which order.
    std::vector<std::string> ack_bodies()
    {
        std::vector<std::string> bodies;
        for (const auto& request : service.requests("POST", ACK))
            bodies.push_back(request.body);
        return bodies;
    }

    // Matches the text anywhere in a message. An id at the end of the text also matches longer
    // ids: "job #1" would find "job #10" too.
    std::vector<std::string> messages_with(const std::string& text)
    {
        std::vector<std::string> found;
        for (const auto& message : logs.messages())
            if (message.find(text) != std::string::npos)
                found.push_back(message);
        return found;
    }

    // The index of the message's occurrence `nth` (from 0) among all messages; their count when
    // there is none.
    std::size_t index_of(const std::string& message, std::size_t nth = 0)
    {
        // Compares whole messages, unlike messages_with. Stepping past each hit before searching
        // on keeps it from being found twice: for the messages a, b, a and nth 1, the first hit is
        // at 0, the search resumes at 1 and returns 2. A missing message returns 3, the count, and
        // so sorts after all those present.
        auto all = logs.messages();
        auto at = all.begin();
        for (std::size_t i = 0;; ++i, ++at) {
            at = std::find(at, all.end(), message);
            if (at == all.end() || i == nth)
                return static_cast<std::size_t>(at - all.begin());
        }
    }
};

// With 4 stored as the last acknowledged id, the batch 7, 3, 5 is taken as 3, 5, 7: job 3 is not
// above 4 and is skipped, 5 and 7 are printed and acknowledged.
TEST(CloudWorker, SortsTheBatchSkipsAcknowledgedIdsAndAcknowledgesInOrder)
{
    CloudRun run;
    run.store.exec("INSERT INTO settings (key, value) VALUES ('last_ack_job_id', '4')");
    auto ip = run.printer_ip();
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(7, ip, run.printer_port()), job_json(3, ip, run.printer_port()),
                                               job_json(5, ip, run.printer_port(), 2) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    run.service.set_default("POST", ACK, reply(200, "ok", "text/plain"));
    run.run(2);

    auto messages = run.logs.messages();
    EXPECT_LT(run.index_of("Last ack job id: 4"), run.index_of("got printing job #3"));
    // The difference of exactly one means that the skip follows directly on the announcement, with
    // no printing step logged between the two.
    EXPECT_EQ(run.index_of("got printing job #3") + 1, run.index_of("Skipping job 3 (already acked, last_ack=4)"));
    EXPECT_LT(run.index_of("Skipping job 3 (already acked, last_ack=4)"), run.index_of("got printing job #5"));
    EXPECT_LT(run.index_of("acting.. 5"), run.index_of("got printing job #7"));
    // A missing message has the message count as its index, so comparing with the count is what
    // proves that this one was logged at all.
    EXPECT_LT(run.index_of("got printing job #7"), messages.size());
    EXPECT_LT(run.index_of("Job has IP: 127.0.0.1, port: " + std::to_string(run.printer_port()) + ", using network interface"),
        messages.size());
    EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=5", "id=7" }));
    for (const auto& ack : run.service.requests("POST", ACK))
        EXPECT_EQ(ack.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(run.store.setting("last_ack_job_id"), "7");
    // Job 5 asked for two copies, job 7 for the default one; job 3 was never printed.
    EXPECT_TRUE(run.printer.wait_for_finished(3));
    // Each copy arrives as a connection of its own: two for job 5 and one for job 7. Waiting for
    // three finished ones first lets the printer's side catch up before the count is compared.
    EXPECT_EQ(run.printer.accepted(), 3u);
    EXPECT_EQ(run.messages_with("Ack response: Response { url: ").size(), 2u);
    // A readable list sets the wait to 5 seconds whether it held jobs or was empty.
    EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 5, 5 }));
    EXPECT_EQ(messages.back(), "Cloud worker stopped");
}

// Covers repeats in one reply along the three ways a job can go: printed over the network, sent
// without an address, and failed. The unsigned range is checked along with the second.
TEST(CloudWorker, ARepeatedIdIsHandledOnceAndIdsCompareAsUnsigned64Bit)
{
    // Printed: the second 10 of the reply is skipped, whether or not the first was printed well.
    {
        CloudRun run;
        auto ip = run.printer_ip();
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(10, ip, run.printer_port()), job_json(10, ip, run.printer_port()),
                                                   job_json(11, ip, run.printer_port()) })));
        run.service.set_default("POST", ACK, reply(200));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(1);

        EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=10", "id=11" }));
        ASSERT_TRUE(run.printer.wait_for_finished(2));
        EXPECT_EQ(run.printer.accepted(), 2u);
        // The announcement is logged before the check for a repeat, so both entries of job 10
        // produce it although only one is printed.
        EXPECT_EQ(run.messages_with("got printing job #10").size(), 2u);
        // The skip line still quotes 0, the id read for this poll, although 10 has been
        // acknowledged in the meantime. The repeat is recognised within the batch, since 10 is
        // above the quoted id.
        EXPECT_EQ(run.index_of("got printing job #10", 1) + 1, run.index_of("Skipping job 10 (already acked, last_ack=0)"));
    }
    // Without an address, and at the top of the unsigned range.
    {
        CloudRun run;
        // The largest id is 2^64 - 1. Read as a signed number it would be -1 and sort first, and
        // compared as text 10 would come before 9; the expected order 9, 10, largest rules out
        // both.
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(18446744073709551615ull, std::nullopt), job_json(9, std::nullopt),
                                                   job_json(9, std::nullopt), job_json(10, std::nullopt) })));
        run.service.set_default("POST", ACK, reply(200));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(1);

        EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=9", "id=10", "id=18446744073709551615" }));
        EXPECT_EQ(run.store.setting("last_ack_job_id"), "18446744073709551615");
        // Three of the four entries get this far: 9, 10 and the largest id. The second 9 is
        // skipped before an interface is chosen.
        EXPECT_EQ(run.messages_with("Job has no IP specified, using usb interface").size(), 3u);
        EXPECT_EQ(run.messages_with("Skipping job 9 (already acked, last_ack=0)").size(), 1u);
        EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
        EXPECT_EQ(run.printer.accepted(), 0u);
    }
    // A repeated id whose print failed gets one dead-letter row and one acknowledgement.
    {
        CloudRun run;
        auto refused = run.refusing.port();
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(12, "127.0.0.1", refused), job_json(12, "127.0.0.1", refused) })));
        run.service.set_default("POST", ACK, reply(200));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(1);
        EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=12" }));
        EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "1");
    }
}

// A stored id counts if it is an optional single plus followed by digits that fit 64 unsigned
// bits. Everything else in the table reads as 0, with which no job above 0 is taken for
// acknowledged.
TEST(CloudWorker, ReadingsOfTheLastAcknowledgedId)
{
    struct Case {
        const char* stored; // nullptr: no row
        const char* read;
    };
    // The fifth entry is one above the largest 64-bit value and gives 0 instead of being held at
    // the maximum, which would make the worker skip every later job. Leading zeros are accepted,
    // blanks on either side of a digit are not.
    const Case cases[] = {
        { "+12", "12" }, { "12", "12" }, { "0012", "12" }, { "18446744073709551615", "18446744073709551615" },
        { "18446744073709551616", "0" }, { "-1", "0" }, { "+-1", "0" }, { "1 2", "0" }, { " 12", "0" }, { "12a", "0" },
        { "", "0" }, { "+", "0" }, { nullptr, "0" },
    };
    for (const auto& c : cases) {
        CloudRun run;
        // For a null entry no row is inserted, which is a different case from a row holding an
        // empty text.
        if (c.stored)
            run.store.exec(std::string("INSERT INTO settings (key, value) VALUES ('last_ack_job_id', '") + c.stored + "')");
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(1);
        EXPECT_EQ(run.messages_with("Last ack job id: ").at(0), std::string("Last ack job id: ") + c.read)
            << (c.stored ? c.stored : "(no row)");
    }

    // A settings table that cannot be read gives 0 as well, and the poll still goes out.
    CloudRun broken;
    // Dropping the table makes both the reading of the last id and the later write of the new one
    // fail within a single run.
    broken.store.exec("DROP TABLE settings");
    broken.service.set_default("GET", POLL, reply(200, jobs_json({ job_json(1, std::nullopt) })));
    broken.service.set_default("POST", ACK, reply(200));
    broken.run(1);
    EXPECT_EQ(broken.messages_with("Last ack job id: ").at(0), "Last ack job id: 0");
    // The failed write before the acknowledgement is silent; the acknowledgement still goes out.
    EXPECT_EQ(broken.ack_bodies(), (std::vector<std::string> { "id=1" }));
    EXPECT_TRUE(broken.messages_with("ERROR").empty());
}

// Checks the headers on the poll and on the acknowledgement alike. A missing token and an empty
// one differ: the first leaves the header out, the second sends the scheme with nothing after it.
TEST(CloudWorker, AuthorizationHeaderFollowsTheToken)
{
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    // The fake service's parser trims the trailing blank of "Bearer " for an empty token.
    const Case cases[] = { { std::nullopt, std::nullopt }, { "", "Bearer" }, { "abc.DEF-123", "Bearer abc.DEF-123" } };
    for (const auto& c : cases) {
        CloudRun run;
        run.token = c.token;
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(1, std::nullopt) })));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.service.set_default("POST", ACK, reply(200));
        run.run(1);
        auto requests = run.service.requests();
        // One poll and one acknowledgement. It is an ASSERT because the lines below index both
        // entries.
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            EXPECT_EQ(request.header("Authorization"), c.header) << request.path;
            EXPECT_EQ(request.header("User-Agent"), "VakriCloudPrint/1.0");
            EXPECT_EQ(request.header("Accept-Encoding"), "gzip, br, deflate");
        }
        // Both requests came over one connection.
        EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    }
}

// A failure without an HTTP status doubles the wait and adds no jitter: the generator is not
// replaced here, and yet the waits are exact.
TEST(CloudWorker, TransportFailuresDoubleTheWaitUpToSixty)
{
    CloudRun run;
    run.service.set_default("GET", POLL, dropped_connection());
    run.run(7);
    // The wait starts from 2, so the first failure gives 4. The fifth doubling would give 64 and
    // is held at 60, where it stays.
    EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4, 8, 16, 32, 60, 60, 60 }));
    auto pretty = run.messages_with("poll error (pretty): ");
    ASSERT_EQ(pretty.size(), 7u);
    // Only the start is compared, since the cause after the colon depends on how the connection
    // failed.
    EXPECT_TRUE(pretty[0].starts_with("poll error (pretty): error sending request for url (" + run.service.base_url() + POLL + "): "))
        << pretty[0];
    auto debug = run.messages_with("poll error (debug):  Error { frames: [");
    EXPECT_EQ(debug.size(), 7u);

    // A reply later than the time-out is a transport failure too.
    CloudRun slow;
    // The reply comes 300 ms after this limit, which leaves room for a slow machine without the
    // request succeeding by chance.
    slow.http_timeout = 100ms;
    slow.service.set_default("GET", POLL, reply(200, "[]").delayed(400ms));
    slow.run(1);
    EXPECT_EQ(slow.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4 }));
    EXPECT_NE(slow.messages_with("poll error (pretty): ").at(0).find("timed out"), std::string::npos);
}

// After an error status the new wait is twice the old one plus a jitter between 0 and the old one,
// held at 60. With the largest jitter the wait triples: 2 becomes 6, then 18, then 54, and 162 is
// held at 60.
TEST(CloudWorker, ErrorStatusesDoubleTheWaitAndAddTheJitter)
{
    struct Case {
        const char* name;
        std::function<std::uint64_t(std::uint64_t)> jitter;
        std::vector<std::int64_t> waits;
    };
    const Case cases[] = {
        { "no jitter", [](std::uint64_t) { return 0; }, { 4, 8, 16, 32, 60, 60 } },
        { "largest jitter", [](std::uint64_t upper) { return upper; }, { 6, 18, 54, 60, 60, 60 } },
    };
    for (const auto& c : cases) {
        CloudRun run;
        run.jitter = c.jitter;
        // The byte 0xFF is not valid in UTF-8. The log shows the replacement character U+FFFD in
        // its place, whose encoding is EF BF BD.
        run.service.set_default("GET", POLL, reply(500, "down \xff here", "text/plain"));
        run.run(6);
        EXPECT_EQ(run.clock.waits_in_seconds(), c.waits) << c.name;
        EXPECT_EQ(run.messages_with("poll http ").at(0), "poll http 500 Internal Server Error -> down \xEF\xBF\xBD here");
    }

    // The jitter is drawn from 0 to the wait before the poll, and a readable reply first makes
    // that wait 5.
    CloudRun after_jobs;
    std::vector<std::uint64_t> bounds;
    // Half the bound makes the steps easy to follow: 5 gives 10 + 2 = 12 and then 12 gives 24 + 6
    // = 30. The recorded bounds 5 and 12 are the waits before each failure, not the doubled ones.
    after_jobs.jitter = [&](std::uint64_t upper) { bounds.push_back(upper); return upper / 2; };
    after_jobs.service.script("GET", POLL, reply(200, "[]"));
    after_jobs.service.set_default("GET", POLL, reply(503));
    after_jobs.run(3);
    EXPECT_EQ(after_jobs.clock.waits_in_seconds(), (std::vector<std::int64_t> { 5, 12, 30 }));
    EXPECT_EQ(bounds, (std::vector<std::uint64_t> { 5, 12 }));

    // The program's own generator stays within 4 to 6 for a first failure.
    CloudRun seeded;
    // The jitter stays unset here. From the starting wait of 2 the result is 4 plus a draw from 0
    // to 2.
    seeded.service.set_default("GET", POLL, reply(502));
    seeded.run(1);
    auto first = seeded.clock.waits_in_seconds().at(0);
    EXPECT_GE(first, 4);
    EXPECT_LE(first, 6);
}

// A list is taken whole or not at all: one faulty element keeps the valid job 5 beside it from
// being handled as well. The stored id and the existing dead-letter row have to survive.
TEST(CloudWorker, UnreadableJobListsHandleNothingAndKeepStoredData)
{
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        // The body as the log shows it, after invalid bytes have been replaced, and empty when the
        // body could not be read to its end.
        std::string logged_body;
    };
    auto ip = std::string("127.0.0.1");
    auto one_bad = jobs_json({ job_json(5, std::nullopt), "{\"id\":6}" });
    // Appended rather than `"[" + job_json(...)`, whose inlined insert g++ 12 warns about at -O3.
    std::string unfinished = "[";
    unfinished += job_json(5, std::nullopt);
    // In the bytes C3 28 the first announces a two-byte character that never comes. It is replaced
    // alone and the following "(" is kept. That case answers 201, so the body is read as a list
    // for a success status other than 200 too.
    const Case cases[] = {
        { "trailing text", reply(200, "[] x"), "[] x" },
        { "an object", reply(200, "{\"id\":5}"), "{\"id\":5}" },
        { "one invalid element", reply(200, one_bad), one_bad },
        { "not UTF-8", reply(201, "\xc3\x28"), "\xEF\xBF\xBD(" },
        { "a body cut short", reply(200, unfinished).cut_short(), "" },
    };
    for (const auto& c : cases) {
        CloudRun run;
        run.store.exec("INSERT INTO settings (key, value) VALUES ('last_ack_job_id', '4')");
        // A row of an unrelated job, placed there so that the count below would reveal a row being
        // added or removed.
        run.store.exec("INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_host, last_error) VALUES (2, 'QQ==', 'Raw9100', 'h', 'e')");
        run.service.script("GET", POLL, c.reply);
        run.service.set_default("GET", POLL, reply(200, "[]\n"));
        run.service.set_default("POST", ACK, reply(200));
        run.run(2);

        auto bad = run.messages_with("bad jobs json: ");
        ASSERT_EQ(bad.size(), 1u) << c.name;
        EXPECT_TRUE(bad[0].ends_with(" | body: " + c.logged_body)) << c.name << ": " << bad[0];
        // Longer than the fixed text and the body together means that some reason stands between
        // them, without tying the test to its wording.
        EXPECT_GT(bad[0].size(), std::string("bad jobs json:  | body: ").size() + c.logged_body.size()) << c.name;
        EXPECT_TRUE(run.messages_with("got printing job").empty()) << c.name;
        EXPECT_TRUE(run.service.requests("POST", ACK).empty()) << c.name;
        EXPECT_EQ(run.store.setting("last_ack_job_id"), "4") << c.name;
        // The count and the id are read in one query; with a single row, the job_id beside
        // COUNT(*) can only be that row's.
        EXPECT_EQ(run.store.query("SELECT COUNT(*) || ':' || job_id FROM dead_letter_queue"), "1:2") << c.name;
        // The failed reading doubles the wait; the readable one after it (with a line feed) gives 5.
        EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4, 5 })) << c.name;
    }
}

// A failed print is settled once its row is written: the job is acknowledged and its id stored,
// even when the service turns the acknowledgement down.
TEST(CloudWorker, FailedPrintsGoToTheDeadLetterQueueAndAreAcknowledged)
{
    CloudRun run;
    auto refused = run.refusing.port();
    // Job 5 asks for 0 copies, and its row below holds 1. Job 6 has an empty address and no port,
    // which is not the same as having no address: it doesn't go to USB.
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(5, "127.0.0.1", refused, 0), job_json(6, "", std::nullopt, 3) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    // Used in order, so 500 answers job 5 and 404 answers job 6.
    run.service.script("POST", ACK, reply(500, "busy"));
    run.service.script("POST", ACK, reply(404));
    run.run(1);

    // In SQLite, joining text with NULL gives NULL for the whole expression. The ifnull around
    // dest_queue keeps the other columns visible when there is no queue.
    EXPECT_EQ(run.store.query("SELECT job_id || '|' || copies || '|' || dest_type || '|' || dest_host || '|' || dest_port || '|' || "
                              "ifnull(dest_queue, 'NULL') || '|' || retry_count FROM dead_letter_queue WHERE job_id = 5"),
        "5|1|Raw9100|127.0.0.1|" + std::to_string(refused) + "|NULL|0");
    // An empty address still goes to printer output and into the row as it is; no port means 9100.
    EXPECT_EQ(run.store.query("SELECT copies || '|' || quote(dest_host) || '|' || dest_port FROM dead_letter_queue WHERE job_id = 6"),
        "3|''|9100");
    auto stored_error = run.store.query("SELECT last_error FROM dead_letter_queue WHERE job_id = 5");
    EXPECT_FALSE(stored_error.empty());
    // The log line and the row carry the same error text, so one can be found from the other.
    EXPECT_EQ(run.messages_with("print error: ").at(0), "print error: " + stored_error);
    EXPECT_EQ(run.messages_with("Job 5 added to dead letter queue for retry").size(), 1u);
    EXPECT_EQ(run.messages_with("Job 6 added to dead letter queue for retry").size(), 1u);
    // The acknowledgements were refused; each was sent once and the job still counts as acknowledged.
    EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=5", "id=6" }));
    auto acks = run.messages_with("Ack response: ");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_NE(acks[0].find("status: 500"), std::string::npos) << acks[0];
    EXPECT_NE(acks[1].find("status: 404"), std::string::npos) << acks[1];
    // A refused acknowledgement doesn't take the stored id back; otherwise job 6 would be queued
    // again on the next poll.
    EXPECT_EQ(run.store.setting("last_ack_job_id"), "6");
}

TEST(CloudWorker, AJobOfferedAgainKeepsItsOneDeadLetterRow)
{
    // The agent ended between the insert and the stored acknowledgement: the service offers job 40
    // again while its printer is still down. Job 41 has no row yet and gets one.
    CloudRun run;
    auto refused = run.refusing.port();
    // The retry count of 2 and the error text mark this row as an older one. If it were replaced
    // or updated by the new failure, at least one of the two would change.
    run.store.exec(fmt::format("INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, dest_port, retry_count, "
                               "last_error) VALUES (40, 'SGVsbG8=', 1, 'Raw9100', '127.0.0.1', {}, 2, 'first failure')",
        refused));
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(40, "127.0.0.1", refused), job_json(41, "127.0.0.1", refused) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    run.service.set_default("POST", ACK, reply(200));
    run.run(1);

    // The subquery fixes the order in which rows are joined. Job 41's error comes from the
    // connection attempt, so it is read back from its own row instead of being written out here.
    EXPECT_EQ(run.store.query("SELECT group_concat(job_id || ':' || retry_count || ':' || last_error, ',') FROM "
                              "(SELECT * FROM dead_letter_queue ORDER BY id)"),
        "40:2:first failure,41:0:" + run.store.query("SELECT last_error FROM dead_letter_queue WHERE job_id = 41"));
    EXPECT_EQ(run.messages_with("Job 40 is already in the dead letter queue").size(), 1u);
    EXPECT_TRUE(run.messages_with("Job 40 added to dead letter queue for retry").empty());
    EXPECT_EQ(run.messages_with("Job 41 added to dead letter queue for retry").size(), 1u);
    EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=40", "id=41" }));
    EXPECT_EQ(run.store.setting("last_ack_job_id"), "41");
}

// The batch ends at a job that could be neither printed nor queued. Going on to job 6 and storing
// 6 as the last id would make the worker skip job 5 when it is offered again, and the job would be
// lost.
TEST(CloudWorker, AJobWhoseDeadLetterRowCannotBeWrittenIsNotAcknowledged)
{
    CloudRun run;
    run.store.exec("INSERT INTO settings (key, value) VALUES ('last_ack_job_id', '4')");
    // With the table gone, the print failure has nowhere to be recorded, while settings can still
    // be read and written.
    run.store.exec("DROP TABLE dead_letter_queue");
    auto refused = run.refusing.port();
    // Job 6 stands first in the reply but sorts after 5, so its absence from the log shows that
    // the batch ended at the failed job.
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(6, std::nullopt), job_json(5, "127.0.0.1", refused) })));
    run.service.script("GET", POLL, reply(200, "[]"));
    run.service.set_default("POST", ACK, reply(200));
    run.run(2);

    auto failed = run.messages_with("Failed to add job 5 to DLQ: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("dead_letter_queue"), std::string::npos) << failed[0];
    EXPECT_TRUE(run.service.requests("POST", ACK).empty());
    EXPECT_TRUE(run.messages_with("acting.. ").empty());
    EXPECT_EQ(run.store.setting("last_ack_job_id"), "4");
    // Job 6 comes after it and is left for the service to send again; the failed poll doubles the wait.
    EXPECT_TRUE(run.messages_with("got printing job #6").empty());
    // The poll itself was answered with 200, yet the failed batch is treated as a failure: 2
    // becomes 4. The empty list after it sets 5.
    EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4, 5 }));
}

// A 401 is final: the token and the paired mark are cleared, the app is told, and the worker
// returns without another poll.
TEST(CloudWorker, ARevokedTokenForgetsThePairingAndEndsTheWorker)
{
    CloudRun run;
    run.store.exec("INSERT INTO settings (key, value) VALUES ('device_token', 'tok'), ('paired', 'true'), ('uuid', 'u')");
    run.service.set_default("GET", POLL, reply(401, "token revoked", "text/plain"));
    // Three waits would be allowed, but none takes place; the worker ends by itself before the
    // hook can raise the stop.
    run.run(3);

    EXPECT_EQ(run.service.requests().size(), 1u);
    EXPECT_EQ(run.store.setting("device_token"), "");
    EXPECT_EQ(run.store.setting("paired"), "false");
    // Only the token and the paired mark go. The uuid stays as it was.
    EXPECT_EQ(run.store.setting("uuid"), "u");
    EXPECT_FALSE(run.running->load());
    ASSERT_EQ(run.app->events().size(), 1u);
    EXPECT_EQ(run.app->events()[0].first, "auth-error");
    EXPECT_TRUE(run.app->events()[0].second.is_null());
    EXPECT_TRUE(run.clock.sleeps().empty());
    EXPECT_EQ(run.logs.messages().back(), "poll http 401 Unauthorized -> token revoked");
    // The closing line belongs to a stop on request. After a 401, the line with the status is the
    // last one.
    EXPECT_TRUE(run.messages_with("Cloud worker stopped").empty());
}

// The proxy's "200 Connection established" must never pass for the service's answer.
TEST(CloudWorker, BehindAnHttpsProxyTheServicesStatusDecides)
{
    test::ConnectProxy proxy;
    // It has to stand before the runs below, since the worker builds its client inside each run.
    test::ProxyEnvironment environment(proxy.url());

    CloudRun revoked;
    revoked.store.exec("INSERT INTO settings (key, value) VALUES ('device_token', 'tok'), ('paired', 'true')");
    revoked.service.set_default("GET", POLL, reply(401, "revoked", "text/plain"));
    revoked.run(3);
    EXPECT_EQ(revoked.store.setting("device_token"), "");
    EXPECT_EQ(revoked.store.setting("paired"), "false");
    EXPECT_TRUE(revoked.clock.sleeps().empty());
    EXPECT_EQ(revoked.logs.messages().back(), "poll http 401 Unauthorized -> revoked");
    EXPECT_TRUE(revoked.messages_with("bad jobs json").empty());

    CloudRun jobs;
    jobs.service.script("GET", POLL, reply(200, jobs_json({ job_json(8, jobs.printer_ip(), jobs.printer_port()) })));
    jobs.service.set_default("GET", POLL, reply(200, "[]"));
    jobs.service.set_default("POST", ACK, reply(200, "ok", "text/plain"));
    jobs.run(2);
    EXPECT_TRUE(jobs.printer.wait_for_finished(1));
    // The print reaches the printer directly: its address is not among the proxy's targets checked
    // at the end of the test.
    EXPECT_EQ(jobs.printer.accepted(), 1u);
    EXPECT_EQ(jobs.ack_bodies(), (std::vector<std::string> { "id=8" }));
    EXPECT_EQ(jobs.store.setting("last_ack_job_id"), "8");

    CloudRun failing;
    failing.jitter = [](std::uint64_t upper) { return upper; };
    failing.service.set_default("GET", POLL, reply(500, "down", "text/plain"));
    failing.run(2);
    // Doubling with the largest jitter shows that the service's 500 was recognised as an error
    // status; a transport failure would have given 4 and 8.
    EXPECT_EQ(failing.clock.waits_in_seconds(), (std::vector<std::int64_t> { 6, 18 }));
    EXPECT_EQ(failing.messages_with("poll http ").at(0), "poll http 500 Internal Server Error -> down");

    // Each of these went through the proxy, and nothing else did.
    auto service_target = [](CloudRun& run) { return "127.0.0.1:" + std::to_string(run.service.port()); };
    for (const auto& target : proxy.targets())
        EXPECT_TRUE(target == service_target(revoked) || target == service_target(jobs) || target == service_target(failing)) << target;
    // At least one tunnel for each of the three runs. A lower bound leaves room for a run that
    // opens more than one connection.
    EXPECT_GE(proxy.targets().size(), 3u);
}

// When the tunnel is refused, no answer of the service exists. The refusal's status must not be
// taken for one, and the token stays stored.
TEST(CloudWorker, AProxyThatRefusesTheTunnelIsAPollError)
{
    for (int refusal : { 407, 403, 502 }) {
        SCOPED_TRACE(refusal);
        test::ConnectProxy proxy(refusal);
        test::ProxyEnvironment environment(proxy.url());
        CloudRun run;
        run.store.exec("INSERT INTO settings (key, value) VALUES ('device_token', 'tok'), ('paired', 'true')");
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(2);
        // The plain doubling without jitter is that of a transport failure, not of an error
        // status.
        EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4, 8 }));
        auto pretty = run.messages_with("poll error (pretty): ");
        ASSERT_EQ(pretty.size(), 2u);
        EXPECT_TRUE(pretty[0].starts_with("poll error (pretty): error sending request for url (" + run.service.base_url() + POLL + "): "))
            << pretty[0];
        EXPECT_TRUE(run.messages_with("poll http ").empty());
        EXPECT_TRUE(run.service.requests().empty());
        EXPECT_EQ(run.store.setting("device_token"), "tok");
        // One CONNECT for each of the two polls, so a refused tunnel is not tried again within the
        // same poll.
        EXPECT_EQ(proxy.targets().size(), 2u);
    }
}

// The worker that ends on a 401 may clear the running flag only while the slot still holds its own
// stop request. Otherwise it would mark the newer worker as not running.
TEST(CloudWorker, ARevokedTokenLeavesTheFlagOfANewerWorkerAlone)
{
    CloudRun run;
    std::optional<StopRequest> newer;
    // The callback runs when the request has arrived and before the reply goes out, which places
    // the change of workers exactly inside the old worker's poll.
    run.service.set_default("GET", POLL, reply(401).on_arrival([&] {
        // Between this poll and its reply, the worker is stopped and a new one started.
        request_worker_stop(*run.slot, *run.running);
        newer = claim_worker_start(*run.slot, *run.running);
    }));
    run.run(3);
    ASSERT_TRUE(newer.has_value());
    EXPECT_TRUE(run.running->load());
    // The newer worker's own stop request is untouched too, so it would keep running.
    EXPECT_FALSE((*newer)->load());
}

TEST(CloudWorker, AStopEndsTheWorkerBeforeItsNextPollOrJob)
{
    // Before the first poll.
    {
        CloudRun run;
        auto stop = run.start_flags();
        // Raised before the worker starts. The worker looks at it before anything else, which is
        // why not even the line with the last acknowledged id appears below.
        stop->store(true);
        run_cloud_worker(CloudWorkerHandles { run.app, run.token, stop, run.slot, run.store.shared, run.running }, run.env());
        EXPECT_TRUE(run.service.requests().empty());
        EXPECT_EQ(run.logs.messages(), (std::vector<std::string> { "Cloud worker stopped" }));
    }
    // During a batch: the job in hand is finished, the rest is left for the service to send again,
    // and the wait is slept first.
    {
        CloudRun run;
        auto stop = run.start_flags();
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(1, std::nullopt), job_json(2, std::nullopt) })));
        // The lambda holds its own copy of the shared stop request. The stop falls between job 1's
        // acknowledgement and the announcement of job 2, where the worker looks at it next.
        run.service.script("POST", ACK, reply(200).on_arrival([stop] { stop->store(true); }));
        run.service.set_default("POST", ACK, reply(200));
        // Called directly instead of through run, because here the acknowledgement's arrival
        // raises the stop and not a number of waits.
        run_cloud_worker(CloudWorkerHandles { run.app, run.token, stop, run.slot, run.store.shared, run.running }, run.env());
        EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=1" }));
        EXPECT_TRUE(run.messages_with("got printing job #2").empty());
        EXPECT_EQ(run.store.setting("last_ack_job_id"), "1");
        EXPECT_EQ(run.service.requests("GET", POLL).size(), 1u);
        EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 5 }));
        EXPECT_EQ(run.logs.messages().back(), "Cloud worker stopped");
        // A stop leaves the running flag to the stop command.
        EXPECT_TRUE(run.running->load());
    }
}

// Without a client there is nothing to poll with. The worker logs one error and clears the flag
// itself, so that a later start is not turned away by a flag left set.
TEST(CloudWorker, AClientThatCannotBeBuiltClearsTheFlagAndEnds)
{
    CloudRun run;
    // A path inside the test's own directory where no file has been created.
    run.ca_file = (run.store.dir / "missing-ca.pem").string();
    run.run(1);
    EXPECT_TRUE(run.service.requests().empty());
    EXPECT_FALSE(run.running->load());
    auto messages = run.logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("client: CA file ")) << messages[0];
    // The level is part of the formatted line but not of the message, so this check reads lines()
    // instead of messages().
    EXPECT_NE(run.logs.lines()[0].find("[ERROR]"), std::string::npos);
}

// Leads one run through the paths that log something about a request: a failed print, a dropped
// connection, an error status, an unreadable list, time-outs, refused acknowledgements and the
// final 401.
TEST(CloudWorker, TheTokenNeverReachesALogLine)
{
    const std::string token = "SECRET-Tk-9f8e7d6c";
    CloudRun run;
    run.token = token;
    auto refused = run.refusing.port();
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(1, "127.0.0.1", refused), job_json(2, std::nullopt) })));
    run.service.script("GET", POLL, dropped_connection());
    run.service.script("GET", POLL, reply(500, "no"));
    run.service.script("GET", POLL, reply(200, "{bad"));
    run.service.script("GET", POLL, reply(200, "[]").delayed(300ms));
    run.service.script("GET", POLL, reply(401, "revoked"));
    run.service.script("POST", ACK, reply(403, "forbidden"));
    // Twice the time-out set below, so the second acknowledgement fails in transport while the
    // first is refused with a status.
    run.service.script("POST", ACK, reply(200).delayed(300ms));
    run.http_timeout = 150ms;
    // The 401 ends the run at the sixth poll; ten is only an upper limit.
    run.run(10);

    EXPECT_EQ(run.service.requests("GET", POLL).size(), 6u);
    EXPECT_EQ(run.service.requests("POST", ACK).size(), 2u);
    // The token has to have been sent with every request, or its absence from the log would prove
    // nothing.
    for (const auto& request : run.service.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    // Guards the loop below against passing on an empty or nearly empty log.
    EXPECT_GT(run.logs.lines().size(), 15u);
    for (const auto& line : run.logs.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        // The second search looks for the token's last part alone, which would also reveal a token
        // that was only partly masked.
        EXPECT_EQ(line.find("9f8e7d6c"), std::string::npos) << line;
    }
}

TEST(CloudWorker, HostileRepliesFailThePollWithoutHoldingTheirBodies)
{
    using Stream = test::ScriptedReply::Stream;
    // A decimal megabyte. The 100 MB bodies are well above the 40 MiB allowed for the buffers
    // (about 42 MB), so a client that read them to the end would go over the bound.
    constexpr std::uint64_t MB = 1000 * 1000;
    // What the connection may take beyond what the client read: the socket buffers between the
    // two grow up to 4 MiB for sending and 32 MiB for receiving with Debian's defaults.
    constexpr std::uint64_t BUFFERS = std::uint64_t { 40 } << 20;
    struct Case {
        const char* name;
        test::ScriptedReply hostile;
        // Upper limit for the bytes the service could send before the client gave up. It includes
        // what the sockets took in without the worker ever reading it.
        std::uint64_t most_streamed;
    };
    const Case cases[] = {
        // Refused as soon as the Content-Length is in: only the buffers fill.
        { "500 with a 100 MB body", test::streamed(500, Stream::Sized, 100 * MB), BUFFERS },
        { "200 with a 100 MB body", test::streamed(200, Stream::Sized, 100 * MB), BUFFERS },
        // The bound counts the bytes after decoding: 64 MiB of zeros take about 64 KiB of this
        // 64 MiB stream, which unpacks to 64 GiB.
        { "200 with a gzip body that unpacks to 64 GiB", test::streamed(200, Stream::GzipZeros, std::uint64_t { 64 } << 30), BUFFERS },
        { "200 with a chunked body that never ends", test::streamed(200, Stream::Endless), MAX_SERVICE_REPLY_BYTES + BUFFERS },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudRun run;
        run.service.script("GET", POLL, c.hostile);
        run.service.set_default("GET", POLL, reply(200, "[]"));
        // Two waits: one after the refused reply and one after the empty list that shows polling
        // goes on.
        run.run(2);

        // A failed request: the transport failure's lines naming the bound, the doubled wait, and
        // the next poll as after any other failure.
        EXPECT_EQ(run.service.requests("GET", POLL).size(), 2u);
        EXPECT_EQ(run.clock.waits_in_seconds(), (std::vector<std::int64_t> { 4, 5 }));
        auto pretty = run.messages_with("poll error (pretty): ");
        ASSERT_EQ(pretty.size(), 1u);
        // 67108864 is 64 * 1024 * 1024. The number is spelled out here, so a changed limit has to
        // be changed in this text too.
        EXPECT_NE(pretty[0].find("the reply's body is larger than the limit of 67108864 bytes"), std::string::npos) << pretty[0];
        EXPECT_EQ(run.messages_with("poll error (debug):  ").size(), 1u);
        EXPECT_TRUE(run.messages_with("poll http").empty());
        EXPECT_TRUE(run.messages_with("bad jobs json").empty());

        auto lines = run.logs.lines();
        // Adds up the whole log, with one byte per line for its line feed. A total under 1 MiB
        // shows that the refused body was not written into it.
        auto logged = std::accumulate(lines.begin(), lines.end(), std::size_t { 0 },
            [](std::size_t sum, const std::string& line) { return sum + line.size() + 1; });
        EXPECT_LT(logged, 1u << 20);
        EXPECT_LT(run.service.streamed_bytes(), c.most_streamed);
    }
}

// The worker takes status and headers as the outcome of an acknowledgement. A body that arrives
// slowly or breaks off must neither hold up the run nor turn the outcome into a failure.
TEST(CloudWorker, TheAcknowledgementEndsWithItsStatusAndHeaders)
{
    using Stream = test::ScriptedReply::Stream;
    struct Case {
        const char* name;
        test::ScriptedReply ack;
    };
    const Case cases[] = {
        // One byte every half second: the whole body would take the full 20 s time-out.
        { "200 whose body trickles", test::streamed(200, Stream::Trickle, 40, 500ms) },
        { "200 whose body is cut by a reset", test::streamed(200, Stream::ResetAfterPart, 1 << 20) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudRun run;
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(9, std::nullopt) })));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.service.script("POST", ACK, c.ack);
        // Real time from the steady clock, because the point is how long the worker is truly held
        // up; the hook clock doesn't show that.
        auto started = std::chrono::steady_clock::now();
        run.run(1);
        auto took = std::chrono::steady_clock::now() - started;

        EXPECT_LT(took, 5s);
        auto acks = run.messages_with("Ack response: ");
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_TRUE(acks[0].starts_with("Ack response: Response { url: \"" + run.service.base_url() + ACK + "\", status: 200, headers: {"))
            << acks[0];
        EXPECT_EQ(run.store.setting("last_ack_job_id"), "9");
    }
}

// The client's port tells the connections apart. Three polls and three acknowledgements make the
// six requests, and a single port among them means that the connection was kept throughout.
TEST(CloudWorker, PollsAndAcknowledgementsShareOneConnection)
{
    CloudRun run;
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(1, std::nullopt), job_json(2, std::nullopt) })));
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(3, std::nullopt) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    // This reply has a body, and over HTTP/1.1 a connection can carry the next request only once
    // the previous body has been consumed.
    run.service.set_default("POST", ACK, reply(200, "{\"status\":\"ok\"}"));
    run.run(3);

    EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=1", "id=2", "id=3" }));
    std::set<int> connections;
    for (const auto& request : run.service.requests())
        connections.insert(request.remote_port);
    EXPECT_EQ(run.service.requests().size(), 6u);
    EXPECT_EQ(connections.size(), 1u);
}

TEST(CloudWorker, TheAcknowledgedIdIsStoredBeforeTheAcknowledgementLeaves)
{
    // An agent ended while a slow acknowledgement is on its way must not print the job again:
    // the service must find the id stored when the acknowledgement reaches it.
    CloudRun run;
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(12, std::nullopt) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    // A start value that the query cannot return, so a callback that never ran is told apart from
    // one that found no stored id.
    std::string stored_on_arrival = "not reached";
    // The service holds its reply back while this runs, so the query sees the store as it is while
    // the acknowledgement is still unanswered.
    run.service.script("POST", ACK, reply(200).on_arrival([&] {
        stored_on_arrival = run.store.query("SELECT value FROM settings WHERE key = 'last_ack_job_id'");
    }));
    run.run(1);
    EXPECT_EQ(stored_on_arrival, "12");
}

TEST(CloudWorker, ABodyInALogLineIsCutAtFourKiB)
{
    std::string large(1 << 20, 'e');
    // Six characters replace six, so the length stays at 1 << 20, the 1048576 that the expected
    // lines quote.
    large.replace(0, 6, "<html>");
    struct Case {
        const char* name;
        test::ScriptedReply poll;
        std::string line;
    };
    // The cut line shows the first 4096 bytes and then the full length. A short body carries
    // neither the ellipsis nor a length.
    const Case cases[] = {
        { "500 with a 1 MB body", reply(500, large, "text/html"),
            "poll http 500 Internal Server Error -> " + large.substr(0, 4096) + "… (1048576 bytes)" },
        { "500 with a short body", reply(500, "busy \xff", "text/plain"), "poll http 500 Internal Server Error -> busy \xEF\xBF\xBD" },
        { "401 with a 1 MB body", reply(401, large, "text/html"),
            "poll http 401 Unauthorized -> " + large.substr(0, 4096) + "… (1048576 bytes)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudRun run;
        run.service.script("GET", POLL, c.poll);
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.run(1);
        EXPECT_EQ(run.messages_with("poll http ").at(0), c.line);
    }

    // The reader's own message quotes a faulty value whole: a 1 MB id must be cut there too.
    const std::string huge_id = "[{\"id\":\"" + large + "\"}]";
    struct Unreadable {
        const char* name;
        std::string body;
        std::string message_start;
    };
    // The first body fails at its very first character, so its message is short and known whole.
    // The second is valid JSON with an id of the wrong type; its message quotes the long string
    // and is itself cut, so only its start is compared.
    const Unreadable unreadable_cases[] = {
        { "1 MB that is no JSON", large, "bad jobs json: expected value at line 1 column 1 | body: " },
        { "a job whose id is a 1 MB string", huge_id, "bad jobs json: invalid type: string \"<html>eee" },
    };
    for (const auto& c : unreadable_cases) {
        SCOPED_TRACE(c.name);
        CloudRun unreadable;
        unreadable.service.script("GET", POLL, reply(200, c.body));
        unreadable.service.set_default("GET", POLL, reply(200, "[]"));
        unreadable.run(1);
        auto bad = unreadable.messages_with("bad jobs json: ").at(0);
        EXPECT_TRUE(bad.starts_with(c.message_start)) << bad.substr(0, 200);
        // The body's part of the line is computed from the case. For the second case the length is
        // 1048587: the long text plus 11 characters of JSON around it.
        EXPECT_TRUE(bad.ends_with(fmt::format(" | body: {}… ({} bytes)", c.body.substr(0, 4096), c.body.size()))) << bad.substr(0, 200);
        // Each of the two parts at most 4 KiB and its length.
        EXPECT_LT(bad.size(), 2 * 4096 + 200u);
    }
}

TEST(CloudWorker, LoggedBodiesKeepWholeCharactersAtTheCut)
{
    // Exactly the limit, which is still logged whole. One byte more is enough to cut the text and
    // add the length.
    const std::string four_k(4096, 'a');
    EXPECT_EQ(body_for_log(four_k), four_k);
    EXPECT_EQ(body_for_log(four_k + "b"), four_k + "… (4097 bytes)");
    // A two-byte letter across the cut is left out whole rather than shown broken.
    std::string across = std::string(4095, 'a') + "\xc3\xbc" + "tail";
    // The two-byte letter occupies bytes 4096 and 4097, so the text is cut back to 4095 bytes. The
    // length quoted is that of the original: 4095 + 2 + 4 = 4101.
    EXPECT_EQ(body_for_log(across), std::string(4095, 'a') + "… (4101 bytes)");
}

// A job for the paced printer with a document of its own.
std::string job_with_document(std::uint64_t id, std::uint16_t port, const std::string& base64)
{
    // Parses the usual job and replaces one field, so that the other fields stay the same as in
    // job_json.
    auto job = nlohmann::json::parse(job_json(id, "127.0.0.1", port));
    job["base64"] = base64;
    return job.dump();
}

// Once the printer has read the whole job, a reset of the connection still counts as printed.
// Treating it as a failure would print the job twice or leave a dead-letter row for a job already
// on paper.
TEST(CloudWorker, APrinterThatResetsOnceItHasReadTheJobPrintsItOnce)
{
    // The delay runs from the moment the printer has the job, so the reset meets the worker at
    // different points after its last byte.
    for (auto delay : { 0ms, 50ms, 90ms }) {
        SCOPED_TRACE(delay.count());
        CloudRun run;
        test::PacedPrinter::Pace pace;
        pace.reset_after_job = delay;
        test::PacedPrinter printer(pace);
        run.service.script("GET", POLL, reply(200, jobs_json({ job_json(31, "127.0.0.1", printer.port()) })));
        run.service.set_default("GET", POLL, reply(200, "[]"));
        run.service.set_default("POST", ACK, reply(200));
        run.run(1);

        ASSERT_TRUE(printer.wait_for_finished(1));
        // A second connection would mean that the worker had sent the job again after the reset.
        EXPECT_EQ(printer.accepted(), 1u);
        EXPECT_EQ(printer.whole_jobs(), 1u);
        EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
        EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=31" }));
    }
}

TEST(CloudWorker, APrinterThatResetsBeforeReadingSendsTheJobToTheDeadLetterQueue)
{
    // A printer whose small buffer takes a few KiB of a 2 MB job, which it never reads, and which
    // resets 300 ms after the connect: most of the job never left the agent.
    CloudRun run;
    test::PacedPrinter::Pace pace;
    // A small receive buffer together with a printer that doesn't read makes the worker's write
    // stall, so the reset comes in the middle of the sending.
    pace.receive_buffer = 4096;
    pace.reads = false;
    pace.reset_after_accept = 300ms;
    test::PacedPrinter printer(pace);
    std::string two_megabytes;
    // Each pass adds four base64 characters, which stand for three bytes: 699050 passes give
    // 2097150 bytes. Whole groups of four need no padding at the end.
    for (std::size_t i = 0; i < (2 << 20) / 3; ++i)
        two_megabytes += "cnJy";
    run.service.script("GET", POLL, reply(200, jobs_json({ job_with_document(21, printer.port(), two_megabytes) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    run.service.set_default("POST", ACK, reply(200));
    run.run(1);

    // One job with one copy makes two connections: the failed sending is tried once more before
    // the job goes to the dead-letter queue.
    EXPECT_EQ(printer.accepted(), 2u);
    EXPECT_TRUE(run.messages_with("Data sent successfully").empty());
    auto stored = run.store.query("SELECT job_id || '|' || last_error FROM dead_letter_queue");
    // Which text is stored depends on how the reset shows itself in the sending, so both are
    // accepted. Error 104 is ECONNRESET on Linux, which ties the first text to that platform.
    EXPECT_TRUE(stored == "21|Connection reset by peer (os error 104)" || stored == "21|write_all") << stored;
    EXPECT_EQ(run.ack_bodies(), (std::vector<std::string> { "id=21" }));
}

// Texts of the service (a job's address, a reply's body) with line breaks stay on the line that
// quotes them, their breaks escaped.
TEST(CloudWorker, LineBreaksFromTheServiceStayOnTheirLogLine)
{
    CloudRun run;
    // Stands for text made to look like an entry of the log. If a break were written out raw, it
    // would begin a line of its own.
    const std::string forged = "2026-12-18 06:00:00.000 [INFO] FORGED LINE";
    run.service.script("GET", POLL, reply(500, "first line\nsecond line\r\n" + forged, "text/plain"));
    run.service.script("GET", POLL, reply(200, jobs_json({ job_json(7, "127.0.0.1\n" + forged, run.printer_port()) })));
    run.service.set_default("GET", POLL, reply(200, "[]"));
    run.service.set_default("POST", ACK, reply(200));
    run.run(3);

    for (const auto& line : run.logs.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        // Real lines begin with a bracket and the forged text with a digit, so this fails if the
        // forged text ever starts a line.
        EXPECT_TRUE(line.starts_with("[")) << line;
    }
    // The doubled backslashes stand for a backslash and a letter in the log: the escaped form, not
    // a real line break.
    EXPECT_EQ(run.messages_with("poll http 500").at(0),
        "poll http 500 Internal Server Error -> first line\\nsecond line\\r\\n" + forged);
    EXPECT_EQ(run.messages_with("Job has IP: ").at(0),
        fmt::format("Job has IP: 127.0.0.1\\n{}, port: {}, using network interface", forged, run.printer_port()));
    // The address itself is kept byte for byte in the row; only the log escapes it.
    EXPECT_EQ(run.store.query("SELECT dest_host FROM dead_letter_queue WHERE job_id = 7"), "127.0.0.1\n" + forged);
}

TEST(CloudWorker, LossyTextReplacesEachInvalidSequence)
{
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("\xc3\xbc ok"), "\xc3\xbc ok");
    // The literal is split because a hex escape takes in all the hex digits that follow, and "b"
    // is one of them.
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, the next byte kept.
    EXPECT_EQ(utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");
    // Surrogates and over-long forms are invalid from their lead byte on.
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // Two replacements for two bytes: C0 cannot begin a valid sequence, and AF is then a
    // continuation byte without a lead. The shortened sequence above had a valid start and so gave
    // only one.
    EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A valid four-byte character passes through unchanged.
    EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

} // namespace
} // namespace vakri
