/*
 * Lets worker tests run on fake time and look at what the workers did. A worker's sleep only moves
 * the clock, is recorded and calls a hook, through which a test can stop the worker; emitted
 * events are kept for later reading. StoreFile opens the store on a temporary file, and its raw
 * SQL goes through separate short-lived connections. Mutexes guard the clock, the events and the
 * shared store.
 */
#include "support/worker_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vakri::test {

std::chrono::steady_clock::time_point HookClock::now()
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void HookClock::sleep_for(std::chrono::milliseconds duration)
{
    std::function<void(std::chrono::milliseconds)> hook;
    {
        std::lock_guard lock(m_mutex);
        m_now += duration;
        m_sleeps.push_back(duration);
        // The hook is copied under the lock and called after it is released, so it may itself use
        // the clock without a deadlock.
        hook = m_hook;
    }
    if (hook)
        hook(duration);
}

void HookClock::set_hook(std::function<void(std::chrono::milliseconds)> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<std::chrono::milliseconds> HookClock::sleeps()
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

std::vector<std::int64_t> HookClock::waits_in_seconds(std::chrono::milliseconds least)
{
    std::vector<std::int64_t> waits;
    for (auto sleep : sleeps())
        if (sleep >= least)
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(sleep).count());
    return waits;
}

void HookClock::stop_after(std::size_t count, std::chrono::milliseconds wait, StopRequest stop)
{
    // The counter is shared because sleep_for copies the hook for every call; a counter held by
    // value would start from 0 in each copy.
    auto seen = std::make_shared<std::size_t>(0);
    set_hook([=](std::chrono::milliseconds duration) {
        if (duration == wait && ++*seen >= count)
            stop->store(true);
    });
}

void RecordingApp::emit(std::string_view event, const nlohmann::json& payload)
{
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingApp::events()
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

StoreFile::StoreFile()
{
    auto opened = Store::open_at(path());
    if (opened.is_error())
        throw std::runtime_error(opened.error().chain());
    shared = std::make_shared<SharedStore>(std::move(opened).value());
}

namespace {

struct Connection {
    sqlite3* db = nullptr;
    // The busy timeout waits up to 5 seconds for a lock held by another connection to the same
    // file.
    explicit Connection(const std::string& path) { sqlite3_open(path.c_str(), &db); sqlite3_busy_timeout(db, 5000); }
    ~Connection() { sqlite3_close(db); }
};

} // namespace

void StoreFile::exec(const std::string& sql) const
{
    Connection connection(path());
    char* message = nullptr;
    int code = sqlite3_exec(connection.db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(code, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

std::string StoreFile::query(const std::string& sql) const
{
    Connection connection(path());
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection.db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::string result;
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // The text belongs to the statement, so it is copied before the statement is finalized.
        result = text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
    return result;
}

std::optional<std::string> StoreFile::setting(const std::string& key)
{
    std::lock_guard lock(shared->mutex);
    auto value = shared->store.get_setting(key);
    EXPECT_TRUE(value.has_value());
    return value.has_value() ? value.value() : std::nullopt;
}

} // namespace vakri::test
