#pragma once

// Shared pieces of the worker tests: a clock whose waits run a hook, a store on a real file, an
// application handle that records its events, and raw SQL on the same file for setting up rows the
// program never writes itself and for breaking tables.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "workers/app_handle.hpp"
#include "workers/app_state.hpp"

namespace vakri::test {

// Fake time as in FakeClock; each sleep moves time forward, is recorded and then runs the hook
// (outside the clock's lock), so a test can stop a worker after an exact number of waits.
class HookClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override;
    void sleep_for(std::chrono::milliseconds duration) override;

    void set_hook(std::function<void(std::chrono::milliseconds)> hook);
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps();
    // The sleeps of at least `least`, in whole seconds: the workers' waits without printer pauses.
    [[nodiscard]] std::vector<std::int64_t> waits_in_seconds(std::chrono::milliseconds least = std::chrono::seconds(1));

    // A hook that sets `stop` when the `count`-th sleep of exactly `wait` has been made.
    void stop_after(std::size_t count, std::chrono::milliseconds wait, StopRequest stop);

private:
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now {};
    std::vector<std::chrono::milliseconds> m_sleeps;
    std::function<void(std::chrono::milliseconds)> m_hook;
};

class RecordingApp final : public AppHandle {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override;
    [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events();

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

// A store on "<dir>/agent.db".
struct StoreFile {
    TempDir dir;
    std::shared_ptr<SharedStore> shared;

    StoreFile();
    [[nodiscard]] std::string path() const { return (dir / "agent.db").string(); }
    // Runs SQL on a second connection to the same file; fails the test on an error.
    void exec(const std::string& sql) const;
    // The first column of the first row as text ("NULL" for NULL, "" for no row).
    [[nodiscard]] std::string query(const std::string& sql) const;
    [[nodiscard]] std::optional<std::string> setting(const std::string& key);
};

} // namespace vakri::test
