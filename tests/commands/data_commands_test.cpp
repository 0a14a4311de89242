/*
 * Calls the settings and queue statistics commands directly, without a dispatcher or threads, and
 * checks their results against a real database file. The fixture opens the store and puts it in
 * the state that the commands receive; the helpers save and read settings through those same
 * commands. A second connection to the same file changes rows or drops tables behind the store's
 * back, which is how the tests provoke failures and unusual rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/commands.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

class DataCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = Store::open_at(path());
        ASSERT_TRUE(store.has_value()) << store.error().chain();
        state.store = std::make_shared<SharedStore>(std::move(store).value());
    }

    std::string path() const { return (dir / "agent.db").string(); }

    void save(const std::string& key, const std::string& value)
    {
        auto saved = save_settings(state, key, value);
        ASSERT_TRUE(saved.has_value()) << saved.error().chain();
        EXPECT_TRUE(saved->is_null());
    }

    nlohmann::json settings()
    {
        auto read = get_settings(state);
        EXPECT_TRUE(read.has_value());
        return read.has_value() ? *read : nlohmann::json();
    }

    // A second connection to the same file, as another program would have.
    void exec_beside(const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        // SQLite sets the message only on an error, so it may still be null when printed; freeing
        // a null pointer does nothing.
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    test::TempDir dir;
    AppState state;
};

TEST_F(DataCommands, SettingsThroughAPairingAndADisconnect)
{
    EXPECT_EQ(settings(), (nlohmann::json { { "code", "" }, { "paired", "" }, { "uuid", "" } }));

    save("uuid", "0b6a3f9e-1c1d-4f7a-9b8e-2d8f1c6a7e55");
    save("code", "4821");
    save("device_token", "secret-token");
    save("paired", "true");
    save("last_ack_job_id", "77");
    auto paired = settings();
    // Five keys were saved but three come back: device_token and last_ack_job_id are stored
    // without being part of the answer.
    EXPECT_EQ(paired, (nlohmann::json { { "code", "4821" }, { "paired", "true" }, { "uuid", "0b6a3f9e-1c1d-4f7a-9b8e-2d8f1c6a7e55" } }));
    // The whole serialised text is searched, so the token would be found under whatever key it
    // appeared.
    EXPECT_EQ(paired.dump().find("secret-token"), std::string::npos) << "the token is never read back";
    EXPECT_EQ(paired.size(), 3u);

    // A disconnect is made of ordinary saves: the values are overwritten with empty text or
    // "false", and no row is deleted.
    save("uuid", "");
    save("code", "");
    save("paired", "false");
    EXPECT_EQ(settings(), (nlohmann::json { { "code", "" }, { "paired", "false" }, { "uuid", "" } }));
}

TEST_F(DataCommands, AnyKeyAndValueAreStoredAndTheLastSaveWins)
{
    save("", "empty key");
    save("nothing_reads_this", "");
    save("paired", " true ");
    save("paired", "false");
    // The lock lasts until the end of the test, so the values are read from the store directly and
    // no command may be called after this line.
    std::lock_guard lock(state.store->mutex);
    EXPECT_EQ(state.store->store.get_setting("").value(), "empty key");
    EXPECT_EQ(state.store->store.get_setting("nothing_reads_this").value(), "");
    EXPECT_EQ(state.store->store.get_setting("paired").value(), "false");
}

TEST_F(DataCommands, AFailedReadAnswersTheStoreErrorAndFreesTheMutex)
{
    save("uuid", "kept");
    // The store's own connection is already open, so the loss of the table shows up only when the
    // next command runs its query.
    exec_beside("DROP TABLE settings;");
    auto read = get_settings(state);
    ASSERT_TRUE(read.is_error());
    EXPECT_NE(read.error().message().find("settings"), std::string::npos) << read.error().message();

    auto saved = save_settings(state, "uuid", "x");
    EXPECT_TRUE(saved.is_error());

    // Trying the lock instead of waiting for it turns a mutex left locked into a failed check, not
    // a test that hangs.
    std::unique_lock lock(state.store->mutex, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the mutex is free after a failure";
}

TEST_F(DataCommands, QueueStatsCountEveryRowAndReadTheRunningFlag)
{
    {
        // The inner block releases the mutex before the statistics are read. The three jobs are
        // added as separate rows, which gives the count of 3 below.
        std::lock_guard lock(state.store->mutex);
        for (std::uint64_t job = 1; job <= 3; ++job)
            ASSERT_TRUE(state.store->store.add_to_dlq(job, "aGk=", 1, "10.0.0.7", 9100, "refused").has_value());
    }
    // A row that has used up its attempts still counts until the clean-up deletes it.
    exec_beside("UPDATE dead_letter_queue SET retry_count = 5 WHERE job_id = 1;");
    // The flag is set by hand and no worker runs, so "running" is read from the flag alone. The
    // error queue still reports false, as it has a flag of its own.
    state.dlq_running->store(true);
    EXPECT_EQ(get_dlq_stats(state).value().dump(), R"({"count":3,"running":true})");
    EXPECT_EQ(get_error_stats(state).value().dump(), R"({"count":0,"running":false})");

    exec_beside("DROP TABLE error_queue;");
    auto failed = get_error_stats(state);
    ASSERT_TRUE(failed.is_error());
    EXPECT_NE(failed.error().message().find("error_queue"), std::string::npos) << failed.error().message();
}

} // namespace
} // namespace vakri
