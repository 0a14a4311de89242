#pragma once

// The start and stop steps shared by the three workers. A start and a stop of one kind take the
// slot's lock, so they never interleave: a stop that comes after a start's swap sets the request
// that start has already put into the slot, and so reaches the loop it is about to spawn.

#include <atomic>
#include <mutex>
#include <optional>

#include "workers/app_state.hpp"

namespace vakri {

// Swaps the running flag to true; when it was false, puts a fresh stop request into the slot and
// returns it for the new loop. Returns nullopt when the kind was already running (nothing changes).
[[nodiscard]] std::optional<StopRequest> claim_worker_start(StopSlot& slot, std::atomic<bool>& running);

// Sets the request now in the slot, then clears the running flag.
void request_worker_stop(StopSlot& slot, std::atomic<bool>& running);

// A loop that ends itself (the cloud worker after a revoked token) sets its own request, and
// clears the running flag only while it is still the newest loop of its kind: once a stop and a new
// start have come in between, the flag belongs to the newer loop.
void end_own_loop(StopSlot& slot, std::atomic<bool>& running, const StopRequest& own);

// A loop's turn to handle one job or row: the slot's work lock, kept until the job or row is
// finished. Empty (not owning the lock) when the loop's own stop request is set by then, so a
// stopped loop begins nothing new; it may block while an older, stopped loop finishes its own.
[[nodiscard]] std::unique_lock<std::mutex> take_work_turn(StopSlot& slot, const StopRequest& own);

// Blocks until no older loop of the kind is in the middle of a job or row. A new loop calls it
// before its first poll or fetch: once a stop has come, the stopped loop begins nothing after the
// job in hand, so what the new loop fetches is not handled twice.
void wait_for_older_loops(StopSlot& slot);

} // namespace vakri
