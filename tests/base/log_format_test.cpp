/*
 * Tests the text of a log line and the file it ends up in. The line tests call the formatter
 * directly or capture what the loggers emit, and check date, time, target, level, worker label and
 * thread name, and the escaping of control bytes. The LogFile tests run setup_logging on a
 * temporary directory and then look at what is on disk: content, size, modes and open descriptors.
 * The log's targets are shared by the whole process, so these tests drop them again before their
 * directory goes away.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_format.hpp"
#include "base/runtime.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

using test::read_file;

// Label and thread name come from the calling thread, so a test that wants another thread's fields
// must call this on that thread. The time is the current one, which is why callers match a pattern
// or only the end of the line.
std::string format_on_this_thread(spdlog::level::level_enum level, std::string_view target, std::string_view message)
{
    std::string line;
    log_line_format(line, message, LogRecord { level, target, std::chrono::system_clock::now() });
    return line;
}

TEST(LogLineFormat, FieldsOfTheMainThread)
{
    auto line = format_on_this_thread(spdlog::level::info, "vakri_print", "DB path: /x/agent.db");
    // regex_match must cover the whole line, so this also shows that the formatter adds no line
    // end of its own.
    std::regex shape(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[vakri_print\]\[INFO\]\[main/main\] DB path: /x/agent\.db)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;

    // An empty message still leaves the one space.
    auto empty = format_on_this_thread(spdlog::level::warn, "t", "");
    EXPECT_TRUE(empty.ends_with("][t][WARN][main/main] ")) << empty;
}

TEST(LogLineFormat, AFixedInstantUnderUtcGivesItsWholeDateAndTime)
{
    // Every field differs from the others (month 03, day 09, hour 07, minute 05, second 42), so a
    // field written from the wrong part of the time shows.
    const char* saved = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    std::optional<std::string> previous = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    // The instant is counted in UTC, so with the zone set to UTC the written fields must equal
    // these. The 999 milliseconds show that the second is cut off, not rounded: rounding would
    // give 43 instead of 42.
    auto instant = sys_days { year { 2024 } / March / 9 } + hours { 7 } + minutes { 5 } + seconds { 42 } + milliseconds { 999 };
    std::string line;
    log_line_format(line, "m", LogRecord { spdlog::level::info, "vakri_print", system_clock::time_point(instant) });
    if (previous)
        ::setenv("TZ", previous->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(line, "[2024-03-09][07:05:42][vakri_print][INFO][main/main] m");
}

TEST(LogLineFormat, LevelNames)
{
    // critical has no name of its own: it is written as ERROR, just like err.
    struct Case { spdlog::level::level_enum level; const char* name; };
    for (auto c : { Case { spdlog::level::err, "ERROR" }, Case { spdlog::level::warn, "WARN" },
             Case { spdlog::level::info, "INFO" }, Case { spdlog::level::debug, "DEBUG" },
             Case { spdlog::level::trace, "TRACE" }, Case { spdlog::level::critical, "ERROR" } })
        EXPECT_EQ(level_name(c.level), c.name);
}

TEST(LogLineFormat, WorkerLabelAndThreadNameOfOtherThreads)
{
    // A thread that was never given a name is written as "?", and its label is still the default
    // "main". The join comes before the string is read, so the two threads never use it at once.
    std::string unnamed;
    std::thread([&] { unnamed = format_on_this_thread(spdlog::level::info, "vakri_print", "x"); }).join();
    EXPECT_NE(unnamed.find("][main/?] x"), std::string::npos) << unnamed;

    std::string worker;
    // Name and label are set inside the new thread because they belong to the thread that sets
    // them; later tests on the main thread still expect main/main.
    std::thread([&] {
        set_thread_name("vakri-rt-9");
        WORKER_LABEL = "dlq-worker";
        worker = format_on_this_thread(spdlog::level::err, "vakri_print::printing", "y");
    }).join();
    EXPECT_NE(worker.find("[vakri_print::printing][ERROR][dlq-worker/vakri-rt-9] y"), std::string::npos) << worker;
}

TEST(LogLineFormat, SpawnedWorkersCarryTheirLabelAndTasksDoNot)
{
    test::LogCapture capture;
    // Counts the worker and its task. Each adds one only after logging its line, so at 2 both
    // lines have been logged. The wait also keeps the locals that both lambdas hold by reference
    // alive until then.
    std::atomic<int> done { 0 };
    ASSERT_TRUE(spawn_worker("cloud-worker", [&] {
        main_log().info("from worker");
        // A task started from a worker does not inherit its label.
        EXPECT_TRUE(spawn_task([&] { printing_log().info("from task"); done++; }).has_value());
        done++;
    }).has_value());
    while (done.load() < 2)
        std::this_thread::yield();
    auto lines = capture.lines();
    // Must be an ASSERT: the failure message at the end reads lines[0] and lines[1].
    ASSERT_EQ(lines.size(), 2u);
    bool saw_worker = false;
    bool saw_task = false;
    // The worker and its task run on different threads, so their lines can come in either order;
    // each line is tried against both patterns.
    for (const auto& line : lines) {
        saw_worker |= std::regex_search(line, std::regex(R"(\[vakri_print\]\[INFO\]\[cloud-worker/vakri-rt-\d+\] from worker$)"));
        saw_task |= std::regex_search(line, std::regex(R"(\[vakri_print::printing\]\[INFO\]\[main/vakri-rt-\d+\] from task$)"));
    }
    EXPECT_TRUE(saw_worker && saw_task) << lines[0] << "\n" << lines[1];
}

TEST(LogLineFormat, DebugAndTraceNeverReachATarget)
{
    test::LogCapture capture;
    main_log().debug("hidden");
    main_log().trace("hidden");
    main_log().info("shown");
    EXPECT_EQ(capture.messages(), std::vector<std::string> { "shown" });
}

TEST(LogLineFormat, ControlBytesOfTheMessageAndTargetAreEscapedAndOtherTextKept)
{
    struct Case {
        // A std::string and not a char pointer, because one case has a zero byte in the middle and
        // a pointer would end there.
        std::string message;
        std::string written;
    };
    // Line feed and carriage return become \n and \r; the other control bytes become \x and two
    // hex digits, so a tab gives \x09. In the long cases, counted from 0, control bytes stand at
    // 31 and 64, the last place before and the first place at a multiple of 32. The final case
    // holds only near misses: space is one above 0x1f, and ~ and 0x80 are the neighbours of 0x7f,
    // so none of them may be escaped.
    const Case cases[] = {
        { "127.0.0.1\n2026-12-18 06:00:00.000 [INFO] FORGED LINE", "127.0.0.1\\n2026-12-18 06:00:00.000 [INFO] FORGED LINE" },
        { "a\r\nb", "a\\r\\nb" },
        { std::string("tab\tbell\aesc\x1b[31mdel\x7fnul") + '\0' + "end", "tab\\x09bell\\x07esc\\x1b[31mdel\\x7fnul\\x00end" },
        { "\x1f\x01", "\\x1f\\x01" },
        // Text without control bytes is written as it is: backslashes, UTF-8 and 0x80 and above.
        { "✓ C:\\path \\n stays \xc2\x85 \xff", "✓ C:\\path \\n stays \xc2\x85 \xff" },
        { "", "" },
        // Long texts are searched in blocks: control bytes at and across block edges, and none at all.
        { std::string(31, 'a') + '\x01' + std::string(32, 'b') + '\n' + std::string(40, 'c'),
            std::string(31, 'a') + "\\x01" + std::string(32, 'b') + "\\n" + std::string(40, 'c') },
        { std::string(64, 'd') + '\x7f', std::string(64, 'd') + "\\x7f" },
        { std::string(95, ' ') + "~\x80" + std::string(30, 'e'), std::string(95, ' ') + "~\x80" + std::string(30, 'e') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto line = format_on_this_thread(spdlog::level::info, "vakri_print", c.message);
        EXPECT_TRUE(line.ends_with("[vakri_print][INFO][main/main] " + c.written)) << line;
        // Covers the front of the line as well as the message: one record must never spread over
        // two lines.
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    }
    // A library's domain names the target: its line breaks are escaped as well.
    auto line = format_on_this_thread(spdlog::level::warn, "Domain\n[x]", "m");
    EXPECT_TRUE(line.ends_with("][Domain\\n[x]][WARN][main/main] m")) << line;
}

class LogFile : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, and before m_dir is destroyed, so no later test logs into
    // this test's file.
    void TearDown() override { set_log_sinks({}); }

    std::filesystem::path file() const { return m_dir / "logs" / "Vakri Printer.log"; }

    // The temporary stream is closed at the end of its statement, so the file has exactly `size`
    // bytes on return. Any earlier content is replaced.
    void write_old_log(std::size_t size)
    {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << std::string(size, 'o');
    }

    test::TempDir m_dir;
};

TEST_F(LogFile, SizeRuleAtStart)
{
    struct Case { std::size_t old_size; bool apply_rule; bool kept; };
    // The limit itself is still allowed: 40000 bytes are kept and 40001 are dropped. With the rule
    // switched off, 40001 bytes are kept as well.
    for (auto c : { Case { 40000, true, true }, Case { 40001, true, false }, Case { 40001, false, true } }) {
        SCOPED_TRACE(c.old_size);
        write_old_log(c.old_size);
        ASSERT_TRUE(setup_logging({ .directory = file().parent_path(), .apply_size_rule = c.apply_rule, .to_stdout = false }));
        main_log().info("new line");
        flush_log();
        auto content = read_file(file());
        EXPECT_EQ(content.starts_with(std::string(c.old_size, 'o')), c.kept);
        EXPECT_TRUE(content.ends_with("] new line\n")) << content.substr(0, 80);
        // A kept file is at least 40000 old bytes plus the new line, so above 40000; a dropped one
        // holds just the new line.
        EXPECT_EQ(content.size() > 40000, c.kept);
        set_log_sinks({});
        std::filesystem::remove(file());
    }
}

TEST_F(LogFile, CreatesMissingDirectoriesAndNeverCutsDuringARun)
{
    ASSERT_TRUE(setup_logging({ .directory = file().parent_path(), .to_stdout = false }));
    std::string long_message(1000, 'm');
    for (int i = 0; i < 50; ++i)
        main_log().warn("{}", long_message);
    flush_log();
    // The 50 messages alone make 50000 bytes, and each line adds its front and line end. A cut at
    // the 40000 limit during the run would leave less than that.
    EXPECT_GT(std::filesystem::file_size(file()), 50000u);
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole)
{
    ASSERT_TRUE(setup_logging({ .directory = file().parent_path(), .to_stdout = false }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Each thread writes a letter of its own, 'a' to 'h', so text mixed from two threads
            // can be told from a whole line.
            for (int i = 0; i < 200; ++i)
                main_log().info("{}", std::string(300, static_cast<char>('a' + t)));
        });
    for (auto& thread : threads)
        thread.join();
    flush_log();
    std::ifstream in(file());
    std::string line;
    int count = 0;
    // The group takes one letter and \1{299} demands the same letter 299 more times, 300 in all. A
    // line with a second letter in it, or a piece missing, does not match.
    std::regex whole(R"(\[[^\]]+\]\[[^\]]+\]\[vakri_print\]\[INFO\]\[main/\?\] ([a-h])\1{299})");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 120);
        ++count;
    }
    // 8 threads with 200 lines each: none lost, none split in two.
    EXPECT_EQ(count, 1600);
}

std::filesystem::perms mode_of(const std::filesystem::path& path)
{
    // symlink_status looks at a link itself, not at what it points to. perms::all covers the nine
    // read, write and execute bits, so set-id and sticky bits are left out of the comparison.
    return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::all;
}

// The descriptors of this process that are open on `path`.
std::vector<int> descriptors_on(const std::filesystem::path& path)
{
    // Files are compared by device and inode, so a descriptor is found whatever path it was opened
    // through. A path that does not exist gives an empty list.
    struct stat wanted {};
    if (::stat(path.c_str(), &wanted) != 0)
        return {};
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        // fstat may fail for an entry whose descriptor has been closed since the listing; such an
        // entry is skipped.
        if (::fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            found.push_back(fd);
    }
    return found;
}

// The log holds printer addresses and whole print documents: only its owner may read it, and no
// program the agent starts inherits it.
TEST_F(LogFile, IsOwnerOnlyAndClosesOnExec)
{
    namespace fs = std::filesystem;
    using fs::perms;
    struct Case {
        const char* name;
        bool existed;
    };
    for (auto c : { Case { "created", false }, Case { "left open to everyone by an earlier version", true } }) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that in the first one setup has to create all three
        // levels itself.
        test::TempDir dir;
        auto logs = dir / "state" / "app" / "logs";
        auto log = logs / "Vakri Printer.log";
        if (c.existed) {
            fs::create_directories(logs);
            fs::permissions(logs, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
            std::ofstream(log) << "an old line\n";
            fs::permissions(log, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
        }
        ASSERT_TRUE(setup_logging({ .directory = logs, .to_stdout = false }));
        main_log().info("a line");
        // In the second case the file starts as 0644 and its directory as 0755, so setup must
        // narrow what it finds, not only choose modes for what it creates.
        EXPECT_EQ(mode_of(log), perms::owner_read | perms::owner_write);
        EXPECT_EQ(mode_of(logs), perms::owner_all);
        if (!c.existed) {
            EXPECT_EQ(mode_of(dir / "state"), perms::owner_all) << "a missing parent is created owner-only";
            EXPECT_EQ(mode_of(dir / "state" / "app"), perms::owner_all);
        }
        EXPECT_EQ(read_file(log).starts_with("an old line\n"), c.existed) << "an existing log is appended to";
        EXPECT_TRUE(read_file(log).ends_with("] a line\n")) << read_file(log);
        auto fds = descriptors_on(log);
        // Exactly one: a second descriptor would escape the flag check below, and with none fds[0]
        // would not exist.
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0) << "the log's descriptor is inherited by child processes";
        set_log_sinks({});
        EXPECT_EQ(descriptors_on(log), std::vector<int> {}) << "replaced targets let go of the file";
    }
}

// Whatever stands at the log file's name in place of a file is neither written through nor waited
// on, and is left as it was.
TEST_F(LogFile, SomethingOtherThanAFileAtItsNameFailsSetup)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    };
    // Opening a pipe for writing normally blocks until somebody reads from it. Nobody does here,
    // so a setup that waited would hang this test instead of failing it.
    const Case cases[] = {
        { "a link to another file", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); } },
        { "a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto elsewhere = dir / "other.txt";
        std::ofstream(elsewhere) << "someone else's text";
        // Mode 0604 differs from the 0600 that setup gives a log, so narrowing the mode through
        // the link would show, even if no text were written.
        fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        fs::create_directories(dir / "logs");
        c.make(dir / "logs" / "Vakri Printer.log", elsewhere);
        auto result = setup_logging({ .directory = dir / "logs", .to_stdout = false });
        ASSERT_TRUE(result.is_error());
        EXPECT_NE(result.error().message().find("open log file " + (dir / "logs" / "Vakri Printer.log").string()), std::string::npos)
            << result.error().message();
        EXPECT_EQ(read_file(elsewhere), "someone else's text");
        EXPECT_EQ(mode_of(elsewhere), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
}

TEST_F(LogFile, UnusableDirectoryFailsSetup)
{
    // A regular file as parent makes directory creation fail for root too, which a directory
    // without write permission would not.
    std::ofstream(m_dir / "blocker") << "a file where the directory should be";
    auto result = setup_logging({ .directory = m_dir / "blocker" / "logs", .to_stdout = false });
    ASSERT_TRUE(result.is_error());
    EXPECT_NE(result.error().message().find("create log directory"), std::string::npos);
}

} // namespace
} // namespace vakri
