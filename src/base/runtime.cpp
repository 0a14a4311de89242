/*
 * Runs work on detached threads and supplies the clock for real waits. The three spawn functions
 * only choose a name and a label; `run_named` starts the thread and turns a refusal by the system
 * into an error value. Name and label are thread-local, so a new thread sets its own before its
 * work begins.
 */
#include "base/runtime.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vakri {

thread_local const char* WORKER_LABEL = nullptr;

namespace {

// The kernel keeps the process name as the name of every thread that was not named, so the
// "?" of an unnamed thread needs a name of our own beside it.
thread_local std::string t_thread_name;

std::atomic<unsigned> s_task_counter { 0 };

Result<void> run_named(std::string name, const char* label, std::function<void()> work)
{
    try {
        // `label` is kept as a pointer, so its text must outlive the thread, as a string literal
        // does. The catch covers only the thread's creation: an exception that leaves `work` ends
        // the process.
        std::thread([name = std::move(name), label, work = std::move(work)]() {
            set_thread_name(name);
            WORKER_LABEL = label;
            work();
        }).detach();
    } catch (const std::system_error& error) {
        return Error::formatted("the system refused a new thread: {}", error.code().message());
    }
    return {};
}

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

void set_thread_name(std::string_view name)
{
    t_thread_name = std::string(name);
    // Linux refuses a longer name outright instead of cutting it. "vakri-rt-" takes 9 bytes, so
    // task 1000000 loses its last digit here, while `t_thread_name` keeps it.
    std::string kernel_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_thread_name()
{
    if (!t_thread_name.empty())
        return t_thread_name;
    // On Linux the main thread's id equals the process id.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid())
        return "main";
    return "?";
}

Result<void> spawn_task(std::function<void()> work)
{
    return run_named(fmt::format("vakri-rt-{}", ++s_task_counter), nullptr, std::move(work));
}

Result<void> spawn_worker(const char* label, std::function<void()> work)
{
    return run_named(fmt::format("vakri-rt-{}", ++s_task_counter), label, std::move(work));
}

Result<void> spawn_named_thread(std::string name, std::function<void()> work)
{
    return run_named(std::move(name), nullptr, std::move(work));
}

Clock& real_clock()
{
    static RealClock clock;
    return clock;
}

} // namespace vakri
