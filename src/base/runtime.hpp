#pragma once

// The small task runtime: every command call and every worker loop runs on a detached thread of
// its own, so a blocked call (a connection test to a dead host) holds up nothing else.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

// Names the worker whose thread is running ("cloud-worker", "dlq-worker", "error-worker"); null
// everywhere else. Set only by `spawn_worker`, so a thread started from a worker does not inherit it.
extern thread_local const char* WORKER_LABEL;

// Sets the calling thread's name as the log line shows it (the kernel name is cut to 15 bytes).
void set_thread_name(std::string_view name);

// "main" on the process's main thread, "?" on a thread that was never named.
[[nodiscard]] std::string current_thread_name();

// Starts `work` on a new detached, named thread. Never waits. When the system refuses a new
// thread (the user's task limit reached, no memory for a stack) the error says so and `work` is
// dropped without running: the caller answers for it, and the process goes on.
[[nodiscard]] Result<void> spawn_task(std::function<void()> work);

// As `spawn_task`, with `WORKER_LABEL` set to `label` for the thread's whole life.
[[nodiscard]] Result<void> spawn_worker(const char* label, std::function<void()> work);

// As `spawn_task`, on a thread named `name` (at most 15 bytes reach the kernel).
[[nodiscard]] Result<void> spawn_named_thread(std::string name, std::function<void()> work);

// Every wait of a worker and every pause of printer output goes through a Clock, so tests can
// drive minutes of worker time in milliseconds. `now` is monotonic.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The production clock: the steady clock and real sleeps. Shared, stateless, thread-safe.
Clock& real_clock();

} // namespace vakri
