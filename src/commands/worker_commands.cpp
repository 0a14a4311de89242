// The six worker control commands. Each runs on a command task of its own (label "main"); none
// waits for a worker to start or to end. A start fails only when the system refuses the worker's
// thread: the start is then undone, so the kind counts as stopped and a later start can try again.

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log_format.hpp"
#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "workers/cloud_worker.hpp"
#include "workers/retry_workers.hpp"
#include "workers/worker_control.hpp"

namespace vakri {

namespace {

// The loop never ran: its request is set and the running flag cleared, unless a stop and a newer
// start have come in between, whose flag this is not.
Result<void> undo_failed_start(Result<void> spawned, const char* worker, StopSlot& slot, std::atomic<bool>& running,
    const StopRequest& stop)
{
    if (spawned.has_value())
        return spawned;
    end_own_loop(slot, running, stop);
    auto error = std::move(spawned).error().context(fmt::format("the {} could not start", worker));
    main_log().error("{}", error.chain());
    return Error::from(error.chain());
}

} // namespace

Result<void> start_dlq_worker(const std::shared_ptr<AppState>& state)
{
    auto stop = claim_worker_start(*state->dlq_stop, *state->dlq_running);
    if (!stop) {
        main_log().info("DLQ worker already running; ignoring start");
        return {};
    }
    main_log().info("Starting DLQ retry worker");
    auto spawned = spawn_worker("dlq-worker", [store = state->store, stop = *stop, slot = state->dlq_stop, env = state->env]() mutable {
        run_dlq_worker(std::move(store), std::move(stop), std::move(slot), std::move(env));
    });
    return undo_failed_start(std::move(spawned), "DLQ worker", *state->dlq_stop, *state->dlq_running, *stop);
}

Result<void> start_error_worker(const std::shared_ptr<AppState>& state)
{
    auto stop = claim_worker_start(*state->error_stop, *state->error_running);
    if (!stop) {
        main_log().info("Error queue worker already running; ignoring start");
        return {};
    }
    main_log().info("Starting error queue worker (5 min interval)");
    auto spawned = spawn_worker("error-worker", [store = state->store, stop = *stop, slot = state->error_stop, env = state->env]() mutable {
        run_error_worker(std::move(store), std::move(stop), std::move(slot), std::move(env));
    });
    return undo_failed_start(std::move(spawned), "error queue worker", *state->error_stop, *state->error_running, *stop);
}

Result<void> start_cloud_now(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app)
{
    // The slot is filled before anything that can wait, so a stop that comes while this call waits
    // for the store reaches the loop spawned below, which then ends before its first poll.
    auto stop = claim_worker_start(*state->cloud_stop, *state->cloud_running);
    if (!stop) {
        main_log().info("Cloud worker already running; ignoring start");
        return {};
    }
    main_log().info("Starting cloud print worker");
    // A retry worker that cannot start fails the whole start: no cloud worker runs whose failed
    // prints nothing would retry.
    auto cloud_not_started = [&](Error error) {
        end_own_loop(*state->cloud_stop, *state->cloud_running, *stop);
        return error;
    };
    if (!state->dlq_running->load()) {
        main_log().info("Auto-starting DLQ worker");
        if (auto started = start_dlq_worker(state); started.is_error())
            return cloud_not_started(std::move(started).error());
    }
    if (!state->error_running->load()) {
        main_log().info("Auto-starting Error queue worker");
        if (auto started = start_error_worker(state); started.is_error())
            return cloud_not_started(std::move(started).error());
    }

    std::optional<std::string> device_token;
    {
        std::lock_guard lock(state->store->mutex);
        auto stored = state->store->store.get_setting("device_token");
        if (stored.has_value())
            device_token = std::move(stored).value();
    }

    CloudWorkerHandles handles {
        std::move(app),
        std::move(device_token),
        *stop,
        state->cloud_stop,
        state->store,
        state->cloud_running,
    };
    auto spawned = spawn_worker("cloud-worker", [handles = std::move(handles), env = state->env]() mutable {
        run_cloud_worker(std::move(handles), std::move(env));
    });
    return undo_failed_start(std::move(spawned), "cloud worker", *state->cloud_stop, *state->cloud_running, *stop);
}

void stop_dlq_worker(AppState& state)
{
    main_log().info("Stopping DLQ retry worker");
    request_worker_stop(*state.dlq_stop, *state.dlq_running);
}

void stop_error_worker(AppState& state)
{
    main_log().info("Stopping error queue worker");
    request_worker_stop(*state.error_stop, *state.error_running);
}

void stop_cloud_now(AppState& state)
{
    main_log().info("Stopping cloud print worker");
    request_worker_stop(*state.cloud_stop, *state.cloud_running);
    if (state.dlq_running->load()) {
        main_log().info("Auto-stopping DLQ worker");
        stop_dlq_worker(state);
    }
    if (state.error_running->load()) {
        main_log().info("Auto-stopping Error queue worker");
        stop_error_worker(state);
    }
}

} // namespace vakri
