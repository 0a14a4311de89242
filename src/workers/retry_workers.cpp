#include "workers/retry_workers.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/log_format.hpp"
#include "printing/printer_output.hpp"
#include "types/job.hpp"
#include "workers/worker_control.hpp"

namespace vakri {

namespace {

// Only NULL counts as missing: an empty host or queue name is used as stored.
std::optional<AliasDest> destination_of(const DeadLetterJob& row)
{
    if (row.dest_type == "Raw9100") {
        if (!row.dest_host) {
            main_log().error("DLQ job {} missing host", row.id);
            return std::nullopt;
        }
        return AliasDest { Raw9100 { *row.dest_host, row.dest_port.value_or(9100) } };
    }
    if (row.dest_type == "Queue") {
        if (!row.dest_queue) {
            main_log().error("DLQ job {} missing queue name", row.id);
            return std::nullopt;
        }
        return AliasDest { Queue { *row.dest_queue } };
    }
    main_log().error("DLQ job {} unknown dest_type: {}", row.id, row.dest_type);
    return std::nullopt;
}

// Rows whose job was printed but whose delete failed (a full disk): printing them again would give
// the customer a second receipt, so later passes only retry the delete. Held for the worker's life.
using PrintedRows = std::unordered_set<std::int64_t>;

// Deletes a printed row and the error row of its job. Returns the delete's error, if any.
Result<void> forget_printed_row(Store& store, const DeadLetterJob& row)
{
    TRY(store.delete_dlq_job(row.id));
    // A job that came back from the error queue still has its error row there; removing it now
    // keeps a later cycle from printing the job a second time.
    (void)store.delete_error_jobs_of(row.job_id);
    return {};
}

void retry_dlq_row(SharedStore& shared, const DeadLetterJob& row, const WorkerEnv& env, PrintedRows& printed_rows)
{
    if (printed_rows.contains(row.id)) {
        std::lock_guard lock(shared.mutex);
        if (forget_printed_row(shared.store, row).has_value())
            printed_rows.erase(row.id);
        return;
    }
    auto destination = destination_of(row);
    if (!destination)
        return;

    bool final_attempt = row.retry_count >= DLQ_MAX_RETRIES - 1;
    if (final_attempt)
        main_log().info("DLQ job {} on FINAL attempt (5/5) - Job ID: {}", row.id, row.job_id);
    else
        main_log().info("Retrying DLQ job {} (attempt {}/5) - Job ID: {}", row.id, row.retry_count + 1, row.job_id);

    auto printed = print_raw_escpos(*destination, row.base64, row.copies, *env.clock, env.print_timings);
    {
        std::lock_guard lock(shared.mutex);
        Store& store = shared.store;
        if (printed.has_value()) {
            main_log().info("✓ DLQ job {} succeeded!", row.id);
            if (auto forgotten = forget_printed_row(store, row); forgotten.is_error()) {
                main_log().error("DLQ job {} was printed but its row could not be deleted; it will not be printed again: {}",
                    row.id, forgotten.error().chain());
                printed_rows.insert(row.id);
            }
        } else if (final_attempt) {
            main_log().error("✗ DLQ job {} exhausted all 5 retries - Moving to Error Queue (Job ID: {})", row.id, row.job_id);
            auto moved = store.move_dlq_to_error(row);
            if (moved.is_error())
                main_log().error("Failed to move job {} to error queue: {}", row.id, moved.error().chain());
            else if (!moved->inserted && moved->existing_cycle_count.value_or(0) >= ERROR_MAX_CYCLES)
                main_log().error("✗ Job {} permanently failed after 3 error queue cycles (Job ID: {})", row.id, row.job_id);
            else
                main_log().info("→ Job {} moved to Error Queue (will retry in 5 min intervals)", row.id);
        } else {
            main_log().error("✗ DLQ job {} failed (attempt {}/5, Job ID: {}): {}", row.id, row.retry_count + 1, row.job_id,
                printed.error().chain());
            (void)store.record_dlq_failure(row.id, printed.error().message());
        }
    }
    env.clock->sleep_for(DLQ_PAUSE_AFTER_JOB);
}

void move_error_row(SharedStore& shared, const ErrorQueueJob& row, const WorkerEnv& env)
{
    if (row.cycle_count > 1)
        main_log().info("⚠ Error job {} on FINAL cycle ({}/{}) - Job ID: {}, Total retries so far: {}", row.id,
            ERROR_MAX_CYCLES, ERROR_MAX_CYCLES, row.job_id, row.total_retries);

    // Held through the pause as well, so this worker's moves are spaced for everyone.
    std::lock_guard lock(shared.mutex);
    auto moved = shared.store.move_error_to_dlq(row);
    if (moved.is_error()) {
        main_log().error("Failed to move error job {} to DLQ (Job ID: {}): {}", row.id, row.job_id, moved.error().chain());
    } else if (moved.value()) {
        // After its final cycle the row stays (at the cycle limit, never fetched again): the DLQ
        // worker's move then finds it and ends the job instead of starting the cycles over.
        main_log().info("→ Error job {} moved to DLQ (cycle {}/{}, Job ID: {}, Total retries: {})", row.id,
            row.cycle_count + 1, ERROR_MAX_CYCLES, row.job_id, row.total_retries);
    }
    env.clock->sleep_for(ERROR_PAUSE_AFTER_JOB);
}

} // namespace

void run_dlq_worker(std::shared_ptr<SharedStore> store, StopRequest stop, std::shared_ptr<StopSlot> slot, WorkerEnv env)
{
    Clock& clock = *env.clock;
    // A stopped loop may still be printing a row that this one would fetch too.
    wait_for_older_loops(*slot);
    auto last_cleanup = clock.now();
    PrintedRows printed_rows;
    for (;;) {
        if (stop->load()) {
            main_log().info("DLQ worker stopped");
            return;
        }
        std::vector<DeadLetterJob> batch;
        {
            std::lock_guard lock(store->mutex);
            auto fetched = store->store.get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
            if (fetched.is_error())
                main_log().error("Failed to fetch DLQ jobs: {}", fetched.error().chain());
            else
                batch = std::move(fetched).value();
        }
        if (!batch.empty())
            main_log().info("Processing {} jobs from DLQ", batch.size());
        for (const auto& row : batch) {
            auto turn = take_work_turn(*slot, stop);
            if (!turn.owns_lock())
                break;
            retry_dlq_row(*store, row, env, printed_rows);
        }

        if (clock.now() - last_cleanup >= QUEUE_CLEANUP_INTERVAL) {
            main_log().info("Running DLQ cleanup");
            std::lock_guard lock(store->mutex);
            auto cleaned = store->store.cleanup_dlq(DLQ_MAX_RETRIES, QUEUE_CLEANUP_AGE_DAYS);
            if (cleaned.is_error())
                main_log().error("DLQ cleanup failed: {}", cleaned.error().chain());
            else if (cleaned.value() > 0)
                main_log().info("Cleaned up {} orphaned DLQ entries", cleaned.value());
            last_cleanup = clock.now();
        }
        clock.sleep_for(DLQ_PASS_WAIT);
    }
}

void run_error_worker(std::shared_ptr<SharedStore> store, StopRequest stop, std::shared_ptr<StopSlot> slot, WorkerEnv env)
{
    Clock& clock = *env.clock;
    // A stopped loop may still be moving a row that this one would fetch too.
    wait_for_older_loops(*slot);
    auto last_cleanup = clock.now();
    for (;;) {
        if (stop->load()) {
            main_log().info("Error queue worker stopped");
            return;
        }
        std::vector<ErrorQueueJob> batch;
        {
            std::lock_guard lock(store->mutex);
            auto fetched = store->store.get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
            if (fetched.is_error())
                main_log().error("Failed to fetch error queue jobs: {}", fetched.error().chain());
            else
                batch = std::move(fetched).value();
        }
        if (!batch.empty())
            main_log().info("Moving {} jobs from error queue back to DLQ for retry", batch.size());
        for (const auto& row : batch) {
            auto turn = take_work_turn(*slot, stop);
            if (!turn.owns_lock())
                break;
            move_error_row(*store, row, env);
        }

        if (clock.now() - last_cleanup >= QUEUE_CLEANUP_INTERVAL) {
            main_log().info("Running error queue cleanup");
            std::lock_guard lock(store->mutex);
            auto cleaned = store->store.cleanup_error_queue(ERROR_MAX_CYCLES, QUEUE_CLEANUP_AGE_DAYS);
            if (cleaned.is_error())
                main_log().error("Error queue cleanup failed: {}", cleaned.error().chain());
            else if (cleaned.value() > 0)
                main_log().info("Cleaned up {} permanently failed jobs from error queue (>1 day old)", cleaned.value());
            last_cleanup = clock.now();
        }
        clock.sleep_for(ERROR_PASS_WAIT);
    }
}

} // namespace vakri
