#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "support/fake_lp.hpp"
#include "support/fake_printer.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/refused_threads.hpp"
#include "support/worker_fixture.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;
using test::reply;

const std::string POLL = "/device/printer/jobs.php";
const std::string ACK = "/device/printer/ack.php";

// The commands spawn real worker threads. Their waits go through a fake clock that also yields a
// millisecond of real time, so running loops do not spin while a test watches them. Every test
// stops what it started and waits for the loops' last lines before its fixtures go.
struct Commands : ::testing::Test {
    test::LogCapture logs;
    test::StoreFile store;
    test::FakeService service;
    test::HookClock clock;
    std::shared_ptr<test::RecordingApp> app = std::make_shared<test::RecordingApp>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    void SetUp() override
    {
        clock.set_hook([](std::chrono::milliseconds duration) {
            if (duration >= 1s)
                std::this_thread::sleep_for(1ms);
        });
        state->store = store.shared;
        state->env.service_url = service.base_url();
        state->env.ca_file = test::FakeService::ca_file();
        state->env.clock = &clock;
        service.set_default("GET", POLL, reply(200, "[]"));
    }

    std::size_t count_of(const std::string& message)
    {
        auto all = logs.messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    // The workers are real threads talking to real peers: a loaded machine can hold them up.
    bool wait_for(const std::string& message, std::size_t count = 1)
    {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (count_of(message) < count) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The lines written on the calling (command) thread, in order.
    std::vector<std::string> command_lines()
    {
        std::vector<std::string> found;
        auto lines = logs.lines();
        auto messages = logs.messages();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find("][main/") != std::string::npos)
                found.push_back(messages[i]);
        return found;
    }

    std::optional<std::string> line_containing(const std::string& text)
    {
        for (const auto& line : logs.lines())
            if (line.find(text) != std::string::npos)
                return line;
        return std::nullopt;
    }
};

TEST_F(Commands, StartCloudNowStartsEveryWorkerAndStopCloudNowStopsThemAll)
{
    store.exec("INSERT INTO settings (key, value) VALUES ('device_token', 'abc')");
    store.exec("INSERT INTO dead_letter_queue (job_id, base64, dest_type, last_error) VALUES (1, 'SGk=', 'Nowhere', 'e')");
    store.exec("INSERT INTO error_queue (job_id, base64, dest_type, dest_host, dest_port, last_error) VALUES (2, 'SGk=', 'Raw9100', "
               "'127.0.0.1', 1, 'e')");
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Starting cloud print worker", "Auto-starting DLQ worker",
                                   "Starting DLQ retry worker", "Auto-starting Error queue worker",
                                   "Starting error queue worker (5 min interval)" }));
    EXPECT_TRUE(state->cloud_running->load() && state->dlq_running->load() && state->error_running->load());

    ASSERT_TRUE(service.wait_for_requests("GET", POLL, 1));
    EXPECT_EQ(service.requests("GET", POLL)[0].header("Authorization"), "Bearer abc");
    ASSERT_TRUE(wait_for("DLQ job 1 unknown dest_type: Nowhere"));
    ASSERT_TRUE(wait_for("Moving 1 jobs from error queue back to DLQ for retry"));
    // Lines written on a worker's thread carry its label.
    EXPECT_NE(line_containing("Last ack job id: 0")->find("][cloud-worker/"), std::string::npos);
    EXPECT_NE(line_containing("unknown dest_type")->find("][dlq-worker/"), std::string::npos);
    EXPECT_NE(line_containing("Moving 1 jobs")->find("][error-worker/"), std::string::npos);

    logs.clear();
    stop_cloud_now(*state);
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Stopping cloud print worker", "Auto-stopping DLQ worker",
                                   "Stopping DLQ retry worker", "Auto-stopping Error queue worker", "Stopping error queue worker" }));
    EXPECT_FALSE(state->cloud_running->load() || state->dlq_running->load() || state->error_running->load());
    EXPECT_TRUE(wait_for("Cloud worker stopped"));
    EXPECT_TRUE(wait_for("DLQ worker stopped"));
    EXPECT_TRUE(wait_for("Error queue worker stopped"));
}

TEST_F(Commands, AStartWhileTheCloudWorkerRunsChangesNothing)
{
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    stop_dlq_worker(*state);
    stop_error_worker(*state);
    ASSERT_TRUE(wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
    logs.clear();

    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_EQ(logs.messages(), (std::vector<std::string> { "Cloud worker already running; ignoring start" }));
    EXPECT_FALSE(state->dlq_running->load() || state->error_running->load());

    stop_cloud_now(*state);
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Cloud worker already running; ignoring start", "Stopping cloud print worker" }));
    EXPECT_TRUE(wait_for("Cloud worker stopped"));
}

TEST_F(Commands, StartCloudNowStartsOnlyTheRetryWorkerThatIsNotRunning)
{
    EXPECT_TRUE(start_dlq_worker(state).has_value());
    logs.clear();
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Starting cloud print worker", "Auto-starting Error queue worker",
                                   "Starting error queue worker (5 min interval)" }));
    // No "device_token" row: the worker polls without a token.
    ASSERT_TRUE(service.wait_for_requests("GET", POLL, 1));
    EXPECT_FALSE(service.requests("GET", POLL)[0].header("Authorization").has_value());

    stop_cloud_now(*state);
    EXPECT_TRUE(wait_for("Cloud worker stopped") && wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
    EXPECT_EQ(count_of("DLQ worker stopped"), 1u);
}

TEST_F(Commands, RetryWorkerStartsAndStopsOfOneKind)
{
    EXPECT_TRUE(start_dlq_worker(state).has_value());
    EXPECT_TRUE(start_dlq_worker(state).has_value());
    EXPECT_TRUE(start_error_worker(state).has_value());
    EXPECT_TRUE(start_error_worker(state).has_value());
    stop_dlq_worker(*state);
    stop_dlq_worker(*state);
    stop_error_worker(*state);
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Starting DLQ retry worker", "DLQ worker already running; ignoring start",
                                   "Starting error queue worker (5 min interval)", "Error queue worker already running; ignoring start",
                                   "Stopping DLQ retry worker", "Stopping DLQ retry worker", "Stopping error queue worker" }));
    EXPECT_TRUE(wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));

    // Stopping what does not run only writes the line; a later start begins normally.
    logs.clear();
    stop_cloud_now(*state);
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Stopping cloud print worker" }));
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_EQ(command_lines().size(), 6u);
    stop_cloud_now(*state);
    EXPECT_TRUE(wait_for("Cloud worker stopped") && wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
}

TEST_F(Commands, StopThenStartAtOnceLeavesOnlyTheNewLoopRunning)
{
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    ASSERT_TRUE(service.wait_for_requests("GET", POLL, 1));
    stop_cloud_now(*state);
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_TRUE(state->cloud_running->load() && state->dlq_running->load() && state->error_running->load());

    // Each old loop ends at its next look; the new ones go on.
    ASSERT_TRUE(wait_for("Cloud worker stopped") && wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
    auto polls = service.requests("GET", POLL).size();
    ASSERT_TRUE(service.wait_for_requests("GET", POLL, polls + 3));
    EXPECT_EQ(count_of("Cloud worker stopped"), 1u);
    EXPECT_EQ(count_of("DLQ worker stopped"), 1u);

    stop_cloud_now(*state);
    EXPECT_TRUE(wait_for("Cloud worker stopped", 2) && wait_for("DLQ worker stopped", 2) && wait_for("Error queue worker stopped", 2));
}

TEST_F(Commands, AStopWhileTheStartWaitsForTheStoreReachesTheNewLoop)
{
    std::unique_lock held(store.shared->mutex);
    std::thread starting([&] { EXPECT_TRUE(start_cloud_now(state, app).has_value()); });
    while (count_of("Starting error queue worker (5 min interval)") == 0)
        std::this_thread::sleep_for(1ms);
    // The start is now at (or about to reach) its read of the token.
    stop_cloud_now(*state);
    held.unlock();
    starting.join();

    EXPECT_TRUE(wait_for("Cloud worker stopped"));
    EXPECT_TRUE(wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(state->cloud_running->load());
}

TEST_F(Commands, AfterARevokedTokenAStartBeginsANewCloudWorkerOnly)
{
    service.script("GET", POLL, reply(401, "revoked"));
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    ASSERT_TRUE(wait_for("poll http 401 Unauthorized -> revoked"));
    // The worker clears its running flag before it sends the event, so wait for both.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((state->cloud_running->load() || app->events().empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(state->cloud_running->load());
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_TRUE(state->dlq_running->load() && state->error_running->load());

    logs.clear();
    EXPECT_TRUE(start_cloud_now(state, app).has_value());
    EXPECT_EQ(command_lines(), (std::vector<std::string> { "Starting cloud print worker" }));
    ASSERT_TRUE(service.wait_for_requests("GET", POLL, 2));
    // The revoked pairing left an empty token, which the new worker sends as it is.
    EXPECT_TRUE(service.requests("GET", POLL)[1].header("Authorization").has_value());

    stop_cloud_now(*state);
    EXPECT_TRUE(wait_for("Cloud worker stopped") && wait_for("DLQ worker stopped") && wait_for("Error queue worker stopped"));
}

// A command that runs but whose worker gets no thread fails with an error that says so; the start
// is undone, so the kind counts as stopped and a later start, with threads to spare, runs it.
TEST_F(Commands, AWorkerWithoutAThreadFailsItsStartAndALaterStartRunsIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                test::RefusedThreads refused;
                EXPECT_TRUE(refused.applied());
                auto message_of = [](const Result<void>& started) {
                    return started.is_error() ? started.error().message() : std::string("(started)");
                };
                auto dlq = message_of(start_dlq_worker(state));
                EXPECT_TRUE(dlq.starts_with("the DLQ worker could not start: the system refused a new thread: ")) << dlq;
                // The cloud worker's start fails at its first retry worker and starts nothing.
                auto cloud = message_of(start_cloud_now(state, app));
                EXPECT_TRUE(cloud.starts_with("the DLQ worker could not start: ")) << cloud;
            }
            EXPECT_FALSE(state->dlq_running->load() || state->error_running->load() || state->cloud_running->load());
            EXPECT_EQ(count_of("Starting DLQ retry worker"), 2u);
            EXPECT_FALSE(line_containing("[ERROR][main/main] the DLQ worker could not start: the system refused a new thread: ") == std::nullopt);

            logs.clear();
            EXPECT_TRUE(start_cloud_now(state, app).has_value());
            EXPECT_TRUE(state->dlq_running->load() && state->error_running->load() && state->cloud_running->load());
            EXPECT_TRUE(service.wait_for_requests("GET", POLL, 1));
            stop_cloud_now(*state);
            EXPECT_TRUE(wait_for("Cloud worker stopped"));
            // Not std::exit: the service's connection threads and the ending loops still use
            // OpenSSL, whose exit-time clean-up would free its locks under them.
            std::fflush(nullptr);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// How many stops and starts follow each other while the first loop is mid-batch: with two, the
// second loop is stopped while it still waits for the first, and a third loop waits too.
struct CommandsRestartedMidBatch : Commands, ::testing::WithParamInterface<std::size_t> { };

INSTANTIATE_TEST_SUITE_P(Restarts, CommandsRestartedMidBatch, ::testing::Values(1, 2));

TEST_P(CommandsRestartedMidBatch, AStopAndStartDuringABatchPrintsEachJobOnce)
{
    // The service offers every job whose acknowledgement it has not finished handling, which takes
    // it 300 ms; printing a job takes 200 ms of real time after its bytes have reached the printer
    // (the pause after the write). The stops and starts come while the first loop prints job 10,
    // before it has stored that id: a new loop that polled at once would print it again.
    const std::size_t restarts = GetParam();
    clock.set_hook([](std::chrono::milliseconds duration) {
        if (duration >= 1s)
            std::this_thread::sleep_for(1ms);
        else if (duration == PrintTimings {}.pause_after_write)
            std::this_thread::sleep_for(200ms);
    });
    test::FakePrinter printer;
    auto offer = [&](const std::vector<std::uint64_t>& ids) {
        nlohmann::json jobs = nlohmann::json::array();
        for (auto id : ids)
            jobs.push_back({ { "id", id }, { "alias", "a" }, { "contentType", "text/plain" }, { "base64", "SGk=" },
                { "ip", "127.0.0.1" }, { "port", printer.port() } });
        service.set_default("GET", POLL, reply(200, jobs.dump()));
    };
    offer({ 10, 11, 12 });
    service.set_default("POST", ACK, reply(200).on_arrival([&] {
        std::this_thread::sleep_for(300ms);
        std::set<std::uint64_t> left { 10, 11, 12 };
        for (const auto& ack : service.requests("POST", ACK))
            left.erase(std::stoull(ack.body.substr(3)));
        offer({ left.begin(), left.end() });
    }));

    ASSERT_TRUE(start_cloud_now(state, app).has_value());
    ASSERT_TRUE(printer.wait_for_accepted(1));
    for (std::size_t restart = 0; restart < restarts; ++restart) {
        stop_cloud_now(*state);
        ASSERT_TRUE(start_cloud_now(state, app).has_value());
    }
    ASSERT_TRUE(wait_for("Cloud worker stopped", restarts));
    ASSERT_TRUE(service.wait_for_requests("POST", ACK, 3));
    // Polls of the new loop that find nothing left.
    auto polls = service.requests("GET", POLL).size();
    ASSERT_TRUE(service.wait_for_requests("GET", POLL, polls + 2));
    stop_cloud_now(*state);
    ASSERT_TRUE(wait_for("Cloud worker stopped", restarts + 1) && wait_for("DLQ worker stopped", restarts + 1)
        && wait_for("Error queue worker stopped", restarts + 1));

    std::vector<std::string> acks;
    for (const auto& ack : service.requests("POST", ACK))
        acks.push_back(ack.body);
    EXPECT_EQ(acks, (std::vector<std::string> { "id=10", "id=11", "id=12" }));
    EXPECT_EQ(printer.accepted(), 3u);
}

TEST_F(Commands, AStopAndStartWhileARowIsInASlowLpSubmitsEachRowOnce)
{
    test::FakeLp lp;
    lp.install("sleep 0.3; exit 0");
    lp.use();
    for (const char* queue : { "first", "second" })
        store.exec(fmt::format("INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_queue, last_error) "
                               "VALUES ({}, 'SGk=', 'Queue', '{}', 'e')",
            queue[0] == 'f' ? 1 : 2, queue));

    ASSERT_TRUE(start_dlq_worker(state).has_value());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lp.calls() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lp.calls(), 1u);
    stop_dlq_worker(*state);
    ASSERT_TRUE(start_dlq_worker(state).has_value());
    ASSERT_TRUE(wait_for("DLQ worker stopped"));
    ASSERT_TRUE(wait_for("✓ DLQ job 2 succeeded!"));
    stop_dlq_worker(*state);
    ASSERT_TRUE(wait_for("DLQ worker stopped", 2));

    std::vector<std::string> queues;
    for (std::size_t call = 0; call < lp.calls(); ++call)
        queues.push_back(test::read_file(lp.dir / "calls" / std::to_string(call) / "args").substr(0, 9));
    EXPECT_EQ(queues, (std::vector<std::string> { "-d\nfirst\n", "-d\nsecond" }));
    EXPECT_EQ(count_of("✓ DLQ job 1 succeeded!"), 1u);
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
}

} // namespace
} // namespace vakri
