/*
 * Exercises the store's two retry tables, `dead_letter_queue` and `error_queue`, against a real
 * SQLite database. Most tests plant rows with plain SQL through `raw()`, call one operation on
 * `store()`, then read the tables back through `raw()`, so a wrong write can't be hidden by an
 * equally wrong read. Together they pin down which rows a fetch returns and in what order, which
 * stored values make it fail, how a job moves between the tables, and what a clean-up deletes.
 * Rows planted through the helpers get their age from SQL date expressions, so no test has to wait
 * for time to pass.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/store.hpp"
#include "queue/store_fixture.hpp"

namespace vakri::test {
namespace {

// 2^63 = 9223372036854775808, one more than a signed 64-bit SQLite integer can hold. The value
// just below it is still storable, and `FetchesReadEveryColumnIntoItsField` uses that one as a job
// id.
constexpr std::uint64_t FIRST_UNBINDABLE = std::uint64_t { 1 } << 63;

// Shared by the plain tests and, through `UnreadableRowTest`, by the parameterised ones. The plant
// helpers bypass the store's own checks, so they can create rows with any retry count, cycle count
// or age.
class QueueTablesTest : public StoreTest {
protected:
    // Plants a dead-letter row; `created_at` is an SQL expression.
    std::int64_t plant_dlq(std::int64_t job_id, int retry_count, const std::string& created_at,
        const std::string& base64 = "Zm9v")
    {
        // `created_at` is spliced in without quotes so that `CURRENT_TIMESTAMP` or a
        // `datetime(...)` call is evaluated by SQLite. A fixed time must therefore bring its own
        // quotes, as in "'2024-01-01 00:00:00'". `dest_queue` and `last_retry_at` are left out of
        // the column list.
        raw().exec("INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, dest_port, "
                   "retry_count, last_error, created_at) VALUES ("
            + std::to_string(job_id) + ", '" + base64 + "', 1, 'Raw9100', 'printer', 9100, "
            + std::to_string(retry_count) + ", 'refused', " + created_at + ")");
        // This is the row's `id`, not its `job_id`. `record_dlq_failure` and `delete_dlq_job` take
        // this value.
        return raw().last_insert_id();
    }

    // The error-table counterpart of `plant_dlq`. `last_error` is put inside quotes here while
    // `created_at` is not, so an error text containing a single quote would break the statement.
    // `total_retries` is fixed at 4.
    std::int64_t plant_error(std::int64_t job_id, int cycle_count, const std::string& created_at,
        const std::string& last_error = "refused")
    {
        raw().exec("INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, dest_port, "
                   "cycle_count, total_retries, last_error, created_at) VALUES ("
            + std::to_string(job_id) + ", 'Zm9v', 1, 'Raw9100', 'printer', 9100, "
            + std::to_string(cycle_count) + ", 4, '" + last_error + "', " + created_at + ")");
        return raw().last_insert_id();
    }

    // Reduces a fetch to its job ids in the order returned, so one comparison checks filter, order
    // and limit together. `max_retries` is an exclusive bound: a row whose count equals it is left
    // out.
    std::vector<std::uint64_t> dlq_job_ids(std::uint32_t max_retries, std::uint64_t limit)
    {
        auto jobs = store().get_dlq_jobs(max_retries, limit);
        // A fatal `ASSERT_TRUE` can't be used here, because it expands to a plain `return` and
        // this helper returns a vector.
        EXPECT_TRUE(jobs.has_value()) << jobs.error().chain();
        std::vector<std::uint64_t> ids;
        for (const auto& job : jobs.value())
            ids.push_back(job.job_id);
        return ids;
    }

    // Same reduction for the error table, with `max_cycles` as the exclusive bound on
    // `cycle_count`.
    std::vector<std::uint64_t> error_job_ids(std::uint32_t max_cycles, std::uint64_t limit)
    {
        auto jobs = store().get_error_jobs(max_cycles, limit);
        EXPECT_TRUE(jobs.has_value()) << jobs.error().chain();
        std::vector<std::uint64_t> ids;
        for (const auto& job : jobs.value())
            ids.push_back(job.job_id);
        return ids;
    }

    // `minutes_ago` minutes before now, in the CURRENT_TIMESTAMP form.
    static std::string minutes_ago(int minutes)
    {
        // Yields an expression, not a timestamp: `minutes_ago(5)` gives `datetime('now', '-5
        // minutes')`, which SQLite works out in UTC when the row is inserted. A larger argument
        // means an older row.
        return "datetime('now', '-" + std::to_string(minutes) + " minutes')";
    }
};

// ---- fetches and counts --------------------------------------------------------------------

TEST_F(QueueTablesTest, EmptyTablesFetchNothingCountZeroAndCleanNothing)
{
    // An empty table is a success with an empty list, not an error; the counts and clean-ups
    // likewise succeed with zero.
    EXPECT_TRUE(store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT).value().empty());
    EXPECT_TRUE(store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT).value().empty());
    EXPECT_EQ(store().get_dlq_count().value(), 0);
    EXPECT_EQ(store().get_error_count().value(), 0);
    EXPECT_EQ(store().cleanup_dlq(DLQ_MAX_RETRIES, 1).value(), 0u);
    EXPECT_EQ(store().cleanup_error_queue(ERROR_MAX_CYCLES, 1).value(), 0u);
}

TEST_F(QueueTablesTest, DlqFetchTakesFewestRetriesThenOldestUpToTheLimit)
{
    // Twelve fresh rows planted out of age order (job 0 is the oldest, job 11 the newest), so an
    // order by id or by insertion would show; one row at 4 that is older than all of them; one
    // exhausted row at 5 that must never come back.
    for (int job : { 3, 11, 0, 7, 5, 1, 9, 2, 10, 4, 8, 6 })
        plant_dlq(job, 0, minutes_ago(100 - job));
    // Its age would put it first if age were compared before the retry count. It has to come last
    // among the eligible rows.
    plant_dlq(100, 4, minutes_ago(1000));
    plant_dlq(200, 5, minutes_ago(2000));

    // The count takes no retry bound, so it includes the exhausted row: 12 + 1 + 1 = 14.
    EXPECT_EQ(store().get_dlq_count().value(), 14);
    // The thirteen eligible rows are cut to ten by the batch limit, which drops jobs 10, 11 and
    // 100. The cut comes after sorting, otherwise newer rows could displace older ones.
    EXPECT_EQ(dlq_job_ids(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT),
        (std::vector<std::uint64_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    EXPECT_EQ(dlq_job_ids(DLQ_MAX_RETRIES, 20),
        (std::vector<std::uint64_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100 }));
    // Lowering the bound to 4 also drops job 100, whose count is exactly 4, leaving the twelve
    // fresh rows. This shows the comparison is strict and uses the argument passed in.
    EXPECT_EQ(dlq_job_ids(4, 20).size(), 12u);
}

TEST_F(QueueTablesTest, ErrorFetchTakesFewestCyclesThenOldestUpToTheLimit)
{
    // Jobs 1, 3 and 6 share cycle 0 and differ only in age, while jobs 2 and 4 are the oldest but
    // have higher cycles. Sorting by age alone would start with 4, and sorting by id would start
    // with 1.
    plant_error(1, 0, minutes_ago(10));
    plant_error(2, 2, minutes_ago(500));
    plant_error(3, 0, minutes_ago(30));
    plant_error(4, 3, minutes_ago(900));
    plant_error(5, 1, minutes_ago(20));
    plant_error(6, 0, minutes_ago(20));

    EXPECT_EQ(store().get_error_count().value(), 6);
    // Cycle 0 comes first from oldest to newest (3 at 30 minutes, 6 at 20, 1 at 10), then job 5 at
    // cycle 1 and job 2 at cycle 2. Job 4 has reached cycle 3 and is filtered out, though the
    // count above still includes it.
    EXPECT_EQ(error_job_ids(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT), (std::vector<std::uint64_t> { 3, 6, 1, 5, 2 }));
    EXPECT_EQ(error_job_ids(ERROR_MAX_CYCLES, 2), (std::vector<std::uint64_t> { 3, 6 }));
}

// Gives almost every column a distinct value, so two swapped columns in a fetch's select list or
// row mapping would show up. The numeric extremes check that nothing is narrowed on the way
// through.
TEST_F(QueueTablesTest, FetchesReadEveryColumnIntoItsField)
{
    // The job id is the largest one SQLite can store. Port 9101 next to the expected type
    // `Raw9100` shows that the type is a fixed label and isn't built from the port.
    ASSERT_TRUE(store().add_to_dlq(9223372036854775807u, "SGVsbG8=", 3, "printer-1", 9101, "refused").has_value());
    // Covers the shape `add_to_dlq` doesn't produce: a queue destination without host or port,
    // plus a filled `last_retry_at`. The copies value is the largest unsigned 32-bit number. With
    // three retries this row sorts after the added one despite its older date, which is why it is
    // read at index 1.
    raw().exec("INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_queue, retry_count, "
               "last_error, created_at, last_retry_at) VALUES (2, 'eA==', 4294967295, 'Queue', 'front desk', 3, "
               "'lp: ünknown', '2024-01-02 03:04:05', '2024-01-03 00:00:00')");

    auto jobs = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().chain();
    ASSERT_EQ(jobs->size(), 2u);

    const DeadLetterJob& added = jobs->at(0);
    EXPECT_EQ(added.id, 1);
    EXPECT_EQ(added.job_id, 9223372036854775807u);
    EXPECT_EQ(added.base64, "SGVsbG8=");
    EXPECT_EQ(added.copies, 3u);
    EXPECT_EQ(added.dest_type, "Raw9100");
    EXPECT_EQ(added.dest_host, std::optional<std::string>("printer-1"));
    EXPECT_EQ(added.dest_port, std::optional<std::uint16_t>(9101));
    EXPECT_EQ(added.dest_queue, std::nullopt);
    EXPECT_EQ(added.retry_count, 0u);
    EXPECT_EQ(added.last_error, "refused");
    // The database fills in this time during the insert, so the test can't know it beforehand and
    // compares it with what the table holds. The next check fixes its length at the 19 characters
    // of SQLite's timestamp form.
    EXPECT_EQ(added.created_at, raw().scalar("SELECT created_at FROM dead_letter_queue WHERE id = 1"));
    EXPECT_EQ(added.created_at.size(), std::string("YYYY-MM-DD HH:MM:SS").size());
    EXPECT_EQ(added.last_retry_at, std::nullopt);

    const DeadLetterJob& queued = jobs->at(1);
    EXPECT_EQ(queued.copies, 4294967295u);
    EXPECT_EQ(queued.dest_type, "Queue");
    EXPECT_EQ(queued.dest_host, std::nullopt);
    EXPECT_EQ(queued.dest_port, std::nullopt);
    EXPECT_EQ(queued.dest_queue, std::optional<std::string>("front desk"));
    EXPECT_EQ(queued.retry_count, 3u);
    EXPECT_EQ(queued.last_error, "lp: ünknown");
    EXPECT_EQ(queued.created_at, "2024-01-02 03:04:05");
    EXPECT_EQ(queued.last_retry_at, std::optional<std::string>("2024-01-03 00:00:00"));

    // `cycle_count` and `total_retries` sit next to each other and have the same type, so they get
    // different values (2 and 4) to expose a mix-up.
    raw().exec("INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, "
               "cycle_count, total_retries, last_error, created_at, last_moved_at) VALUES (5, 'eQ==', 2, 'Raw9100', "
               "'10.0.0.9', 9100, NULL, 2, 4, 'timed out', '2024-02-01 10:00:00', '2024-02-01 11:00:00')");
    auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(errors.has_value()) << errors.error().chain();
    ASSERT_EQ(errors->size(), 1u);
    const ErrorQueueJob& error = errors->at(0);
    EXPECT_EQ(error.id, 1);
    EXPECT_EQ(error.job_id, 5u);
    EXPECT_EQ(error.base64, "eQ==");
    EXPECT_EQ(error.copies, 2u);
    EXPECT_EQ(error.dest_type, "Raw9100");
    EXPECT_EQ(error.dest_host, std::optional<std::string>("10.0.0.9"));
    EXPECT_EQ(error.dest_port, std::optional<std::uint16_t>(9100));
    EXPECT_EQ(error.dest_queue, std::nullopt);
    EXPECT_EQ(error.cycle_count, 2u);
    EXPECT_EQ(error.total_retries, 4u);
    EXPECT_EQ(error.last_error, "timed out");
    EXPECT_EQ(error.created_at, "2024-02-01 10:00:00");
    EXPECT_EQ(error.last_moved_at, std::optional<std::string>("2024-02-01 11:00:00"));
}

// Unlike the other integer columns, an out-of-range port isn't a conversion error: the fetch
// succeeds and keeps the value modulo 65536.
TEST_F(QueueTablesTest, StoredPortKeepsItsLow16Bits)
{
    // 65536 leaves 0, 70000 leaves 70000 - 65536 = 4464, and -1 has all its low bits set and reads
    // as 65535. NULL must stay an absent port and not turn into 0.
    const struct {
        const char* stored;
        std::optional<std::uint16_t> read;
    } cases[] = {
        { "9100", 9100 }, { "65535", 65535 }, { "65536", 0 }, { "70000", 4464 }, { "-1", 65535 },
        { "NULL", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto dlq_id = plant_dlq(1, 0, "CURRENT_TIMESTAMP");
        auto error_id = plant_error(1, 0, "CURRENT_TIMESTAMP");
        // There is no WHERE clause because each table holds just the row planted in this pass.
        raw().exec(std::string("UPDATE dead_letter_queue SET dest_port = ") + c.stored);
        raw().exec(std::string("UPDATE error_queue SET dest_port = ") + c.stored);

        auto dlq = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
        ASSERT_TRUE(dlq.has_value()) << dlq.error().chain();
        ASSERT_EQ(dlq->size(), 1u);
        EXPECT_EQ(dlq->at(0).dest_port, c.read);
        auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
        ASSERT_TRUE(errors.has_value()) << errors.error().chain();
        ASSERT_EQ(errors->size(), 1u);
        EXPECT_EQ(errors->at(0).dest_port, c.read);

        // Empties both tables for the next case. A leftover row would break the size checks and
        // also be rewritten by the next UPDATE.
        ASSERT_TRUE(store().delete_dlq_job(dlq_id).has_value());
        ASSERT_TRUE(store().delete_error_job(error_id).has_value());
    }
}

// ---- unreadable rows -------------------------------------------------------------------------

struct UnreadableRow {
    // Becomes the last part of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    // Picks the table, and with it the helper and the fetch under test: true for `error_queue`,
    // false for `dead_letter_queue`.
    bool error_queue;
    const char* column;
    const char* stored; // SQL literal planted in the column
    const char* quoted; // what SQLite's quote() shows for it afterwards
    // The complete error chain, compared for equality, so any rewording of the store's messages
    // has to be made here too.
    const char* message;
};

// GoogleTest finds this overload through the argument's namespace and uses it when it prints a
// parameter. Without it a failing case would be shown as a dump of the struct's bytes, pointers
// included.
void PrintTo(const UnreadableRow& row, std::ostream* out)
{
    *out << row.name;
}

// `QueueTablesTest` already derives from GoogleTest's test class through `StoreTest`, so only the
// parameter interface is added. Using `TestWithParam` would bring in that base a second time.
class UnreadableRowTest : public QueueTablesTest, public ::testing::WithParamInterface<UnreadableRow> { };

// The fetch is all or nothing: one cell that can't be converted turns the whole result into an
// error, with the rows neither skipped, repaired nor deleted.
TEST_P(UnreadableRowTest, FailsTheWholeFetchNamingTheColumnAndChangesNothing)
{
    const UnreadableRow& c = GetParam();
    const std::string table = c.error_queue ? "error_queue" : "dead_letter_queue";
    // A good row that sorts first, then the bad one: no partial list may come back.
    if (c.error_queue) {
        plant_error(1, 0, minutes_ago(60));
        plant_error(2, 0, minutes_ago(1));
    } else {
        plant_dlq(1, 0, minutes_ago(60));
        plant_dlq(2, 0, minutes_ago(1));
    }
    // Relies on a fresh database numbering the two planted rows 1 and 2. When the planted value is
    // a negative retry or cycle count, the bad row sorts ahead of the good one, and the fetch has
    // to fail just the same.
    raw().exec("UPDATE " + table + " SET " + c.column + " = " + c.stored + " WHERE id = 2");
    // Taken after the bad value is in place, so the later comparisons cover that row too.
    const Rows before = raw().query("SELECT * FROM " + table + " ORDER BY id");

    if (c.error_queue) {
        auto jobs = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
        ASSERT_TRUE(jobs.is_error());
        EXPECT_EQ(jobs.error().chain(), c.message);
    } else {
        auto jobs = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
        ASSERT_TRUE(jobs.is_error());
        EXPECT_EQ(jobs.error().chain(), c.message);
    }

    EXPECT_EQ(raw().query("SELECT * FROM " + table + " ORDER BY id"), before);
    // Confirms that the cell really holds the intended value and storage type. SQLite may convert
    // a value to suit the column's declared type, and a plain text read would not tell a blob or a
    // real number from text.
    EXPECT_EQ(raw().scalar("SELECT quote(" + std::string(c.column) + ") FROM " + table + " WHERE id = 2"), c.quoted);
    // The failed fetch left the connection usable, and the same bad row survives a reopen.
    reopen();
    EXPECT_EQ(raw().query("SELECT * FROM " + table + " ORDER BY id"), before);
}

// Column indexes in the messages count from 0, with `id` at 0. The tables agree up to index 8;
// after that `total_retries` moves the error table's later columns up by one, so `created_at` is
// 11 there but 10 in the dead-letter table. The `CAST(... AS TEXT)` cases put raw bytes into a
// text cell, so they pass the type check and fail at the UTF-8 check. No case uses a negative
// port, since that wraps instead of failing.
INSTANTIATE_TEST_SUITE_P(QueueTables, UnreadableRowTest,
    ::testing::Values(
        UnreadableRow { "NegativeJobId", false, "job_id", "-5", "-5",
            "conversion error at column index 1 (job_id): -5 does not fit an unsigned 64-bit integer" },
        UnreadableRow { "TextJobId", false, "job_id", "'abc'", "'abc'",
            "conversion error at column index 1 (job_id): expected an integer, found text" },
        UnreadableRow { "FractionalJobId", false, "job_id", "1.5", "1.5",
            "conversion error at column index 1 (job_id): expected an integer, found a real number" },
        UnreadableRow { "BlobBase64", false, "base64", "x'00ff'", "X'00FF'",
            "conversion error at column index 2 (base64): expected text, found a blob" },
        UnreadableRow { "CopiesAbove32Bits", false, "copies", "4294967296", "4294967296",
            "conversion error at column index 3 (copies): 4294967296 does not fit an unsigned 32-bit integer" },
        UnreadableRow { "NegativeCopies", false, "copies", "-1", "-1",
            "conversion error at column index 3 (copies): -1 does not fit an unsigned 32-bit integer" },
        UnreadableRow { "BlobHost", false, "dest_host", "x'01'", "X'01'",
            "conversion error at column index 5 (dest_host): expected text, found a blob" },
        UnreadableRow { "TextPort", false, "dest_port", "'ninety'", "'ninety'",
            "conversion error at column index 6 (dest_port): expected an integer, found text" },
        UnreadableRow { "NegativeRetryCount", false, "retry_count", "-1", "-1",
            "conversion error at column index 8 (retry_count): -1 does not fit an unsigned 32-bit integer" },
        UnreadableRow { "InvalidUtf8Error", false, "last_error", "CAST(x'c328' AS TEXT)", "'\xc3('",
            "conversion error at column index 9 (last_error): text is not valid UTF-8" },
        UnreadableRow { "SurrogateInError", false, "last_error", "CAST(x'eda080' AS TEXT)", "'\xed\xa0\x80'",
            "conversion error at column index 9 (last_error): text is not valid UTF-8" },
        UnreadableRow { "BlobLastRetryAt", false, "last_retry_at", "x'02'", "X'02'",
            "conversion error at column index 11 (last_retry_at): expected text, found a blob" },
        UnreadableRow { "ErrorNegativeJobId", true, "job_id", "-1", "-1",
            "conversion error at column index 1 (job_id): -1 does not fit an unsigned 64-bit integer" },
        UnreadableRow { "ErrorNegativeCycleCount", true, "cycle_count", "-2", "-2",
            "conversion error at column index 8 (cycle_count): -2 does not fit an unsigned 32-bit integer" },
        UnreadableRow { "ErrorTotalRetriesAbove32Bits", true, "total_retries", "4294967296", "4294967296",
            "conversion error at column index 9 (total_retries): 4294967296 does not fit an unsigned 32-bit integer" },
        UnreadableRow { "ErrorOverlongCreatedAt", true, "created_at", "CAST(x'c0af' AS TEXT)", "'\xc0\xaf'",
            "conversion error at column index 11 (created_at): text is not valid UTF-8" },
        UnreadableRow { "ErrorBlobLastMovedAt", true, "last_moved_at", "x'03'", "X'03'",
            "conversion error at column index 12 (last_moved_at): expected text, found a blob" }),
    [](const ::testing::TestParamInfo<UnreadableRow>& info) { return std::string(info.param.name); });

// Uses plain `TEST` because the old table has to be in the file before the store opens it for the
// first time.
TEST(QueueTablesOpen, NullInARequiredFieldOfAnOlderTableFailsTheFetch)
{
    // A table from before the NOT NULL constraints stays as it is, so NULL can reach a text field.
    TempDir dir;
    {
        // The inner scope ends this connection before the store opens the same file.
        RawDb raw(dir / "agent.db");
        // The columns are in the order the error messages count them, which puts `base64` at index
        // 2. Host, port and queue are NULL as well, but those fields are optional, so `base64` is
        // the one that fails.
        raw.exec("CREATE TABLE dead_letter_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER, "
                 "base64 TEXT, copies INTEGER DEFAULT 1, dest_type TEXT, dest_host TEXT, dest_port INTEGER, "
                 "dest_queue TEXT, retry_count INTEGER DEFAULT 0, last_error TEXT, "
                 "created_at TEXT DEFAULT CURRENT_TIMESTAMP, last_retry_at TEXT);"
                 "INSERT INTO dead_letter_queue (job_id, base64, dest_type, last_error) VALUES (1, NULL, 'Raw9100', 'e');");
    }
    auto store = Store::open_at((dir / "agent.db").string());
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    auto jobs = store->get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(jobs.is_error());
    EXPECT_EQ(jobs.error().chain(), "conversion error at column index 2 (base64): expected text, found NULL");
    // The count doesn't convert any cells, so it still works, and it shows that neither the open
    // nor the failed fetch removed the row.
    EXPECT_EQ(store->get_dlq_count().value(), 1);
}

// ---- single-statement operations -----------------------------------------------------------

TEST_F(QueueTablesTest, AddToDlqStoresANetworkRowWithDefaults)
{
    // Neither an empty host nor port 0 is rejected or turned into NULL; both are stored as given.
    ASSERT_TRUE(store().add_to_dlq(17, "SGk=", 2, "", 0, "failed to lookup address").has_value());
    // `quote()` renders an empty text as two quote marks and a missing value as NULL, which keeps
    // the two apart. The `BETWEEN` check gives 1 if the creation time lies within the last minute,
    // so the test needn't match the exact second.
    EXPECT_EQ(raw().query("SELECT job_id, base64, copies, dest_type, quote(dest_host), dest_port, dest_queue, "
                          "retry_count, last_error, last_retry_at, "
                          "created_at BETWEEN datetime('now', '-1 minutes') AND datetime('now') "
                          "FROM dead_letter_queue"),
        (Rows { { "17", "SGk=", "2", "Raw9100", "''", "0", "NULL", "0", "failed to lookup address", "NULL", "1" } }));

    // An empty view that points nowhere is still an empty text: a NULL host would leave the row
    // unprintable for the DLQ worker.
    ASSERT_TRUE(store().add_to_dlq(18, std::string_view {}, 1, std::string_view {}, 9100, std::string_view {}).has_value());
    EXPECT_EQ(raw().query("SELECT quote(base64), quote(dest_host), quote(last_error) FROM dead_letter_queue WHERE job_id = 18"),
        (Rows { { "''", "''", "''" } }));
}

TEST_F(QueueTablesTest, JobIdsAboveTheLargestSQLiteIntegerFailBeforeAnythingIsWritten)
{
    // Puts a row with id 1 in each table, so the moves below name rows that exist. A move that
    // went ahead by id despite the bad job id would change something and be caught by the final
    // comparisons.
    ASSERT_TRUE(store().add_to_dlq(1, "a", 1, "h", 9100, "e").has_value());
    plant_error(1, 0, "CURRENT_TIMESTAMP");
    const Rows dlq_before = raw().query("SELECT * FROM dead_letter_queue");
    const Rows error_before = raw().query("SELECT * FROM error_queue");

    for (std::uint64_t job_id : { FIRST_UNBINDABLE, std::numeric_limits<std::uint64_t>::max() }) {
        SCOPED_TRACE(job_id);
        // SQL parameters count from 1, unlike the column indexes in fetch errors. The same text is
        // expected from all four operations, so in each the job id is the first parameter of the
        // statement that fails.
        const std::string message
            = "conversion error at parameter 1: " + std::to_string(job_id) + " does not fit an SQLite integer";

        auto added = store().add_to_dlq(job_id, "a", 1, "h", 9100, "e");
        ASSERT_TRUE(added.is_error());
        EXPECT_EQ(added.error().chain(), message);

        // Only the two ids are set. The remaining fields keep their defaults, as the move has to
        // fail on the job id before they matter.
        DeadLetterJob dead;
        dead.id = 1;
        dead.job_id = job_id;
        auto moved = store().move_dlq_to_error(dead);
        ASSERT_TRUE(moved.is_error());
        EXPECT_EQ(moved.error().chain(), message);

        ErrorQueueJob error;
        error.id = 1;
        error.job_id = job_id;
        auto back = store().move_error_to_dlq(error);
        ASSERT_TRUE(back.is_error());
        EXPECT_EQ(back.error().chain(), message);

        auto deleted = store().delete_error_jobs_of(job_id);
        ASSERT_TRUE(deleted.is_error());
        EXPECT_EQ(deleted.error().chain(), message);
    }
    // The limit is bound after the retry bound, hence parameter 2. An oversized limit is reported
    // as an error and not cut down to the largest allowed value.
    auto limited = store().get_dlq_jobs(DLQ_MAX_RETRIES, FIRST_UNBINDABLE);
    ASSERT_TRUE(limited.is_error());
    EXPECT_EQ(limited.error().chain(), "conversion error at parameter 2: 9223372036854775808 does not fit an SQLite integer");

    EXPECT_EQ(raw().query("SELECT * FROM dead_letter_queue"), dlq_before);
    EXPECT_EQ(raw().query("SELECT * FROM error_queue"), error_before);
}

TEST_F(QueueTablesTest, RecordFailureAndDeletesTouchOnlyTheirRow)
{
    auto first = plant_dlq(1, 0, minutes_ago(5));
    auto second = plant_dlq(2, 0, minutes_ago(5));

    // Called twice to show that the retry count adds up (0, 1, 2) while the error text is replaced
    // by the latest one. The second row keeps its planted error and a NULL retry time.
    ASSERT_TRUE(store().record_dlq_failure(first, "timed out").has_value());
    ASSERT_TRUE(store().record_dlq_failure(first, "connection refused").has_value());
    EXPECT_EQ(raw().query("SELECT id, retry_count, last_error, "
                          "last_retry_at BETWEEN datetime('now', '-1 minutes') AND datetime('now') "
                          "FROM dead_letter_queue ORDER BY id"),
        (Rows { { std::to_string(first), "2", "connection refused", "1" },
            { std::to_string(second), "0", "refused", "NULL" } }));

    // Ids that match nothing are no error and change nothing.
    const Rows before = raw().query("SELECT * FROM dead_letter_queue ORDER BY id");
    EXPECT_TRUE(store().record_dlq_failure(999, "x").has_value());
    EXPECT_TRUE(store().delete_dlq_job(999).has_value());
    EXPECT_TRUE(store().delete_error_job(999).has_value());
    EXPECT_TRUE(store().delete_error_jobs_of(999).has_value());
    EXPECT_EQ(raw().query("SELECT * FROM dead_letter_queue ORDER BY id"), before);

    ASSERT_TRUE(store().delete_dlq_job(first).has_value());
    EXPECT_EQ(raw().query("SELECT id FROM dead_letter_queue"), (Rows { { std::to_string(second) } }));

    // Both rows have the same age and cycle, so only the row id passed in can decide which one
    // goes.
    auto kept = plant_error(1, 0, "CURRENT_TIMESTAMP");
    auto gone = plant_error(2, 0, "CURRENT_TIMESTAMP");
    ASSERT_TRUE(store().delete_error_job(gone).has_value());
    EXPECT_EQ(raw().query("SELECT id FROM error_queue"), (Rows { { std::to_string(kept) } }));
}

TEST_F(QueueTablesTest, DeleteErrorJobsOfRemovesEveryRowOfThatJobOnly)
{
    // Two rows of one job can exist between opens (a failed move leaves one behind).
    plant_error(7, 0, minutes_ago(9));
    // Sits between the two rows of job 7 so that a delete covering a range of ids would take it
    // too. `delete_error_jobs_of` goes by job id, whereas `delete_error_job` goes by row id.
    plant_error(8, 1, minutes_ago(8));
    plant_error(7, 3, minutes_ago(7));

    ASSERT_TRUE(store().delete_error_jobs_of(7).has_value());
    EXPECT_EQ(raw().query("SELECT job_id, cycle_count FROM error_queue"), (Rows { { "8", "1" } }));
}

// ---- moves ---------------------------------------------------------------------------------

TEST_F(QueueTablesTest, MoveDlqToErrorInsertsAnErrorRowCarryingTheFirstFailureTime)
{
    ASSERT_TRUE(store().add_to_dlq(31, "Ym9keQ==", 2, "printer-2", 9101, "refused").has_value());
    // Replaces the defaults with recognisable values, so a move that used the current time or
    // reset the error text would show. The retry count stays at 4 because the fetch below would
    // leave out a row at the bound.
    raw().exec("UPDATE dead_letter_queue SET created_at = '2024-05-06 07:08:09', retry_count = 4, "
               "last_retry_at = '2024-05-07 00:00:00', last_error = 'timed out'");
    auto jobs = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().chain();
    ASSERT_EQ(jobs->size(), 1u);

    auto outcome = store().move_dlq_to_error(jobs->at(0));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_TRUE(outcome->inserted);
    EXPECT_EQ(outcome->existing_cycle_count, std::nullopt);

    EXPECT_EQ(store().get_dlq_count().value(), 0);
    // The retry count 4 arrives as `total_retries`, the cycle starts at 0 and the creation time is
    // kept. `last_retry_at` has no counterpart in the new row, and `last_moved_at` stays NULL
    // until the job is moved back.
    EXPECT_EQ(raw().query("SELECT job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, cycle_count, "
                          "total_retries, last_error, created_at, last_moved_at FROM error_queue"),
        (Rows { { "31", "Ym9keQ==", "2", "Raw9100", "printer-2", "9101", "NULL", "0", "4", "timed out",
            "2024-05-06 07:08:09", "NULL" } }));
}

TEST_F(QueueTablesTest, MoveDlqToErrorForAJobWithErrorRowsOnlyDeletesTheDeadLetterRow)
{
    // The job's rows have cycles 1 and 3 and another job has 2, so the expected 3 can't come from
    // taking the first row or from counting rows.
    plant_error(31, 1, "'2024-01-01 00:00:00'", "first");
    plant_error(31, 3, "'2024-01-02 00:00:00'", "second");
    plant_error(32, 2, "'2024-01-03 00:00:00'", "other job");
    const Rows errors_before = raw().query("SELECT * FROM error_queue ORDER BY id");
    plant_dlq(31, 4, minutes_ago(1));
    auto jobs = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().chain();
    ASSERT_EQ(jobs->size(), 1u);

    auto outcome = store().move_dlq_to_error(jobs->at(0));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_FALSE(outcome->inserted);
    // The highest cycle of this job's rows, not of the other job's.
    EXPECT_EQ(outcome->existing_cycle_count, std::optional<std::uint32_t>(3));

    EXPECT_EQ(store().get_dlq_count().value(), 0);
    // The existing error rows stay exactly as they were: the dead-letter row's four retries aren't
    // added to their totals and its error text isn't copied.
    EXPECT_EQ(raw().query("SELECT * FROM error_queue ORDER BY id"), errors_before);
}

TEST_F(QueueTablesTest, MoveErrorToDlqInsertsAFreshDeadLetterRowAndRaisesTheCycle)
{
    // A queue job, so the move also has to carry NULL for host and port and not turn them into
    // empty text or 0.
    raw().exec("INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_queue, cycle_count, total_retries, "
               "last_error, created_at) VALUES (40, 'cQ==', 3, 'Queue', 'kitchen', 1, 4, 'lp failed', "
               "'2024-03-04 05:06:07')");
    auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(errors.has_value()) << errors.error().chain();
    ASSERT_EQ(errors->size(), 1u);

    ASSERT_TRUE(store().move_error_to_dlq(errors->at(0)).has_value());

    // The retry count starts again at 0, which makes the job eligible for a full round of retries,
    // while the first failure time and last error are kept.
    EXPECT_EQ(raw().query("SELECT job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, retry_count, "
                          "last_error, created_at, last_retry_at FROM dead_letter_queue"),
        (Rows { { "40", "cQ==", "3", "Queue", "NULL", "NULL", "kitchen", "0", "lp failed", "2024-03-04 05:06:07",
            "NULL" } }));
    // The error row isn't deleted by the move. It stays with its cycle raised from 1 to 2, and
    // that count is what eventually takes the job past the bound of `get_error_jobs`.
    EXPECT_EQ(raw().query("SELECT cycle_count, total_retries, created_at, "
                          "last_moved_at BETWEEN datetime('now', '-1 minutes') AND datetime('now') FROM error_queue"),
        (Rows { { "2", "4", "2024-03-04 05:06:07", "1" } }));
}

// A job gets no second dead-letter row, and the one it has keeps its two retries. The cycle still
// goes from 0 to 1, so the attempt counts towards the limit.
TEST_F(QueueTablesTest, MoveErrorToDlqForAJobWithADeadLetterRowOnlyRaisesTheCycle)
{
    plant_dlq(40, 2, "'2024-03-04 05:06:07'");
    const Rows dlq_before = raw().query("SELECT * FROM dead_letter_queue");
    plant_error(40, 0, "'2024-03-04 05:06:07'");
    auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(errors.has_value()) << errors.error().chain();

    ASSERT_TRUE(store().move_error_to_dlq(errors->at(0)).has_value());

    EXPECT_EQ(raw().query("SELECT * FROM dead_letter_queue"), dlq_before);
    EXPECT_EQ(raw().query("SELECT cycle_count, last_moved_at IS NOT NULL FROM error_queue"), (Rows { { "1", "1" } }));
}

TEST_F(QueueTablesTest, MoveErrorToDlqLeavesARowThatChangedSinceItsFetch)
{
    plant_error(40, 1, "'2024-03-04 05:06:07'");
    auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(errors.has_value()) << errors.error().chain();

    // Makes the fetched copy stale: it still says cycle 1 while the table says 2. The move
    // compares them and treats a mismatch as a success holding false, not as an error.
    raw().exec("UPDATE error_queue SET cycle_count = 2");
    const Rows error_before = raw().query("SELECT * FROM error_queue");
    auto moved = store().move_error_to_dlq(errors->at(0));
    ASSERT_TRUE(moved.has_value()) << moved.error().chain();
    EXPECT_FALSE(moved.value());
    EXPECT_EQ(raw().query("SELECT * FROM error_queue"), error_before);

    // A row deleted since the fetch is handled the same way. The final count covers both attempts:
    // neither may have inserted a dead-letter row.
    raw().exec("DELETE FROM error_queue");
    moved = store().move_error_to_dlq(errors->at(0));
    ASSERT_TRUE(moved.has_value()) << moved.error().chain();
    EXPECT_FALSE(moved.value());
    EXPECT_EQ(raw().query("SELECT COUNT(*) FROM dead_letter_queue"), (Rows { { "0" } }));
}

TEST_F(QueueTablesTest, AFailedStepOfAMoveReturnsItsErrorAndKeepsTheStepsBeforeIt)
{
    // No transaction: a trigger that refuses one statement shows what each failing step leaves.
    plant_dlq(60, 4, "'2024-01-01 00:00:00'");
    plant_error(61, 0, "'2024-01-01 00:00:00'");
    // Both jobs are fetched before any trigger exists, so the moves below work from valid copies
    // and fail only at the refused statement.
    auto dead = store().get_dlq_jobs(DLQ_MAX_RETRIES, QUEUE_BATCH_LIMIT);
    auto errors = store().get_error_jobs(ERROR_MAX_CYCLES, QUEUE_BATCH_LIMIT);
    ASSERT_TRUE(dead.has_value() && errors.has_value());

    // Insert refused: nothing has changed and the source row stays.
    raw().exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON dead_letter_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto back = store().move_error_to_dlq(errors->at(0));
    ASSERT_TRUE(back.is_error());
    // The chain is just the text raised by the trigger, with nothing added about the move or its
    // step.
    EXPECT_EQ(back.error().chain(), "disk full");
    // The cycle and move time are unchanged, which shows that the insert runs before the update.
    // In the other order a refused insert would use up a cycle without giving the job another
    // round.
    EXPECT_EQ(raw().query("SELECT job_id, cycle_count, last_moved_at FROM error_queue"), (Rows { { "61", "0", "NULL" } }));
    EXPECT_EQ(raw().query("SELECT job_id FROM dead_letter_queue"), (Rows { { "60" } }));
    raw().exec("DROP TRIGGER refuse_insert");

    // Delete refused after the insert: the job is left with a row in both tables.
    raw().exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON dead_letter_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto moved = store().move_dlq_to_error(dead->at(0));
    ASSERT_TRUE(moved.is_error());
    EXPECT_EQ(moved.error().chain(), "disk full");
    EXPECT_EQ(raw().query("SELECT job_id FROM dead_letter_queue"), (Rows { { "60" } }));
    // Job 60's new error row remains after the refused delete. Inserting first means a failure
    // leaves a duplicate and not a lost job, and a later move finds the error row and only deletes
    // the dead-letter one.
    EXPECT_EQ(raw().query("SELECT job_id, cycle_count FROM error_queue ORDER BY job_id"),
        (Rows { { "60", "0" }, { "61", "0" } }));
}

// ---- clean-ups -----------------------------------------------------------------------------

TEST_F(QueueTablesTest, CleanupsDeleteOnlyExhaustedRowsOlderThanTheAge)
{
    // The five seconds on either side of the limit absorb the time between planting a row and
    // cleaning up. The row just under a day would qualify if more than five seconds passed in
    // between.
    const std::string just_over_a_day = "datetime('now', '-1 days', '-5 seconds')";
    const std::string just_under_a_day = "datetime('now', '-1 days', '+5 seconds')";
    const std::string three_days = "datetime('now', '-3 days')";

    // Jobs 1 and 2 test the age limit, job 3 is past both limits, job 4 is old but one retry short
    // of exhausted, and job 5 is exhausted but new. A count equal to the bound already counts as
    // exhausted, the exact complement of what the fetch returns.
    plant_dlq(1, 5, just_over_a_day);
    plant_dlq(2, 5, just_under_a_day);
    plant_dlq(3, 9, three_days);
    plant_dlq(4, 4, three_days);
    plant_dlq(5, 5, "CURRENT_TIMESTAMP");

    // The same five situations for the error table, with three cycles as the bound.
    plant_error(1, 3, just_over_a_day);
    plant_error(2, 3, just_under_a_day);
    plant_error(3, 4, three_days);
    plant_error(4, 2, three_days);
    plant_error(5, 3, "CURRENT_TIMESTAMP");

    // The age is a parameter: at two days only the three-day-old rows qualify.
    EXPECT_EQ(store().cleanup_dlq(DLQ_MAX_RETRIES, 2).value(), 1u);
    EXPECT_EQ(store().cleanup_error_queue(ERROR_MAX_CYCLES, 2).value(), 1u);

    // At one day job 1 now qualifies too. The result is 1 and not 2 because job 3 went in the
    // two-day pass, and the return value counts only the rows deleted by this call.
    EXPECT_EQ(store().cleanup_dlq(DLQ_MAX_RETRIES, 1).value(), 1u);
    EXPECT_EQ(store().cleanup_error_queue(ERROR_MAX_CYCLES, 1).value(), 1u);

    EXPECT_EQ(raw().query("SELECT job_id FROM dead_letter_queue ORDER BY job_id"), (Rows { { "2" }, { "4" }, { "5" } }));
    EXPECT_EQ(raw().query("SELECT job_id FROM error_queue ORDER BY job_id"), (Rows { { "2" }, { "4" }, { "5" } }));

    // Running again straight away finds nothing more to delete and reports 0, so repeated
    // clean-ups do no harm to the rows that remain.
    EXPECT_EQ(store().cleanup_dlq(DLQ_MAX_RETRIES, 1).value(), 0u);
    EXPECT_EQ(store().cleanup_error_queue(ERROR_MAX_CYCLES, 1).value(), 0u);
}

} // namespace
} // namespace vakri::test
