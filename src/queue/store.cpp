/*
 * Keeps settings and two tables of failed print jobs in one SQLite database. Opening restricts the
 * file permissions first, then connects, creates the tables and removes duplicate job rows. A job
 * enters the dead-letter table, where failures raise its retry count; it can move on to the error
 * table, and from there be copied back for another cycle while its error row stays and counts the
 * cycles. Each operation prepares its own statement on the shared connection. No lock is taken in
 * these methods and the connection is opened without SQLite's mutex, so calls must come one at a
 * time.
 */
#include "queue/store.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "queue/statement.hpp"

namespace vakri {

namespace {

using sql::Statement;

// Read-write, create, URI file names, no per-connection mutex: the store's own mutex serialises
// every use of the connection.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined value: 0x2 for read-write, 0x4 for create, 0x40 for URI names and 0x8000 for
// no mutex.
static_assert(OPEN_FLAGS == 0x8046);

// How long SQLite keeps trying when another connection holds a lock, before the call fails as
// busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Runs at every open, so each CREATE has IF NOT EXISTS; a table that already exists keeps its
// columns even if its definition here changes. Neither queue table has a unique constraint on
// job_id: one row per job depends on the deduplication batch and on the checks made before
// inserting. CURRENT_TIMESTAMP stores UTC text such as "2024-05-01 09:30:00", which sorts in time
// order when compared as text.
constexpr std::string_view SCHEMA_BATCH = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dead_letter_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    base64 TEXT NOT NULL,
    copies INTEGER NOT NULL DEFAULT 1,
    dest_type TEXT NOT NULL,
    dest_host TEXT,
    dest_port INTEGER,
    dest_queue TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_retry_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_dlq_retry ON dead_letter_queue(retry_count, created_at);
CREATE TABLE IF NOT EXISTS error_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    base64 TEXT NOT NULL,
    copies INTEGER NOT NULL DEFAULT 1,
    dest_type TEXT NOT NULL,
    dest_host TEXT,
    dest_port INTEGER,
    dest_queue TEXT,
    cycle_count INTEGER NOT NULL DEFAULT 0,
    total_retries INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_moved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_error_cycle ON error_queue(cycle_count, created_at);
)sql";

// A job keeps only its oldest row in each table; AUTOINCREMENT makes the smallest id the oldest.
constexpr std::string_view DEDUPLICATION_BATCH = R"sql(
DELETE FROM dead_letter_queue WHERE id NOT IN ( SELECT MIN(id) FROM dead_letter_queue GROUP BY job_id );
DELETE FROM error_queue WHERE id NOT IN ( SELECT MIN(id) FROM error_queue GROUP BY job_id );
)sql";

// Takes the number as an argument, so a caller can report a chosen one. EACCES on Linux gives
// "Permission denied (os error 13)".
Error system_error(int error_number)
{
    return Error::formatted("{} (os error {})", std::strerror(error_number), error_number);
}

// The file holds the device token in the clear, so it is owner-only before SQLite ever opens it;
// SQLite gives the -wal and -shm files it creates the database file's mode. Creating with 0600
// leaves no moment in which the file is readable by others, whatever the umask. With `create`
// false a missing file is left missing.
Result<void> make_owner_only(const std::string& path, bool create = true)
{
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; the fd is never read.
    const int FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
    // The mode argument counts only when this call creates the file; an existing one keeps its
    // mode until the fchmod further down.
    int fd = ::open(path.c_str(), FLAGS, S_IRUSR | S_IWUSR);
    // A journal that does not exist is the normal case after a clean close, so it counts as
    // success.
    if (fd < 0 && errno == ENOENT && !create)
        return {};
    if (fd < 0 && errno == EACCES) {
        // A file of ours that we may not read (mode 0000 or 0200) cannot be opened to fchmod it,
        // but its owner may change its mode by name. Only a regular file of ours, not a link to
        // one, is changed; anything else fails as the system refused it.
        struct stat named { };
        // lstat looks at the name itself, so a symbolic link fails the regular-file test instead
        // of being followed.
        if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid())
            return system_error(EACCES);
        if (::fchmodat(AT_FDCWD, path.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
            return system_error(errno);
        // With the mode now 0600 the open is tried once more. Its result passes through the same
        // checks as a first open that succeeded.
        fd = ::open(path.c_str(), FLAGS, S_IRUSR | S_IWUSR);
    }
    if (fd < 0)
        return system_error(errno);
    // Closes the descriptor on every return below. It is set up only after the failure test, so it
    // never holds -1.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer { fd };

    struct stat status { };
    // The type and mode are read from the descriptor, so the checks and the fchmod concern the
    // file that was opened, even if the path is renamed meanwhile.
    if (::fstat(fd, &status) != 0)
        return system_error(errno);
    if (!S_ISREG(status.st_mode))
        return Error::from("not a regular file");
    // The mask also covers the set-id and sticky bits. A file at 0644 is changed to 0600, while
    // one already at 0600 needs no call.
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return system_error(errno);
    return {};
}

// The indexes follow the column order of the SELECT in get_dlq_jobs, so both must change together.
// The first column that cannot be converted fails the whole row.
Result<DeadLetterJob> read_dead_letter_job(const Statement& row)
{
    DeadLetterJob job;
    job.id = TRY(row.read_integer(0));
    job.job_id = TRY(row.read_unsigned(1));
    job.base64 = TRY(row.read_text(2));
    job.copies = TRY(row.read_u32(3));
    job.dest_type = TRY(row.read_text(4));
    job.dest_host = TRY(row.read_optional_text(5));
    job.dest_port = TRY(row.read_optional_low16(6));
    job.dest_queue = TRY(row.read_optional_text(7));
    job.retry_count = TRY(row.read_u32(8));
    job.last_error = TRY(row.read_text(9));
    job.created_at = TRY(row.read_text(10));
    job.last_retry_at = TRY(row.read_optional_text(11));
    return job;
}

// Follows the SELECT in get_error_jobs. Columns 0 to 7 match the dead-letter layout; this table
// then has two counters, which puts last_error at 10 rather than 9.
Result<ErrorQueueJob> read_error_queue_job(const Statement& row)
{
    ErrorQueueJob job;
    job.id = TRY(row.read_integer(0));
    job.job_id = TRY(row.read_unsigned(1));
    job.base64 = TRY(row.read_text(2));
    job.copies = TRY(row.read_u32(3));
    job.dest_type = TRY(row.read_text(4));
    job.dest_host = TRY(row.read_optional_text(5));
    job.dest_port = TRY(row.read_optional_low16(6));
    job.dest_queue = TRY(row.read_optional_text(7));
    job.cycle_count = TRY(row.read_u32(8));
    job.total_retries = TRY(row.read_u32(9));
    job.last_error = TRY(row.read_text(10));
    job.created_at = TRY(row.read_text(11));
    job.last_moved_at = TRY(row.read_optional_text(12));
    return job;
}

// Turns a port into the type bind_optional_integer takes, keeping "no port" as empty so that it is
// stored as NULL.
std::optional<std::int64_t> widen(std::optional<std::uint16_t> port)
{
    if (!port)
        return std::nullopt;
    return static_cast<std::int64_t>(*port);
}

// Runs a statement that yields a single integer, such as a COUNT(*).
Result<std::int64_t> single_integer(Statement& statement)
{
    // The statement is left on its row, and the two move operations rely on that to read column 1
    // afterwards.
    if (!TRY(statement.step()))
        return Error::from("query returned no rows");
    return statement.read_integer(0);
}

} // namespace

// The order matters: permissions are settled before SQLite touches the files, the tables must
// exist before duplicates are deleted from them, and a Store is returned only once all of it has
// succeeded.
Result<Store> Store::open_at(const std::string& path)
{
    // c_str() would cut the path at the NUL and so open a different file than the one named.
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return Error::formatted("database path holds a NUL byte at position {}", nul);

    TRY(make_owner_only(path));
    // Journals left by an earlier writer keep their own mode, and SQLite writes on into them:
    // one left world-readable would take the next token written.
    for (const char* suffix : { "-wal", "-shm", "-journal" }) {
        // SQLite names these files by adding the suffix to the database path, so "/x/q.db" has
        // "/x/q.db-wal".
        auto journal = path + suffix;
        TRY(make_owner_only(journal, false).context(journal));
    }

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, OPEN_FLAGS, nullptr);
    // SQLite hands back a connection even when the open fails; the Store closes it on every path.
    Store store(raw);
    // The connection is null when SQLite could not allocate it. There is then no message to ask
    // for, and the text comes from the result code alone.
    if (rc != SQLITE_OK)
        return Error::from(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    // Makes calls return the more specific codes. SQLITE_OK, SQLITE_ROW and SQLITE_DONE keep their
    // values, so the comparisons in Statement still hold.
    sqlite3_extended_result_codes(raw, 1);
    // Set before the batches, so that creating the tables also waits for a lock held elsewhere.
    if (sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS) != SQLITE_OK)
        return sql::last_error(raw);

    TRY(sql::execute_batch(raw, SCHEMA_BATCH));
    TRY(sql::execute_batch(raw, DEDUPLICATION_BATCH));
    return store;
}

// Leaves the source without a connection. Its destructor then closes null, which SQLite accepts as
// a no-op.
Store::Store(Store&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
{
}

Store& Store::operator=(Store&& other) noexcept
{
    // Assigning a store to itself would otherwise close the connection it goes on using.
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Store::~Store()
{
    sqlite3_close_v2(m_db);
}

// A missing key gives an empty optional, while a stored empty text gives an optional holding "". A
// value that is not valid UTF-8 text is an error.
Result<std::optional<std::string>> Store::get_setting(std::string_view key)
{
    auto statement = TRY(Statement::prepare(m_db, "SELECT value FROM settings WHERE key = ?1"));
    TRY(statement.bind_text(1, key));
    if (!TRY(statement.step()))
        return std::optional<std::string> {};
    return std::optional<std::string> { TRY(statement.read_text(0)) };
}

Result<void> Store::set_setting(std::string_view key, std::string_view value)
{
    // The key is the primary key, so writing an existing one takes the conflict branch and
    // replaces its value. There, "excluded" names the row that was to be inserted.
    auto statement = TRY(Statement::prepare(m_db,
        "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TRY(statement.bind_text(1, key));
    TRY(statement.bind_text(2, value));
    return statement.run();
}

// Returns jobs that still have retries left, those with the fewest failures first and the oldest
// first among equals. With max_retries 5, counts 0 to 4 qualify. A limit of 0 gives an empty list,
// and one above the SQLite integer range fails in the bind.
Result<std::vector<DeadLetterJob>> Store::get_dlq_jobs(std::uint32_t max_retries, std::uint64_t limit)
{
    auto statement = TRY(Statement::prepare(m_db,
        "SELECT id, job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, retry_count, last_error, "
        "created_at, last_retry_at FROM dead_letter_queue WHERE retry_count < ?1 "
        "ORDER BY retry_count ASC, created_at ASC LIMIT ?2"));
    TRY(statement.bind_integer(1, max_retries));
    TRY(statement.bind_unsigned(2, limit));
    std::vector<DeadLetterJob> jobs;
    while (TRY(statement.step()))
        jobs.push_back(TRY(read_dead_letter_job(statement)));
    return jobs;
}

// Counts every row, including those whose retries are used up and which get_dlq_jobs therefore
// leaves out.
Result<std::int64_t> Store::get_dlq_count()
{
    auto statement = TRY(Statement::prepare(m_db, "SELECT COUNT(*) FROM dead_letter_queue"));
    return single_integer(statement);
}

// Works like get_dlq_jobs, with finished cycles in place of retries: a job whose cycle_count has
// reached max_cycles is no longer returned.
Result<std::vector<ErrorQueueJob>> Store::get_error_jobs(std::uint32_t max_cycles, std::uint64_t limit)
{
    auto statement = TRY(Statement::prepare(m_db,
        "SELECT id, job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, cycle_count, "
        "total_retries, last_error, created_at, last_moved_at FROM error_queue WHERE cycle_count < ?1 "
        "ORDER BY cycle_count ASC, created_at ASC LIMIT ?2"));
    TRY(statement.bind_integer(1, max_cycles));
    TRY(statement.bind_unsigned(2, limit));
    std::vector<ErrorQueueJob> jobs;
    while (TRY(statement.step()))
        jobs.push_back(TRY(read_error_queue_job(statement)));
    return jobs;
}

Result<std::int64_t> Store::get_error_count()
{
    auto statement = TRY(Statement::prepare(m_db, "SELECT COUNT(*) FROM error_queue"));
    return single_integer(statement);
}

// Makes sure the job has an error row, then deletes its dead-letter row. An existing error row is
// left unchanged and its cycle count is reported in the outcome. Because the delete comes last, a
// failed insert leaves the job where it was.
Result<DlqMoveOutcome> Store::move_dlq_to_error(const DeadLetterJob& job)
{
    DlqMoveOutcome outcome;
    std::int64_t count = 0;
    {
        // The inner scope finalises this query before the writes; until then it would stay on its
        // row and keep its read open.
        auto existing = TRY(Statement::prepare(m_db,
            "SELECT COUNT(*), MAX(cycle_count) FROM error_queue WHERE job_id = ?1"));
        TRY(existing.bind_unsigned(1, job.job_id));
        count = TRY(single_integer(existing));
        // MAX over no rows is NULL, so the cycle count is read only when a row exists. With
        // several rows for the job, the highest count is reported.
        if (count > 0)
            outcome.existing_cycle_count = TRY(existing.read_optional_u32(1));
    }

    if (count == 0) {
        // Starts at cycle 0 and carries the retries made so far into total_retries. The original
        // created_at is kept, so ordering and cleanup go by the job's first failure rather than by
        // this move. last_moved_at stays NULL.
        auto insert = TRY(Statement::prepare(m_db,
            "INSERT INTO error_queue (job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, "
            "cycle_count, total_retries, last_error, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10)"));
        TRY(insert.bind_unsigned(1, job.job_id));
        TRY(insert.bind_text(2, job.base64));
        TRY(insert.bind_integer(3, job.copies));
        TRY(insert.bind_text(4, job.dest_type));
        TRY(insert.bind_optional_text(5, job.dest_host));
        TRY(insert.bind_optional_integer(6, widen(job.dest_port)));
        TRY(insert.bind_optional_text(7, job.dest_queue));
        TRY(insert.bind_integer(8, job.retry_count));
        TRY(insert.bind_text(9, job.last_error));
        TRY(insert.bind_text(10, job.created_at));
        TRY(insert.run());
        outcome.inserted = true;
    }

    // Runs whether or not a row was inserted, and removes just the row with this id, not others of
    // the same job.
    auto remove = TRY(Statement::prepare(m_db, "DELETE FROM dead_letter_queue WHERE id = ?1"));
    TRY(remove.bind_integer(1, job.id));
    TRY(remove.run());
    return outcome;
}

// Puts the job back for another round of retries and returns true, or returns false without
// writing when the fetched row is out of date. The error row is not deleted: its growing
// cycle_count is what limits the number of rounds.
Result<bool> Store::move_error_to_dlq(const ErrorQueueJob& job)
{
    std::int64_t count = 0;
    {
        // Two scalar subqueries always yield exactly one row. The second one checks that the row
        // is still as fetched: for a job read at cycle 2, the first move raises it to 3, and a
        // second call with the same copy finds 0 and stops.
        auto existing = TRY(Statement::prepare(m_db,
            "SELECT (SELECT COUNT(*) FROM dead_letter_queue WHERE job_id = ?1), "
            "(SELECT COUNT(*) FROM error_queue WHERE id = ?2 AND cycle_count = ?3)"));
        TRY(existing.bind_unsigned(1, job.job_id));
        TRY(existing.bind_integer(2, job.id));
        TRY(existing.bind_integer(3, job.cycle_count));
        count = TRY(single_integer(existing));
        // The row as fetched is gone (a successful retry printed the job and removed it) or has
        // been moved for this cycle already: moving it now would bring the job back once more.
        if (TRY(existing.read_integer(1)) == 0)
            return false;
    }

    // When a dead-letter row for the job is already there, no second one is added, but the cycle
    // below is still counted.
    if (count == 0) {
        // The retry count starts again at 0, which makes the job eligible for get_dlq_jobs with
        // any limit above 0. The error text and creation time are carried over.
        auto insert = TRY(Statement::prepare(m_db,
            "INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, "
            "retry_count, last_error, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)"));
        TRY(insert.bind_unsigned(1, job.job_id));
        TRY(insert.bind_text(2, job.base64));
        TRY(insert.bind_integer(3, job.copies));
        TRY(insert.bind_text(4, job.dest_type));
        TRY(insert.bind_optional_text(5, job.dest_host));
        TRY(insert.bind_optional_integer(6, widen(job.dest_port)));
        TRY(insert.bind_optional_text(7, job.dest_queue));
        TRY(insert.bind_text(8, job.last_error));
        TRY(insert.bind_text(9, job.created_at));
        TRY(insert.run());
    }

    // Comes after the insert. If this update fails, the row still matches its fetched cycle, so a
    // repeated call passes the check, finds the dead-letter row and only counts the cycle.
    auto update = TRY(Statement::prepare(m_db,
        "UPDATE error_queue SET cycle_count = cycle_count + 1, last_moved_at = CURRENT_TIMESTAMP WHERE id = ?1"));
    TRY(update.bind_integer(1, job.id));
    TRY(update.run());
    return true;
}

namespace {

// The cloud worker's dead-letter row. SELECT rather than VALUES, so a WHERE can follow.
constexpr std::string_view INSERT_DLQ_ROW
    = "INSERT INTO dead_letter_queue (job_id, base64, copies, dest_type, dest_host, dest_port, dest_queue, "
      "last_error) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8";

// Binds the eight parameters shared by both variants of the insert, so the text passed in must use
// ?1 to ?8 with these meanings. The destination is a host and port, hence the NULL queue name.
// Columns not listed take their defaults: retry_count 0 and the current time for created_at.
Result<void> insert_dlq_row(sqlite3* db, std::string_view sql, std::uint64_t job_id, std::string_view base64,
    std::uint32_t copies, std::string_view host, std::uint16_t port, std::string_view error)
{
    auto statement = TRY(Statement::prepare(db, sql));
    TRY(statement.bind_unsigned(1, job_id));
    TRY(statement.bind_text(2, base64));
    TRY(statement.bind_integer(3, copies));
    TRY(statement.bind_text(4, "Raw9100"));
    TRY(statement.bind_text(5, host));
    TRY(statement.bind_integer(6, port));
    TRY(statement.bind_null(7));
    TRY(statement.bind_text(8, error));
    return statement.run();
}

} // namespace

// Inserts without looking for an earlier row of the same job; add_to_dlq_unless_present is the
// variant that looks.
Result<void> Store::add_to_dlq(std::uint64_t job_id, std::string_view base64, std::uint32_t copies,
    std::string_view host, std::uint16_t port, std::string_view error)
{
    return insert_dlq_row(m_db, INSERT_DLQ_ROW, job_id, base64, copies, host, port, error);
}

Result<bool> Store::add_to_dlq_unless_present(std::uint64_t job_id, std::string_view base64, std::uint32_t copies,
    std::string_view host, std::uint16_t port, std::string_view error)
{
    // One statement: the check and the insert cannot be parted.
    static const std::string sql
        = std::string(INSERT_DLQ_ROW) + " WHERE NOT EXISTS (SELECT 1 FROM dead_letter_queue WHERE job_id = ?1)";
    // The added condition reuses ?1, so the job id is bound once and serves both the new row and
    // the check.
    TRY(insert_dlq_row(m_db, sql, job_id, base64, copies, host, port, error));
    // Counts the rows of the latest write on the connection: 1 when the job was added, 0 when it
    // was already present. Another write in between would replace the number.
    return sqlite3_changes64(m_db) > 0;
}

// An id that is no longer present deletes nothing and still counts as success.
Result<void> Store::delete_dlq_job(std::int64_t id)
{
    auto statement = TRY(Statement::prepare(m_db, "DELETE FROM dead_letter_queue WHERE id = ?1"));
    TRY(statement.bind_integer(1, id));
    return statement.run();
}

// The higher count moves the job behind those with fewer failures in get_dlq_jobs, and out of its
// result once max_retries is reached. The addition is done in SQL, so it starts from the stored
// count and not from a copy fetched earlier.
Result<void> Store::record_dlq_failure(std::int64_t id, std::string_view error)
{
    auto statement = TRY(Statement::prepare(m_db,
        "UPDATE dead_letter_queue SET retry_count = retry_count + 1, last_error = ?2, "
        "last_retry_at = CURRENT_TIMESTAMP WHERE id = ?1"));
    TRY(statement.bind_integer(1, id));
    TRY(statement.bind_text(2, error));
    return statement.run();
}

// Deletes jobs that are both out of retries and old enough; a job with retries left stays whatever
// its age. With days 7 the modifier becomes "-7 days", and datetime returns UTC text in the form
// CURRENT_TIMESTAMP uses, so the text comparison is one of time.
Result<std::uint64_t> Store::cleanup_dlq(std::uint32_t max_retries, std::uint32_t days)
{
    auto statement = TRY(Statement::prepare(m_db,
        "DELETE FROM dead_letter_queue WHERE retry_count >= ?1 AND created_at < datetime('now', '-' || ?2 || ' days')"));
    TRY(statement.bind_integer(1, max_retries));
    TRY(statement.bind_integer(2, days));
    TRY(statement.run());
    return static_cast<std::uint64_t>(sqlite3_changes64(m_db));
}

Result<void> Store::delete_error_job(std::int64_t id)
{
    auto statement = TRY(Statement::prepare(m_db, "DELETE FROM error_queue WHERE id = ?1"));
    TRY(statement.bind_integer(1, id));
    return statement.run();
}

// Goes by job id and so removes every error row of the job, where delete_error_job removes a
// single row by its own id.
Result<void> Store::delete_error_jobs_of(std::uint64_t job_id)
{
    auto statement = TRY(Statement::prepare(m_db, "DELETE FROM error_queue WHERE job_id = ?1"));
    TRY(statement.bind_unsigned(1, job_id));
    return statement.run();
}

// Applies the rule of cleanup_dlq to cycles. Since created_at survives the moves between the
// tables, the age counts from when the job was first recorded. Returns the number of rows deleted,
// 0 when none qualified.
Result<std::uint64_t> Store::cleanup_error_queue(std::uint32_t max_cycles, std::uint32_t days)
{
    auto statement = TRY(Statement::prepare(m_db,
        "DELETE FROM error_queue WHERE cycle_count >= ?1 AND created_at < datetime('now', '-' || ?2 || ' days')"));
    TRY(statement.bind_integer(1, max_cycles));
    TRY(statement.bind_integer(2, days));
    TRY(statement.run());
    return static_cast<std::uint64_t>(sqlite3_changes64(m_db));
}

} // namespace vakri
