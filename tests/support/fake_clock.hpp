#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace vakri::test {

// A clock whose sleeps return at once and move its time forward, so a test can drive hours of
// worker time in milliseconds. It records every sleep. Thread-safe.
class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    void sleep_for(std::chrono::milliseconds duration) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_now += duration;
            m_sleeps.push_back(duration);
        }
        // Let other threads run, as a real sleep would.
        std::this_thread::yield();
    }

    std::vector<std::chrono::milliseconds> sleeps()
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now {};
    std::vector<std::chrono::milliseconds> m_sleeps;
};

} // namespace vakri::test
