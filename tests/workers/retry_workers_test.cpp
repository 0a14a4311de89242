/*
 * Runs the dead-letter and error-queue worker loops to their end on the test's own thread and
 * checks what they leave behind: rows in a SQLite store file, captured log messages and the waits
 * recorded by a hooked clock. A test seeds rows first, arranges for the stop request to be set
 * from one of the clock's waits, and then calls the worker, which returns once it has seen the
 * stop. Log lines name a job by its row id in its own queue and separately by its job id, so "DLQ
 * job 1 ... Job ID: 42" is the first dead-letter row, holding job 42. Pass counts and exact wait
 * sequences stand in for real time.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_lp.hpp"
#include "support/fake_printer.hpp"
#include "support/log_capture.hpp"
#include "support/worker_fixture.hpp"
#include "workers/retry_workers.hpp"

namespace vakri {
namespace {

using namespace std::chrono_literals;

// A retry worker loop run on the test's own thread over a store file, ended after a number of
// pass waits.
struct RetryRun {
    test::StoreFile store;
    test::HookClock clock;
    test::LogCapture logs;
    test::FakePrinter printer;
    // Nothing listens on its port: a print there fails at once.
    test::FakePrinter refusing { test::FakePrinter::Mode::Refuse };
    // A shared handle: copies taken by clock hooks set the same flag that the worker reads.
    StopRequest stop = make_stop_request();
    std::shared_ptr<StopSlot> slot = std::make_shared<StopSlot>();
    // The zero values make printing add zero-length sleeps to the clock's record, which is why
    // tests that compare whole sequences go through nonzero() first.
    PrintTimings timings { 1000ms, 1000ms, 0ms, 0ms };

    // Built afresh for each run, so a test that changes `timings` must do so before it starts the
    // worker. The clock is passed by pointer and stays owned by this struct.
    WorkerEnv env()
    {
        WorkerEnv env;
        env.clock = &clock;
        env.print_timings = timings;
        return env;
    }

    void run_dlq(std::size_t passes)
    {
        // Has to be armed before the worker starts, because the next call blocks this thread until
        // a stop is set. Waits of DLQ_PASS_WAIT are what count as passes, not the pauses between
        // jobs.
        clock.stop_after(passes, DLQ_PASS_WAIT, stop);
        run_dlq_worker(store.shared, stop, slot, env());
    }

    void run_error(std::size_t passes)
    {
        clock.stop_after(passes, ERROR_PASS_WAIT, stop);
        run_error_worker(store.shared, stop, slot, env());
    }

    // A dead-letter row for the fake printer (`ok`) or for a port that refuses.
    void add_dlq_row(std::uint64_t job_id, bool ok, int retry_count = 0, const std::string& created_at = "CURRENT_TIMESTAMP")
    {
        // The port alone decides whether a retry succeeds; the rest of the destination is the same
        // for both kinds of row.
        auto port = ok ? printer.port() : refusing.port();
        // `created_at` is pasted in without quotes, so it must be an SQL expression such as
        // CURRENT_TIMESTAMP or datetime('now', '-2 days'). The row id is left to the table, so the
        // first row added to a fresh store is the "job 1" of the log lines.
        store.exec(fmt::format("INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, dest_port, retry_count, "
                               "last_error, created_at) VALUES ({}, 'SGk=', 1, 'Raw9100', '127.0.0.1', {}, {}, 'first failure', {})",
            job_id, port, retry_count, created_at));
    }

    void add_error_row(std::uint64_t job_id, int cycle_count, const std::string& created_at = "CURRENT_TIMESTAMP")
    {
        // `total_retries` is fixed at 4 and the port refuses, so tests expect "Total retries: 4"
        // and a job moved back from here would fail if it were printed.
        store.exec(fmt::format("INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, dest_port, cycle_count, "
                               "total_retries, last_error, created_at) VALUES ({}, 'SGk=', 1, 'Raw9100', '127.0.0.1', {}, {}, 4, "
                               "'old failure', {})",
            job_id, refusing.port(), cycle_count, created_at));
    }

    std::vector<std::string> messages_with(const std::string& text)
    {
        // Matches a substring and keeps the log's order and duplicates, so the size of the result
        // says how often a line was logged.
        std::vector<std::string> found;
        for (const auto& message : logs.messages())
            if (message.find(text) != std::string::npos)
                found.push_back(message);
        return found;
    }
};

// The worker's own pauses and waits; printer output's zero pauses left out.
std::vector<std::chrono::milliseconds> nonzero(const std::vector<std::chrono::milliseconds>& sleeps)
{
    // Order and repeats are kept, so the result can be compared with an exact sequence of pauses
    // and waits.
    std::vector<std::chrono::milliseconds> kept;
    std::copy_if(sleeps.begin(), sleeps.end(), std::back_inserter(kept), [](auto sleep) { return sleep.count() > 0; });
    return kept;
}

// The attempt number is the stored retry_count plus one. Starting at 0, passes 1 to 4 fail and
// raise the count to 4, pass 5 is the final attempt and moves the job, and pass 6 shows that
// nothing is left to retry.
TEST(DlqWorker, NumbersTheAttemptsAndMovesTheJobAfterTheFifth)
{
    RetryRun run;
    run.add_dlq_row(42, false);
    run.run_dlq(6);

    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(run.messages_with(fmt::format("Retrying DLQ job 1 (attempt {}/5) - Job ID: 42", attempt)).size(), 1u);
        auto failed = run.messages_with(fmt::format("✗ DLQ job 1 failed (attempt {}/5, Job ID: 42): ", attempt));
        ASSERT_EQ(failed.size(), 1u) << attempt;
    }
    // The fifth attempt is announced and reported with wording of its own, which is why the loop
    // above ends at 4.
    EXPECT_EQ(run.messages_with("DLQ job 1 on FINAL attempt (5/5) - Job ID: 42").size(), 1u);
    EXPECT_EQ(run.messages_with("✗ DLQ job 1 exhausted all 5 retries - Moving to Error Queue (Job ID: 42)").size(), 1u);
    EXPECT_EQ(run.messages_with("→ Job 1 moved to Error Queue (will retry in 5 min intervals)").size(), 1u);

    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
    // The error row carries the count and the message the row had before its final attempt.
    auto stored = run.store.query("SELECT last_error FROM error_queue");
    EXPECT_EQ(run.store.query("SELECT job_id || '|' || cycle_count || '|' || total_retries FROM error_queue"), "42|0|4");
    // The seeded message was overwritten by the earlier failed attempts, so the error row must
    // hold a later one.
    EXPECT_NE(stored, "first failure");
    // One print per pass, each followed by its pause; the sixth pass found nothing.
    auto sleeps = run.clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), DLQ_PAUSE_AFTER_JOB), 5);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(DLQ_PASS_WAIT)), 6);
    EXPECT_EQ(run.logs.messages().back(), "DLQ worker stopped");
}

// The row stores just the top message of the failure, while the log line adds the causes beneath
// it.
TEST(DlqWorker, AFailedAttemptStoresTheOutermostMessageAndLogsTheChain)
{
    RetryRun run;
    run.add_dlq_row(42, false);
    run.run_dlq(1);
    auto stored = run.store.query("SELECT last_error FROM dead_letter_queue");
    // at(0) throws when the line is missing, which fails the test instead of reading past an empty
    // vector.
    auto line = run.messages_with("✗ DLQ job 1 failed (attempt 1/5, Job ID: 42): ").at(0);
    EXPECT_EQ(run.store.query("SELECT retry_count || '|' || (last_retry_at IS NOT NULL) FROM dead_letter_queue"), "1|1");
    // Two shapes are accepted: the stored text ends the line when there is no deeper cause, or it
    // is followed by ": " and the causes.
    EXPECT_TRUE(line.ends_with(": " + stored) || line.find(": " + stored + ": ") != std::string::npos) << line << " / " << stored;
}

TEST(DlqWorker, AnLpThatFailsOrHangsKeepsItsRowAndTheNextRowIsPrinted)
{
    for (const auto& c : test::FAILING_LPS) {
        SCOPED_TRACE(c.name);
        RetryRun run;
        // After the run's own directory, which would otherwise be made in the stand-in's.
        test::FakeLp lp;
        lp.install(c.script);
        lp.use();
        // A shortened limit lets a hanging command be given up quickly. Both timings must be set
        // before run_dlq, which copies them into the worker's environment.
        run.timings.lp_time_limit = test::FAILING_LP_LIMIT;
        run.timings.lp_term_grace = 300ms;
        run.store.exec("INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_queue, last_error) "
                       "VALUES (7, 'SGk=', 'Queue', 'front', 'first failure')");
        // This second row goes to the network printer, so its success in the same pass shows that
        // the failed command did not end the batch.
        run.add_dlq_row(8, true);
        run.run_dlq(1);

        EXPECT_EQ(run.messages_with(std::string("✗ DLQ job 1 failed (attempt 1/5, Job ID: 7): ") + c.chain).size(), 1u);
        EXPECT_TRUE(run.messages_with("✓ DLQ job 1 succeeded!").empty());
        // Job 8 has gone and job 7 remains with one attempt counted. Its last_error is the
        // outermost message, while the log line checked above carries the whole chain.
        EXPECT_EQ(run.store.query("SELECT group_concat(job_id || '|' || retry_count || '|' || last_error) FROM dead_letter_queue"),
            "7|1|lp submit");
        EXPECT_EQ(lp.calls(), 1u);
        // The file handed to the command must be removed on the failure path too, not just after a
        // successful print.
        EXPECT_TRUE(lp.temporary_files().empty());
        EXPECT_EQ(run.messages_with("✓ DLQ job 2 succeeded!").size(), 1u);
        ASSERT_TRUE(run.printer.wait_for_finished(1));
    }
}

// A stored count of 2 makes this attempt 3 of 5. The error rows for jobs 42 and 77 show that the
// clean-up goes by job id: the printed job's row is removed and the unrelated one stays.
TEST(DlqWorker, ASuccessfulRetryRemovesTheJobFromBothQueues)
{
    RetryRun run;
    run.add_dlq_row(42, true, 2);
    run.add_error_row(42, 1);
    run.add_error_row(77, 0);
    run.run_dlq(1);

    EXPECT_EQ(run.messages_with("Retrying DLQ job 1 (attempt 3/5) - Job ID: 42").size(), 1u);
    EXPECT_EQ(run.messages_with("✓ DLQ job 1 succeeded!").size(), 1u);
    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
    EXPECT_EQ(run.store.query("SELECT group_concat(job_id) FROM error_queue"), "77");
    EXPECT_EQ(nonzero(run.clock.sleeps()), (std::vector<std::chrono::milliseconds> { DLQ_PAUSE_AFTER_JOB, DLQ_PASS_WAIT }));
}

// A print cannot be undone, so the worker has to remember that a row was printed even when the
// store will not let it go. Pass 1 prints and fails to delete, passes 2 and 3 must not print
// again, and pass 4 removes the row.
TEST(DlqWorker, APrintedRowWhoseDeleteFailsIsNeverPrintedAgain)
{
    RetryRun run;
    run.add_dlq_row(42, true);
    run.add_error_row(42, 1);
    // The store refuses every delete from the dead letter queue, as a full disk does, until the
    // third pass wait; the fourth pass then finds room again.
    run.store.exec("CREATE TRIGGER full_disk BEFORE DELETE ON dead_letter_queue "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    auto waits = std::make_shared<std::size_t>(0);
    std::vector<std::string> rows_during_failure;
    // The hook runs on this same thread inside the worker's wait, so its queries and the trigger's
    // removal fall between passes. Other durations, such as the pause after a job, are ignored so
    // that `waits` counts passes.
    run.clock.set_hook([&](std::chrono::milliseconds duration) {
        if (duration != DLQ_PASS_WAIT)
            return;
        ++*waits;
        if (*waits == 3) {
            // Read before the trigger is dropped, so it shows the row as the failing passes left
            // it.
            rows_during_failure.push_back(run.store.query("SELECT COUNT(*) || '/' || retry_count FROM dead_letter_queue"));
            run.store.exec("DROP TRIGGER full_disk");
        }
        if (*waits >= 4)
            run.stop->store(true);
    });
    // Called directly, without run_dlq, because the hook above already decides when to stop.
    run_dlq_worker(run.store.shared, run.stop, run.slot, run.env());

    ASSERT_TRUE(run.printer.wait_for_finished(1));
    // One accepted connection over four passes is the proof that the job was not sent twice; the
    // log checks below support it.
    EXPECT_EQ(run.printer.accepted(), 1u);
    EXPECT_EQ(run.messages_with("✓ DLQ job 1 succeeded!").size(), 1u);
    EXPECT_EQ(run.messages_with("Retrying DLQ job 1").size(), 1u);
    auto failures = run.messages_with("DLQ job 1 was printed but its row could not be deleted");
    // The failure is logged once although the row outlived three passes, so a lasting store error
    // does not fill the log.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("database or disk is full"), std::string::npos) << failures[0];
    // The row kept its place and its count while the deletes failed, and went with the first one
    // that worked, together with the job's error row.
    EXPECT_EQ(rows_during_failure, (std::vector<std::string> { "1/0" }));
    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM error_queue"), "0");
}

// A row whose destination cannot be worked out is reported on each pass but is not treated as an
// attempt: its count, message and retry time stay as they were.
TEST(DlqWorker, RowsWithoutADestinationAreLeftAlone)
{
    struct Case {
        const char* columns;
        const char* line;
    };
    // The values fill dest_type, dest_host and dest_queue in that order. The first case differs
    // from the valid 'Raw9100' in letter case alone, so the type is matched exactly.
    const Case cases[] = {
        { "'raw9100', '127.0.0.1', NULL", "DLQ job 1 unknown dest_type: raw9100" },
        { "'Printer', '127.0.0.1', NULL", "DLQ job 1 unknown dest_type: Printer" },
        { "'Raw9100', NULL, NULL", "DLQ job 1 missing host" },
        { "'Queue', NULL, NULL", "DLQ job 1 missing queue name" },
    };
    for (const auto& c : cases) {
        RetryRun run;
        run.store.exec(std::string("INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_host, dest_queue, last_error) "
                                   "VALUES (5, 'SGk=', ")
            + c.columns + ", 'e')");
        run.run_dlq(2);
        // Two passes give two lines, which shows that the row is fetched again and not dropped
        // after the first report.
        EXPECT_EQ(run.messages_with(c.line).size(), 2u) << c.line;
        EXPECT_TRUE(run.messages_with("Retrying").empty()) << c.line;
        EXPECT_EQ(run.store.query("SELECT retry_count || '|' || last_error || '|' || (last_retry_at IS NULL) FROM dead_letter_queue"),
            "0|e|1")
            << c.line;
        // No pause for a row that was not printed.
        EXPECT_EQ(run.clock.waits_in_seconds(0ms), (std::vector<std::int64_t> { 30, 30 })) << c.line;
    }
}

TEST(DlqWorker, AMissingPortMeans9100)
{
    // An optional lets the printer be built inside the try block and still be alive when the
    // worker runs after it.
    std::optional<test::FakePrinter> printer_9100;
    try {
        printer_9100.emplace(test::FakePrinter::Mode::Record, 9100);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "port 9100 is taken on this machine";
    }
    RetryRun run;
    // dest_port is left out of the insert, so the worker has to supply the port itself; reaching
    // the printer above proves which one it used.
    run.store.exec("INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_host, last_error) VALUES (5, 'SGk=', 'Raw9100', "
                   "'127.0.0.1', 'e')");
    run.run_dlq(1);
    EXPECT_EQ(run.messages_with("✓ DLQ job 1 succeeded!").size(), 1u);
    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
}

// With retry_count 4 this pass is the final attempt, and the job's error row already stands at 3
// cycles. The move therefore ends the job: the dead-letter row is deleted and the existing error
// row is neither reset nor duplicated.
TEST(DlqWorker, AJobWhoseErrorCyclesAreSpentEndsAtItsLastMove)
{
    RetryRun run;
    run.add_error_row(42, 3);
    run.add_dlq_row(42, false, 4);
    run.run_dlq(1);

    EXPECT_EQ(run.messages_with("✗ DLQ job 1 exhausted all 5 retries - Moving to Error Queue (Job ID: 42)").size(), 1u);
    auto ended = run.messages_with("✗ Job 1 permanently failed after 3 error queue cycles (Job ID: 42)");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(run.logs.lines().at(run.logs.lines().size() - 3).find("[ERROR]"), std::string::npos);
    EXPECT_TRUE(run.messages_with("moved to Error Queue").empty());
    EXPECT_EQ(run.store.query("SELECT COUNT(*) FROM dead_letter_queue"), "0");
    // The old message is still there, so the failed last move did not write to the error row.
    EXPECT_EQ(run.store.query("SELECT COUNT(*) || '|' || cycle_count || '|' || last_error FROM error_queue"), "1|3|old failure");
}

// The stop arrives in the pause after row 1 of a batch of three. Rows 2 and 3 are left untried,
// but the loop still takes its pass wait before it leaves.
TEST(DlqWorker, AStopBeforeTheNextRowEndsAfterTheWait)
{
    RetryRun run;
    run.add_dlq_row(1, false);
    run.add_dlq_row(2, false);
    run.add_dlq_row(3, false);
    auto stop = run.stop;
    run.clock.set_hook([stop](std::chrono::milliseconds duration) {
        if (duration == DLQ_PAUSE_AFTER_JOB)
            stop->store(true);
    });
    run_dlq_worker(run.store.shared, run.stop, run.slot, run.env());

    // The inner query fixes the order by id, since group_concat alone does not promise one.
    // "1,0,0" means that just the first row was attempted.
    EXPECT_EQ(run.store.query("SELECT group_concat(retry_count) FROM (SELECT retry_count FROM dead_letter_queue ORDER BY id)"), "1,0,0");
    EXPECT_EQ(nonzero(run.clock.sleeps()), (std::vector<std::chrono::milliseconds> { DLQ_PAUSE_AFTER_JOB, DLQ_PASS_WAIT }));
    EXPECT_EQ(run.messages_with("Processing 3 jobs from DLQ").size(), 1u);
    EXPECT_EQ(run.logs.messages().back(), "DLQ worker stopped");
}

// The error must not escape the loop: both passes log it, wait their normal 30 seconds and carry
// on.
TEST(DlqWorker, AFailedFetchIsAnEmptyBatch)
{
    RetryRun run;
    run.store.exec("DROP TABLE dead_letter_queue");
    run.run_dlq(2);
    auto failed = run.messages_with("Failed to fetch DLQ jobs: ");
    EXPECT_EQ(failed.size(), 2u);
    EXPECT_NE(failed.at(0).find("dead_letter_queue"), std::string::npos) << failed.at(0);
    EXPECT_EQ(run.clock.waits_in_seconds(0ms), (std::vector<std::int64_t> { 30, 30 }));
}

// The pass (counted from 1) at whose end a line first appeared, or 0.
std::size_t pass_of_first(RetryRun& run, std::chrono::milliseconds pass_wait, std::size_t passes, const std::string& line)
{
    // Passes count from 1, which leaves 0 free to mean that the line never appeared.
    std::size_t seen = 0;
    std::size_t found = 0;
    auto stop = run.stop;
    // The check is made at the pass wait, after the pass has done its work, so a line logged
    // during pass n gives n. The locals are captured by reference, which holds because the worker
    // runs to its end before this function returns.
    run.clock.set_hook([&, stop](std::chrono::milliseconds duration) {
        if (duration != pass_wait)
            return;
        ++seen;
        // The test for 0 keeps the first pass found when the same line is logged again later.
        if (found == 0 && !run.messages_with(line).empty())
            found = seen;
        if (seen >= passes)
            stop->store(true);
    });
    // The wait also selects the worker, which works because the two loops have different pass
    // waits, 30 s and 300 s.
    if (pass_wait == std::chrono::milliseconds(DLQ_PASS_WAIT))
        run_dlq_worker(run.store.shared, run.stop, run.slot, run.env());
    else
        run_error_worker(run.store.shared, run.stop, run.slot, run.env());
    return found;
}

TEST(RetryWorkerCleanup, RunsHourlyOnTheLoopsOwnClock)
{
    // 120 waits of 30 s make an hour: the pass after them is the first to end an hour in.
    {
        RetryRun run;
        // Ages are offsets from SQLite's own current time, not from the test clock. Jobs 1 and 3
        // are old enough to be removed; job 2, at two hours, is not.
        run.add_dlq_row(1, false, 5, "datetime('now', '-2 days')");
        run.add_dlq_row(2, false, 5, "datetime('now', '-2 hours')");
        run.add_dlq_row(3, false, 5, "datetime('now', '-2 days')");
        // 250 passes leave room for two cleanups, at passes 121 and 241; a third would need pass
        // 361.
        EXPECT_EQ(pass_of_first(run, DLQ_PASS_WAIT, 250, "Running DLQ cleanup"), 121u);
        EXPECT_EQ(run.messages_with("Running DLQ cleanup").size(), 2u);
        EXPECT_EQ(run.messages_with("Cleaned up 2 orphaned DLQ entries").size(), 1u);
        // The second cleanup finds nothing to remove and so logs no count.
        EXPECT_EQ(run.messages_with("Cleaned up").size(), 1u);
        EXPECT_EQ(run.store.query("SELECT group_concat(job_id) FROM dead_letter_queue"), "2");
    }
    // 12 waits of 300 s for the error queue; a kept row younger than a day stays.
    {
        RetryRun run;
        run.add_error_row(1, 3, "datetime('now', '-2 days')");
        run.add_error_row(2, 3, "datetime('now', '-1 hours')");
        // 12 × 300 s is 3600 s, so the first cleanup falls in pass 13 and the second in pass 25,
        // both within the 30 passes run.
        EXPECT_EQ(pass_of_first(run, ERROR_PASS_WAIT, 30, "Running error queue cleanup"), 13u);
        EXPECT_EQ(run.messages_with("Running error queue cleanup").size(), 2u);
        EXPECT_EQ(run.messages_with("Cleaned up 1 permanently failed jobs from error queue (>1 day old)").size(), 1u);
        EXPECT_EQ(run.store.query("SELECT group_concat(job_id) FROM error_queue"), "2");
    }
}

// A failure still restarts the hour. Were the cleanup tried again on the next pass, passes 13 to
// 25 would log 13 failures; the expected two come from passes 13 and 25.
TEST(RetryWorkerCleanup, AFailedCleanupWaitsAnotherHour)
{
    RetryRun run;
    run.store.exec("DROP TABLE error_queue");
    EXPECT_EQ(pass_of_first(run, ERROR_PASS_WAIT, 25, "Error queue cleanup failed: "), 13u);
    EXPECT_EQ(run.messages_with("Error queue cleanup failed: ").size(), 2u);
    // Fetching fails on the same missing table in all 25 passes, which shows that the loop
    // outlives both kinds of error.
    EXPECT_EQ(run.messages_with("Failed to fetch error queue jobs: ").size(), 25u);

    RetryRun dlq;
    dlq.store.exec("DROP TABLE dead_letter_queue");
    // Pass 122 is run just to show that the failure in pass 121 is not repeated straight away.
    EXPECT_EQ(pass_of_first(dlq, DLQ_PASS_WAIT, 122, "DLQ cleanup failed: "), 121u);
    EXPECT_EQ(dlq.messages_with("DLQ cleanup failed: ").size(), 1u);
}

// A move raises the error row's cycle count and adds a dead-letter row that starts again at
// retry_count 0 with the old message. The error row itself stays, since it holds the job's cycle
// count.
TEST(ErrorWorker, MovesJobsBackAndKeepsTheRowAfterItsFinalCycle)
{
    RetryRun run;
    run.add_error_row(42, 0);
    run.run_error(1);
    EXPECT_EQ(run.messages_with("Moving 1 jobs from error queue back to DLQ for retry").size(), 1u);
    EXPECT_EQ(run.messages_with("→ Error job 1 moved to DLQ (cycle 1/3, Job ID: 42, Total retries: 4)").size(), 1u);
    EXPECT_EQ(run.store.query("SELECT cycle_count || '|' || (last_moved_at IS NOT NULL) FROM error_queue"), "1|1");
    EXPECT_EQ(run.store.query("SELECT job_id || '|' || retry_count || '|' || last_error FROM dead_letter_queue"), "42|0|old failure");
    EXPECT_EQ(nonzero(run.clock.sleeps()), (std::vector<std::chrono::milliseconds> { ERROR_PAUSE_AFTER_JOB, ERROR_PASS_WAIT }));

    // The final cycle: announced before its move, and the row stays at the cycle limit.
    RetryRun last;
    // Cycle 2 becomes 3 in the first pass, and the second pass is there to show what happens to a
    // row at the limit.
    last.add_error_row(42, 2);
    last.run_error(2);
    auto messages = last.logs.messages();
    auto final_line = std::find(messages.begin(), messages.end(), "⚠ Error job 1 on FINAL cycle (3/3) - Job ID: 42, Total retries so far: 4");
    auto moved_line = std::find(messages.begin(), messages.end(), "→ Error job 1 moved to DLQ (cycle 3/3, Job ID: 42, Total retries: 4)");
    // A missing final-cycle line would give the end iterator, which is not less than anything
    // here, so this also checks that the line exists. The next check does the same for the move
    // line.
    EXPECT_LT(final_line, moved_line);
    EXPECT_NE(moved_line, messages.end());
    EXPECT_TRUE(last.messages_with("removed").empty());
    EXPECT_EQ(last.store.query("SELECT COUNT(*) || '|' || cycle_count FROM error_queue"), "1|3");
    // The row at its limit is not fetched again.
    EXPECT_EQ(last.messages_with("moved to DLQ").size(), 1u);
}

// The job is already waiting in the dead letter queue, so the move must not add a second row or
// reset its 3 attempts. The cycle still counts, going from 1 to 2.
TEST(ErrorWorker, AnExistingDeadLetterRowIsKeptAndTheCycleCounted)
{
    RetryRun run;
    run.add_error_row(42, 1);
    run.add_dlq_row(42, false, 3);
    run.run_error(1);
    EXPECT_EQ(run.store.query("SELECT COUNT(*) || '|' || retry_count FROM dead_letter_queue"), "1|3");
    EXPECT_EQ(run.store.query("SELECT cycle_count FROM error_queue"), "2");
}

// Both rows are fetched in one batch, so the worker holds a stale copy of job 42 when its turn
// comes. The move has to check the stored row again, or a printed job would return to the queue or
// a cycle would be counted twice.
TEST(ErrorWorker, ARowChangedSinceTheFetchIsNotMovedAgain)
{
    // Between the fetch and the move of job 42's row (while the row before it pauses), the row
    // changes behind the worker's back.
    struct Case {
        const char* name;
        const char* change;
        const char* dead_letter_jobs;
        const char* error_rows;
    };
    const Case cases[] = {
        // A successful retry printed job 42 and removed it from both queues.
        { "printed by a retry", "DELETE FROM dead_letter_queue WHERE job_id = 42; DELETE FROM error_queue WHERE job_id = 42", "41",
            "41:1" },
        // Another loop made this cycle's move already.
        { "moved by another loop", "UPDATE error_queue SET cycle_count = 2 WHERE job_id = 42; "
                                   "INSERT INTO dead_letter_queue (job_id, base64, dest_type, dest_host, last_error) "
                                   "VALUES (42, 'SGk=', 'Raw9100', '127.0.0.1', 'e')",
            "41,42", "41:1,42:2" },
    };
    for (const auto& c : cases) {
        RetryRun run;
        run.add_error_row(41, 0);
        run.add_error_row(42, 1);
        auto stop = run.stop;
        // Limits the change to the first pause, as a second run of it could alter rows again.
        bool changed = false;
        run.clock.set_hook([&](std::chrono::milliseconds duration) {
            if (duration == ERROR_PAUSE_AFTER_JOB && !changed) {
                changed = true;
                run.store.exec(c.change);
            }
            if (duration == std::chrono::milliseconds(ERROR_PASS_WAIT))
                stop->store(true);
        });
        run_error_worker(run.store.shared, run.stop, run.slot, run.env());

        // Job 41 is moved normally in both cases; job 42 may appear just where the change itself
        // inserted it.
        EXPECT_EQ(run.store.query("SELECT group_concat(job_id) FROM (SELECT job_id FROM dead_letter_queue ORDER BY job_id)"),
            c.dead_letter_jobs)
            << c.name;
        EXPECT_EQ(run.store.query("SELECT group_concat(job_id || ':' || cycle_count) FROM (SELECT * FROM error_queue ORDER BY job_id)"),
            c.error_rows)
            << c.name;
        EXPECT_TRUE(run.messages_with("→ Error job 2 moved").empty()) << c.name;
    }
}

// Adding the dead-letter row and counting the cycle succeed or fail together. With the target
// table gone the count stays at 2, so the job does not lose its final cycle to a move that never
// happened.
TEST(ErrorWorker, AFailedMoveChangesNothingAndStillPauses)
{
    RetryRun run;
    run.add_error_row(42, 2);
    run.store.exec("DROP TABLE dead_letter_queue");
    run.run_error(1);
    auto failed = run.messages_with("Failed to move error job 1 to DLQ (Job ID: 42): ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("dead_letter_queue"), std::string::npos) << failed[0];
    EXPECT_EQ(run.store.query("SELECT COUNT(*) || '|' || cycle_count FROM error_queue"), "1|2");
    EXPECT_EQ(nonzero(run.clock.sleeps()), (std::vector<std::chrono::milliseconds> { ERROR_PAUSE_AFTER_JOB, ERROR_PASS_WAIT }));
}

// The stop is set in the pause after the first move, so the second fetched row keeps cycle 0. As
// in the other loop, the pass wait still comes before the exit.
TEST(ErrorWorker, AStopBeforeTheNextRowEndsAfterTheWait)
{
    RetryRun run;
    run.add_error_row(1, 0);
    run.add_error_row(2, 0);
    auto stop = run.stop;
    run.clock.set_hook([stop](std::chrono::milliseconds duration) {
        if (duration == ERROR_PAUSE_AFTER_JOB)
            stop->store(true);
    });
    run_error_worker(run.store.shared, run.stop, run.slot, run.env());
    EXPECT_EQ(run.store.query("SELECT group_concat(cycle_count) FROM (SELECT cycle_count FROM error_queue ORDER BY id)"), "1,0");
    EXPECT_EQ(nonzero(run.clock.sleeps()), (std::vector<std::chrono::milliseconds> { ERROR_PAUSE_AFTER_JOB, ERROR_PASS_WAIT }));
    EXPECT_EQ(run.logs.messages().back(), "Error queue worker stopped");
}

} // namespace
} // namespace vakri
