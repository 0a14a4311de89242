#pragma once

// The shared state of the desktop shell: one per process, made by the start-up hook. Commands and
// workers hold clones of its handles, never copies of the values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/runtime.hpp"
#include "printing/printer_output.hpp"
#include "queue/store.hpp"

namespace vakri {

// Asks the one loop that holds it to end. False when made.
using StopRequest = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline StopRequest make_stop_request()
{
    return std::make_shared<std::atomic<bool>>(false);
}

// Holds the stop request of the newest loop of one kind. Its lock is held only for a start's
// swap and replacement or a stop's set and clear, never across a wait, a statement or a spawn.
struct StopSlot {
    std::mutex lock;
    StopRequest current = make_stop_request();
    // Held by a loop of this kind for each job or row it handles (worker_control.hpp): a stopped
    // loop finishes the one in hand, and a new loop of the kind polls or fetches only after that,
    // so the two never handle the same job. Taken before the store's mutex, never while holding it.
    std::mutex work;
};

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// What the workers need from their surroundings; fixed for the life of the process. Tests give a
// loopback service, a test certificate and a fake clock.
struct WorkerEnv {
    std::string service_url;
    // A certificate trusted beside the system roots (test builds only); empty for none.
    std::string ca_file;
    Clock* clock = &real_clock();
    PrintTimings print_timings;
    // Draws the poll back-off's jitter: a uniform whole number from 0 to `upper`, both included.
    // Empty for a generator seeded from the system's random source; tests fix the draw.
    std::function<std::uint64_t(std::uint64_t upper)> draw_jitter;
    // The total time of one request to the service; tests shorten it to see a time-out.
    std::chrono::milliseconds http_timeout { 20000 };
};

struct AppState {
    std::shared_ptr<SharedStore> store;
    std::shared_ptr<StopSlot> cloud_stop = std::make_shared<StopSlot>();
    RunningFlag cloud_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StopSlot> dlq_stop = std::make_shared<StopSlot>();
    RunningFlag dlq_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StopSlot> error_stop = std::make_shared<StopSlot>();
    RunningFlag error_running = std::make_shared<std::atomic<bool>>(false);
    WorkerEnv env;
};

} // namespace vakri
