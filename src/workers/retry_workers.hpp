#pragma once

// The two retry workers. The DLQ worker prints dead-letter rows again, up to five attempts, then
// moves a job to the error queue; the error queue worker puts error rows back into the dead letter
// queue, up to three cycles. Each loop runs on a worker thread of its own, blocks it (printing,
// pauses, waits, the store's mutex) and ends only when it finds its stop request set: at the head
// of a pass, or before a row (then after its clean-up check and its wait). A loop started after a
// stop first waits for the stopped one to finish the row in hand.

#include <chrono>
#include <memory>

#include "workers/app_state.hpp"

namespace vakri {

inline constexpr std::chrono::milliseconds DLQ_PAUSE_AFTER_JOB { 500 };
inline constexpr std::chrono::seconds DLQ_PASS_WAIT { 30 };
inline constexpr std::chrono::milliseconds ERROR_PAUSE_AFTER_JOB { 200 };
inline constexpr std::chrono::seconds ERROR_PASS_WAIT { 300 };
inline constexpr std::chrono::seconds QUEUE_CLEANUP_INTERVAL { 3600 };
inline constexpr std::uint32_t QUEUE_CLEANUP_AGE_DAYS = 1;

// `slot` is the slot of the loop's kind: its work lock is taken for each row, and waited for
// before the first fetch (worker_control.hpp).
void run_dlq_worker(std::shared_ptr<SharedStore> store, StopRequest stop, std::shared_ptr<StopSlot> slot, WorkerEnv env);
void run_error_worker(std::shared_ptr<SharedStore> store, StopRequest stop, std::shared_ptr<StopSlot> slot, WorkerEnv env);

} // namespace vakri
