/*
 * Checks Store against real SQLite files in temporary directories: the schema it creates, the
 * permissions and failure handling at open, the clean-up of duplicate rows, and the settings it
 * reads and writes. The StoreTest fixtures work on one opened store and use raw() as an
 * independent witness, planting rows and reading back what is stored. The StoreOpen tests call
 * Store::open_at themselves, because they must prepare the file before the open or expect it to
 * fail. Where process state matters they use helpers: a scoped umask, a forked writer that exits
 * without closing its database, and a forked child running as another user. Connections are scoped
 * with care, since SQLite removes its log files when the last one closes cleanly.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "queue/store.hpp"
#include "queue/store_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri::test {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so for a link it reports the mode of the target. The mask drops the file
// type bits and keeps the permission bits with setuid, setgid and sticky, so a regular file at
// 0600 compares equal to 0600u.
unsigned mode_of(const fs::path& path)
{
    // The struct keyword is required: a function named stat exists beside the type and would hide
    // it.
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("stat " + path.string());
    return status.st_mode & 07777;
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the bytes are there for the next open.
void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the umask for a scope and puts the old one back on every exit from it, including the early
// return of a failed ASSERT. The umask belongs to the whole process, so a leaked one would change
// the files of later tests.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) { }
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

// ---- schema --------------------------------------------------------------------------------

using StoreSchemaTest = StoreTest;

// Compares the schema as SQLite itself reports it, so a changed type, default, column order or
// constraint shows up here even if Store still works with it.
TEST_F(StoreSchemaTest, TablesColumnsAndIndexesAreAsSQLiteReportsThem)
{
    // name, declared type, NOT NULL, default, primary key position
    const std::string columns = "SELECT name, type, \"notnull\", quote(dflt_value), pk FROM pragma_table_info";
    // The quote() call keeps two cases apart that RawDb would both print as NULL: no default reads
    // as NULL, while a default expression comes back inside quotes, as '1' does for copies.
    EXPECT_EQ(raw().query(columns + "('settings')"), (Rows {
        { "key", "TEXT", "0", "NULL", "1" },
        { "value", "TEXT", "1", "NULL", "0" },
    }));
    EXPECT_EQ(raw().query(columns + "('dead_letter_queue')"), (Rows {
        { "id", "INTEGER", "0", "NULL", "1" },
        { "job_id", "INTEGER", "1", "NULL", "0" },
        { "base64", "TEXT", "1", "NULL", "0" },
        { "copies", "INTEGER", "1", "'1'", "0" },
        { "dest_type", "TEXT", "1", "NULL", "0" },
        { "dest_host", "TEXT", "0", "NULL", "0" },
        { "dest_port", "INTEGER", "0", "NULL", "0" },
        { "dest_queue", "TEXT", "0", "NULL", "0" },
        { "retry_count", "INTEGER", "1", "'0'", "0" },
        { "last_error", "TEXT", "1", "NULL", "0" },
        { "created_at", "TEXT", "1", "'CURRENT_TIMESTAMP'", "0" },
        { "last_retry_at", "TEXT", "0", "NULL", "0" },
    }));
    EXPECT_EQ(raw().query(columns + "('error_queue')"), (Rows {
        { "id", "INTEGER", "0", "NULL", "1" },
        { "job_id", "INTEGER", "1", "NULL", "0" },
        { "base64", "TEXT", "1", "NULL", "0" },
        { "copies", "INTEGER", "1", "'1'", "0" },
        { "dest_type", "TEXT", "1", "NULL", "0" },
        { "dest_host", "TEXT", "0", "NULL", "0" },
        { "dest_port", "INTEGER", "0", "NULL", "0" },
        { "dest_queue", "TEXT", "0", "NULL", "0" },
        { "cycle_count", "INTEGER", "1", "'0'", "0" },
        { "total_retries", "INTEGER", "1", "'0'", "0" },
        { "last_error", "TEXT", "1", "NULL", "0" },
        { "created_at", "TEXT", "1", "'CURRENT_TIMESTAMP'", "0" },
        { "last_moved_at", "TEXT", "0", "NULL", "0" },
    }));

    // Everything in the schema: no triggers, views or further indexes. sqlite_sequence exists
    // only when a table uses AUTOINCREMENT.
    EXPECT_EQ(raw().query("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"), (Rows {
        { "index", "idx_dlq_retry", "dead_letter_queue" },
        { "index", "idx_error_cycle", "error_queue" },
        { "index", "sqlite_autoindex_settings_1", "settings" },
        { "table", "dead_letter_queue", "dead_letter_queue" },
        { "table", "error_queue", "error_queue" },
        { "table", "settings", "settings" },
        { "table", "sqlite_sequence", "sqlite_sequence" },
    }));
    // Column order decides which queries an index can serve, so the columns are read by their
    // position in the index.
    EXPECT_EQ(raw().query("SELECT name FROM pragma_index_info('idx_dlq_retry') ORDER BY seqno"),
        (Rows { { "retry_count" }, { "created_at" } }));
    EXPECT_EQ(raw().query("SELECT name FROM pragma_index_info('idx_error_cycle') ORDER BY seqno"),
        (Rows { { "cycle_count" }, { "created_at" } }));
    // WAL mode is recorded in the database file, which is why this second connection can see what
    // the store chose.
    EXPECT_EQ(raw().scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreSchemaTest, RowIdsAreNeverReusedAfterADelete)
{
    // The de-duplication keeps the smallest id as the oldest row; a reused id would break that.
    ASSERT_TRUE(store().add_to_dlq(1, "a", 1, "h", 9100, "e").has_value());
    ASSERT_TRUE(store().add_to_dlq(2, "b", 1, "h", 9100, "e").has_value());
    // The deleted row has the highest id, the one case where a plain SQLite rowid would be handed
    // out again: with only id 1 left, the next insert would get 2.
    ASSERT_TRUE(store().delete_dlq_job(2).has_value());
    ASSERT_TRUE(store().add_to_dlq(3, "c", 1, "h", 9100, "e").has_value());
    // The third insert gets id 3, because AUTOINCREMENT remembers the highest id ever used in
    // sqlite_sequence.
    EXPECT_EQ(raw().query("SELECT id, job_id FROM dead_letter_queue ORDER BY id"), (Rows { { "1", "1" }, { "3", "3" } }));
}

TEST(StoreOpen, ExistingTablesAreLeftAsTheyAre)
{
    // No migration: a table already there keeps its own shape, and the rest of the schema is added.
    TempDir dir;
    {
        // The inner scope closes this connection before the store opens the file.
        RawDb raw(dir / "agent.db");
        raw.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, note TEXT);"
                 "INSERT INTO settings VALUES ('paired', 'true', 'kept');");
    }
    auto store = Store::open_at((dir / "agent.db").string());
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    EXPECT_EQ(store->get_setting("paired").value(), std::optional<std::string>("true"));
    RawDb raw(dir / "agent.db");
    // Selecting every column shows that the extra note column and its value survived, which a
    // rebuilt table would have lost.
    EXPECT_EQ(raw.query("SELECT * FROM settings"), (Rows { { "paired", "true", "kept" } }));
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('dead_letter_queue', 'error_queue')"), "2");
}

// ---- the file ------------------------------------------------------------------------------

TEST(StoreOpen, MissingFileIsCreatedOwnerOnlyWhateverTheUmask)
{
    // 0 would leave a plain create world-readable; 0277 would leave the owner unable to write.
    for (mode_t mask : { 0000, 0022, 0077, 0277 }) {
        // The trace prints the mask in decimal, so a failure under 0277 is labelled 191.
        SCOPED_TRACE(mask);
        TempDir dir;
        {
            // The directory already exists when the mask changes, so only the store's own files
            // are affected. The store is destroyed before the guard, so its close runs under the
            // same mask.
            UmaskGuard guard(mask);
            auto store = Store::open_at((dir / "agent.db").string());
            ASSERT_TRUE(store.has_value()) << store.error().chain();
            // Passing mode 0600 to the create call is not enough under 0277, which would cut it to
            // 0400; the expected result needs the mode set regardless of the mask.
            EXPECT_EQ(mode_of(dir / "agent.db"), 0600u);
            EXPECT_TRUE(store->set_setting("device_token", "secret").has_value());
        }
        // Checked again after the close, when SQLite has folded the log back into the database
        // file.
        EXPECT_EQ(mode_of(dir / "agent.db"), 0600u);
    }
}

TEST(StoreOpen, ExistingWideFileBecomesOwnerOnlyAndSoDoItsLogFiles)
{
    TempDir dir;
    const fs::path path = dir / "agent.db";
    {
        // A database left by an earlier build with the default 0644, holding a token.
        RawDb raw(path);
        raw.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "INSERT INTO settings VALUES ('device_token', 'secret');");
    }
    // Set explicitly, so the starting mode does not depend on the umask the tests run under.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    auto store = Store::open_at(path.string());
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    // A write makes sure the log files exist for the checks below, which must run while the store
    // is still open.
    ASSERT_TRUE(store->set_setting("paired", "true").has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    // SQLite creates these while the store is open; they hold the same data.
    EXPECT_EQ(mode_of(dir / "agent.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "agent.db-shm"), 0600u);
    EXPECT_EQ(store->get_setting("device_token").value(), std::optional<std::string>("secret"));
}

// Leaves what a writer that crashed leaves: the database with its journal files, all at the
// default mode 0644. WAL leaves "-wal" and "-shm"; PERSIST keeps a "-journal".
void leave_crashed_writer(const fs::path& path, const char* journal_mode)
{
    // The writer needs its own process: a connection that ends normally would clean up its journal
    // files, and those leftovers are the point.
    pid_t child = ::fork();
    if (child == 0) {
        try {
            // Allocated and not deleted, so no destructor closes the connection. The child leaves
            // through _exit, which also skips the exit handlers inherited from the test process.
            auto* raw = new RawDb(path);
            raw->exec(std::string("PRAGMA journal_mode=") + journal_mode + ";"
                      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "INSERT INTO settings VALUES ('paired', 'true');");
        } catch (...) {
            ::_exit(1);
        }
        // No close: the connection dies with the process.
        ::_exit(0);
    }
    // Waiting first guarantees that the child has released its file locks and written its last
    // byte before the modes are changed.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the crashing writer failed");
    // Touches every entry beside the database, so the path must lie in a directory of its own.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        ::chmod(entry.path().c_str(), 0644);
}

TEST(StoreOpen, LeftoverWideJournalFilesBecomeOwnerOnlyBeforeATokenIsWritten)
{
    const struct {
        const char* journal_mode;
        std::vector<const char*> leftovers;
    } cases[] = {
        { "WAL", { "-wal", "-shm" } },
        { "PERSIST", { "-journal" } },
    };
    // SQLite removes a rollback journal when it turns the database to WAL; a database it cannot
    // read keeps it, and shows that the journal was narrowed before SQLite opened anything.
    {
        TempDir dir;
        leave_crashed_writer(dir / "agent.db", "PERSIST");
        // Truncating keeps the existing file and its mode and replaces only the content; 4096
        // bytes of 'x' carry no SQLite header.
        std::ofstream(dir / "agent.db", std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
        ASSERT_EQ(mode_of(dir / "agent.db-journal"), 0644u);
        auto store = Store::open_at((dir / "agent.db").string());
        ASSERT_TRUE(store.is_error());
        EXPECT_EQ(mode_of(dir / "agent.db-journal"), 0600u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal_mode);
        TempDir dir;
        const fs::path path = dir / "agent.db";
        leave_crashed_writer(path, c.journal_mode);
        // Without this precondition the test could pass with no leftover file to narrow.
        for (const char* suffix : c.leftovers)
            ASSERT_EQ(mode_of(dir / (std::string("agent.db") + suffix)), 0644u) << suffix;

        auto store = Store::open_at(path.string());
        ASSERT_TRUE(store.has_value()) << store.error().chain();
        ASSERT_TRUE(store->set_setting("device_token", "secret-token").has_value());
        // In the WAL case this row is still only in the leftover log, since the writer ended
        // without a checkpoint. Reading it shows that the log was recovered and not thrown away.
        EXPECT_EQ(store->get_setting("paired").value(), std::optional<std::string>("true"));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        // Only this case has a leftover log. After PERSIST the store starts a new one, so finding
        // the token there would say nothing about an old file.
        if (std::string(c.journal_mode) == "WAL") {
            // The token went into the leftover log, the file that was world-readable.
            EXPECT_NE(test::read_file(dir / "agent.db-wal").find("secret-token"), std::string::npos);
        }
    }
}

TEST(StoreOpen, AJournalThatIsNotARegularFileFailsTheOpenByNameAndLosesNothing)
{
    TempDir dir;
    const fs::path path = dir / "agent.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "INSERT INTO settings VALUES ('device_token', 'secret');");
    }
    // The raw connection is closed by now, so these bytes are the complete database.
    const auto before = test::read_file(path);
    fs::create_directory(dir / "agent.db-wal");

    auto store = Store::open_at(path.string());
    ASSERT_TRUE(store.is_error());
    EXPECT_EQ(store.error().chain(), path.string() + "-wal: not a regular file");
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_TRUE(fs::is_directory(dir / "agent.db-wal"));
}

// Runs `work` in a forked child as `user` and returns what it reported; none when the child
// cannot take that user's identity.
std::optional<std::string> as_user(uid_t user, gid_t group, const std::function<std::string()>& work)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe");
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // A process already running as the wanted user needs no switch, and without root the calls
        // below would fail.
        bool same = ::geteuid() == user && ::getegid() == group;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Exit code 77 is kept for a failed switch, which the parent turns into an empty
        // optional.
        if (!same && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0))
            ::_exit(77);
        std::string report = work();
        // A write to a pipe may take only part of the data, so the loop continues from what was
        // accepted.
        for (std::size_t written = 0; written < report.size();) {
            auto n = ::write(pipe_fds[1], report.data() + written, report.size() - written);
            if (n <= 0)
                ::_exit(1);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Reading must precede waitpid: a report larger than the pipe's buffer would block the child
    // while the parent waited for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child ended abnormally: " + report);
    return report;
}

TEST(StoreOpen, AnUnreadableFileOfOursIsNarrowedToOwnerOnly)
{
    // Root passes every permission check, so as root the store is opened by another user.
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    TempDir dir;
    // The other user must be able to enter the directory and create files in it, since SQLite puts
    // its log files beside the database.
    ASSERT_EQ(::chown(dir.path().c_str(), user, group), 0);

    // The outcome is the token or the error text, a space, and the final mode in octal. A mode of
    // 0000 therefore prints as a single 0, which shows the file was left alone.
    const struct {
        const char* name;
        mode_t mode;
        bool ours;
        bool linked;
        std::string outcome;
    } cases[] = {
        { "no permissions at all", 0000, true, false, "secret 600" },
        { "write only", 0200, true, false, "secret 600" },
        { "execute only", 0100, true, false, "secret 600" },
        { "read only", 0400, true, false, "secret 600" },
        // Neither a file of another user nor whatever a link points to is ours to change.
        { "another user's unreadable file", 0000, false, false, "Permission denied (os error 13) 0" },
        { "a link to an unreadable file of ours", 0000, true, true, "Permission denied (os error 13) 0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.ours && !root) {
            std::cout << "skipped \"" << c.name << "\": only root can make a file of another user\n";
            continue;
        }
        const fs::path folder = dir / c.name;
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
        const fs::path path = folder / "agent.db";
        // For a linked case the database is created under another name and agent.db is only a link
        // to it.
        const fs::path file = c.linked ? folder / "elsewhere.db" : path;
        if (c.linked)
            fs::create_symlink(file, path);
        {
            RawDb raw(file);
            raw.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "INSERT INTO settings VALUES ('device_token', 'secret');");
        }
        // Otherwise the file keeps root as its owner; the loop reaches such a case only when
        // running as root.
        if (c.ours) {
            ASSERT_EQ(::chown(file.c_str(), user, group), 0);
        }
        // Comes last, because without root the raw connection could not have opened a file with
        // these modes.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

        // Only the child changes identity, so the test process can still prepare the next case and
        // remove the directory.
        auto outcome = as_user(user, group, [&] {
            auto store = Store::open_at(path.string());
            if (store.is_error())
                return store.error().chain() + " " + fmt::format("{:o}", mode_of(path));
            auto token = store->get_setting("device_token");
            // Two layers are checked: whether the read succeeded, and whether the key was present.
            return (token.has_value() && token->has_value() ? **token : std::string("no token")) + " "
                + fmt::format("{:o}", mode_of(path));
        });
        if (!outcome) {
            GTEST_SKIP() << "running as root, but cannot switch to user " << user << " to see the permission checks";
        }
        EXPECT_EQ(*outcome, c.outcome);
    }
}

TEST(StoreOpen, FileThatIsNotADatabaseFailsWithSQLiteMessageAndIsLeftIntact)
{
    std::string noise;
    // A fixed formula gives the same bytes on every run, starting 13, 151, so a failure can be
    // reproduced.
    for (int i = 0; i < 8192; ++i)
        noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    // The explicit length of 16 keeps the NUL that ends SQLite's header string; a plain literal
    // would stop before it. That case gets past a check of the header alone.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "short text", "hello\n" },
        { "a page of text", std::string(4096, 'x') },
        { "binary noise", noise },
        { "a database header followed by noise", std::string("SQLite format 3\0", 16) + noise },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "agent.db";
        write_bytes(path, c.bytes);

        auto store = Store::open_at(path.string());
        ASSERT_TRUE(store.is_error());
        EXPECT_EQ(store.error().chain(), "file is not a database");
        EXPECT_EQ(test::read_file(path), c.bytes);
        // A failed open must not leave log files behind either.
        for (const char* suffix : { "-wal", "-shm", "-journal" })
            EXPECT_FALSE(fs::exists(dir / (std::string("agent.db") + suffix))) << suffix;
    }
}

TEST(StoreOpen, UnusablePathsFailWithTheSystemsMessageAndCreateNothing)
{
    TempDir dir;
    fs::create_directory(dir / "a-directory");
    // Recorded so the end of the test can show that a failed open did not narrow the directory as
    // it would a database file.
    const unsigned directory_mode = mode_of(dir / "a-directory");
    std::string with_nul = (dir / "agent.db").string();
    const std::size_t nul_at = with_nul.size();
    // The length is given because the text begins with a NUL. Passed on as a C string, the whole
    // path would end there and name agent.db.
    with_nul += std::string("\0.bak", 5);

    // The reported position counts from zero, so it equals the length of the path before the NUL
    // was appended.
    const struct {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        { "missing parent directory", (dir / "missing" / "agent.db").string(), "No such file or directory (os error 2)" },
        { "a directory", (dir / "a-directory").string(), "Is a directory (os error 21)" },
        { "a NUL byte", with_nul, "database path holds a NUL byte at position " + std::to_string(nul_at) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = Store::open_at(c.path);
        ASSERT_TRUE(store.is_error());
        EXPECT_EQ(store.error().chain(), c.message);
    }
    // The path cut at its NUL byte must not have been created either.
    EXPECT_FALSE(fs::exists(dir / "agent.db"));
    EXPECT_EQ(mode_of(dir / "a-directory"), directory_mode);
}

// ---- de-duplication at open ----------------------------------------------------------------

using StoreDeduplicationTest = StoreTest;

TEST_F(StoreDeduplicationTest, EachTableKeepsOnlyTheOldestRowOfAJob)
{
    // Closes the store so the duplicates are planted between two opens. The raw connection is
    // opened on first use and stays open through the reopen.
    m_store.reset();
    raw().exec(R"sql(
        INSERT INTO dead_letter_queue (id, job_id, base64, dest_type, last_error) VALUES
            (1, 7, 'first of 7', 'Raw9100', 'e'),
            (2, 8, 'only 8', 'Raw9100', 'e'),
            (3, 7, 'second of 7', 'Raw9100', 'e'),
            (4, 9, 'first of 9', 'Raw9100', 'e'),
            (5, 7, 'third of 7', 'Raw9100', 'e'),
            (6, 9, 'second of 9', 'Raw9100', 'e');
        INSERT INTO error_queue (id, job_id, base64, dest_type, last_error) VALUES
            (1, 8, 'first of 8', 'Raw9100', 'e'),
            (2, 7, 'only 7', 'Raw9100', 'e'),
            (3, 8, 'second of 8', 'Raw9100', 'e');
        INSERT INTO settings VALUES ('paired', 'true');
    )sql");

    reopen();

    // Job 7 had ids 1, 3 and 5 and keeps 1; job 9 had 4 and 6 and keeps 4. The base64 text shows
    // that the surviving row is the original one, not a merged one.
    EXPECT_EQ(raw().query("SELECT id, job_id, base64 FROM dead_letter_queue ORDER BY id"), (Rows {
        { "1", "7", "first of 7" },
        { "2", "8", "only 8" },
        { "4", "9", "first of 9" },
    }));
    // Job 7 and job 8 each keep a row in both tables: the tables are cleaned separately.
    EXPECT_EQ(raw().query("SELECT id, job_id, base64 FROM error_queue ORDER BY id"), (Rows {
        { "1", "8", "first of 8" },
        { "2", "7", "only 7" },
    }));
    EXPECT_EQ(store().get_setting("paired").value(), std::optional<std::string>("true"));
}

TEST_F(StoreDeduplicationTest, ASecondDeadLetterRowOfAJobLastsUntilTheNextOpen)
{
    ASSERT_TRUE(store().add_to_dlq(42, "older", 1, "printer", 9100, "refused").has_value());
    ASSERT_TRUE(store().add_to_dlq(42, "newer", 1, "printer", 9100, "refused").has_value());
    // Both rows are accepted, so adding does not check for an existing row of the job.
    EXPECT_EQ(store().get_dlq_count().value(), 2);

    reopen();

    EXPECT_EQ(raw().query("SELECT id, base64 FROM dead_letter_queue"), (Rows { { "1", "older" } }));
}

// ---- settings ------------------------------------------------------------------------------

using StoreSettingsTest = StoreTest;

TEST_F(StoreSettingsTest, ReadWriteOverwriteAndKeepAcrossReopen)
{
    // A missing key is a successful read with no value, distinct from an error and from the empty
    // text stored next.
    EXPECT_EQ(store().get_setting("uuid").value(), std::nullopt);

    ASSERT_TRUE(store().set_setting("uuid", "").has_value());
    EXPECT_EQ(store().get_setting("uuid").value(), std::optional<std::string>(""));
    // An empty view that points nowhere is the same empty text, not NULL.
    ASSERT_TRUE(store().set_setting("code", std::string_view {}).has_value());
    // SQLite binds a null pointer as NULL, which the NOT NULL value column would refuse, so the
    // store has to handle this view separately.
    EXPECT_EQ(store().get_setting("code").value(), std::optional<std::string>(""));

    ASSERT_TRUE(store().set_setting("paired", "true").has_value());
    ASSERT_TRUE(store().set_setting("paired", "false").has_value());
    EXPECT_EQ(store().get_setting("paired").value(), std::optional<std::string>("false"));
    // The second write replaced the row instead of adding one.
    EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM settings WHERE key = 'paired'"), "1");

    // Keys are compared byte for byte.
    ASSERT_TRUE(store().set_setting("Paired", "yes").has_value());
    EXPECT_EQ(store().get_setting("paired").value(), std::optional<std::string>("false"));
    EXPECT_EQ(store().get_setting("PAIRED").value(), std::nullopt);

    // Texts go in whole, quotes and embedded NULs included: they are bound, never spliced in.
    const std::string awkward = std::string("it's \"odd\"; DROP TABLE settings; --\0tail", 41);
    // The text is 41 bytes long, with a NUL at index 35 and the literal's own terminator as the
    // last byte. Using it as both key and value covers both bindings.
    ASSERT_TRUE(store().set_setting(awkward, awkward).has_value());
    EXPECT_EQ(store().get_setting(awkward).value(), std::optional<std::string>(awkward));

    reopen();
    EXPECT_EQ(store().get_setting("paired").value(), std::optional<std::string>("false"));
    EXPECT_EQ(store().get_setting("Paired").value(), std::optional<std::string>("yes"));
    EXPECT_EQ(store().get_setting(awkward).value(), std::optional<std::string>(awkward));
}

TEST_F(StoreSettingsTest, UnreadableValueFailsTheReadAndStaysStored)
{
    // A TEXT column still stores a blob as a blob, and the cast relabels the bytes without
    // checking them. In the second value e7 opens a three-byte UTF-8 sequence, but 61 cannot
    // continue one.
    raw().exec("INSERT INTO settings VALUES ('blob', x'00ff'), ('latin1', CAST(x'e7616c' AS TEXT)), ('ok', 'fine')");
    // The last literal is split because the letter a is a hex digit and would otherwise be read as
    // part of the \xe7 escape.
    const struct {
        const char* key;
        const char* message;
        const char* stored;
    } cases[] = {
        { "blob", "conversion error at column index 0 (value): expected text, found a blob", "X'00FF'" },
        { "latin1", "conversion error at column index 0 (value): text is not valid UTF-8", "'\xe7" "al'" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto value = store().get_setting(c.key);
        ASSERT_TRUE(value.is_error());
        EXPECT_EQ(value.error().chain(), c.message);
        // Reads through the raw connection, which does not validate text, to show that the failed
        // read neither repaired nor removed the value.
        EXPECT_EQ(raw().scalar(std::string("SELECT quote(value) FROM settings WHERE key = '") + c.key + "'"), c.stored);
    }
    // The failed read left the connection usable.
    EXPECT_EQ(store().get_setting("ok").value(), std::optional<std::string>("fine"));
}

TEST_F(StoreSettingsTest, AFailedStatementReportsSQLiteMessageAndTheNextOneWorks)
{
    // A table dropped behind the store's back fails every statement that uses it.
    raw().exec("DROP TABLE settings");
    auto failed = store().set_setting("paired", "true");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().chain(), "no such table: settings");
    // Uses a table that still exists, so success here means the error did not stay with the
    // connection.
    EXPECT_EQ(store().get_dlq_count().value(), 0);
}

} // namespace
} // namespace vakri::test
