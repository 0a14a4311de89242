// The real vakri-print program, started with a temporary home under an X server of the test's own.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>

#include "shell/single_instance.hpp"
#include "shell/support/process.hpp"
#include "shell/support/x11.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SOCKET = "/tmp/com_vakri_cloud_print_si.sock";

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::XServer(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        // The socket's path is fixed: a test must not find a live instance there. A stale socket
        // (a killed instance's) is what the program replaces anyway.
        ASSERT_FALSE(live_instance()) << "another instance of the agent runs on this machine";
    }

    void TearDown() override
    {
        for (auto& child : children)
            child->terminate();
    }

    // Connects without handing anything over, so a live instance is only probed, never driven.
    static bool live_instance()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, SOCKET);
        bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return live;
    }

    std::map<std::string, std::string> environment() const
    {
        std::map<std::string, std::string> env;
        for (const char* keep : { "PATH", "DISPLAY", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
            if (const char* value = std::getenv(keep))
                env[keep] = value;
        }
        env["HOME"] = home.path().string();
        return env;
    }

    test::Child& start(std::map<std::string, std::string> env, const std::string& name = "first")
    {
        children.push_back(std::make_unique<test::Child>(std::vector<std::string> { VAKRI_PROGRAM }, std::move(env),
            home / (name + ".out"), home / (name + ".err")));
        return *children.back();
    }

    test::Child& start() { return start(environment()); }

    std::string out(const std::string& name = "first") { return test::read_file(home / (name + ".out")); }
    std::string err(const std::string& name = "first") { return test::read_file(home / (name + ".err")); }

    fs::path data_dir() const { return home / ".local/share/com.vakri.cloud.print"; }
    fs::path log_file() const { return home / ".local/state/com.vakri.cloud.print/logs/Vakri Printer.log"; }

    // The program's window once its page has loaded (the page switches start at login on).
    unsigned long window() { return window_in(home.path()); }

    // The same for a program started with `its_home` as its home.
    static unsigned long window_in(const fs::path& its_home)
    {
        unsigned long found = 0;
        test::XClient x;
        test::eventually([&] {
            auto windows = x.windows_titled("Vakri Printer");
            found = windows.empty() ? 0 : windows.front();
            return found != 0 && fs::exists(its_home / ".config/autostart/Vakri Printer.desktop");
        });
        return found;
    }

    // Moves and resizes the window and gives its geometry once the window manager has applied it.
    static std::optional<test::Geometry> place(test::XClient& x, unsigned long id, test::Geometry wanted)
    {
        x.move_resize(id, wanted);
        bool applied = test::eventually([&] {
            auto g = x.geometry(id);
            return g && g->width == wanted.width && g->height == wanted.height;
        });
        return applied ? x.geometry(id) : std::nullopt;
    }

    static test::XServer* s_server;
    test::TempDir home;
    std::vector<std::unique_ptr<test::Child>> children;
};

test::XServer* Program::s_server = nullptr;

fs::perms mode_of(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

TEST_F(Program, StartsWithItsWindowStoreAndLog)
{
    auto& program = start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    auto geometry = x.geometry(id);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->width, 800);
    EXPECT_EQ(geometry->height, 600);

    auto db = data_dir() / "agent.db";
    std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[vakri_print\]\[INFO\]\[main/main\] DB path: )" + std::regex_replace(db.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_search(out(), line)) << out();
    EXPECT_TRUE(std::regex_search(test::read_file(log_file()), line)) << "the same line reaches the log file";
    EXPECT_EQ(mode_of(data_dir()), fs::perms::owner_all);
    EXPECT_EQ(mode_of(db), fs::perms::owner_read | fs::perms::owner_write);

    auto entry = test::read_file(home / ".config/autostart/Vakri Printer.desktop");
    EXPECT_NE(entry.find("Exec=\"" + fs::canonical(VAKRI_PROGRAM).string() + "\"\n"), std::string::npos) << entry;

    fs::create_directories(VAKRI_TEST_OUTPUT_DIR);
    auto shot = fs::path(VAKRI_TEST_OUTPUT_DIR) / "vakri-print-window.png";
    std::this_thread::sleep_for(1s); // the page finishes drawing
    EXPECT_TRUE(x.screenshot(shot.string()));
    std::cout << "screenshot of the window: " << shot.string() << std::endl;
    EXPECT_TRUE(program.running());
}

TEST_F(Program, AnExistingDataDirectoryIsNarrowedToOwnerOnly)
{
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::all);
    start();
    ASSERT_NE(window(), 0u) << err();
    EXPECT_EQ(mode_of(data_dir()), fs::perms::owner_all);
}

TEST_F(Program, ASecondLaunchFocusesTheFirstAndEnds)
{
    auto& first = start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    // Grow the log past the start-time limit: a second launch must not delete it under the first.
    {
        std::ofstream(log_file(), std::ios::app) << std::string(50000, '#') << '\n';
    }
    auto log_inode = fs::status(log_file()).type() == fs::file_type::regular ? std::filesystem::file_size(log_file()) : 0;

    // Another window takes the focus first.
    test::XClient x;
    auto other_id = x.create_window("other");
    ASSERT_TRUE(test::eventually([&] { return !x.windows_titled("other").empty(); }, 10s));
    x.activate(other_id);
    ASSERT_TRUE(test::eventually([&] { return x.active_window() == other_id; }, 5s));

    auto& second = start(environment(), "second");
    ASSERT_EQ(second.wait_for(20s), 0) << err("second");
    EXPECT_TRUE(test::eventually([&] { return x.active_window() == id; }, 5s)) << "the first window takes the focus";
    EXPECT_TRUE(first.running());
    EXPECT_EQ(x.windows_titled("Vakri Printer").size(), 1u);
    EXPECT_EQ(out("second").find("DB path"), std::string::npos) << "the second never reaches the start-up hook";
    EXPECT_GE(fs::file_size(log_file()), log_inode) << "the running instance's log is kept whole";
}

TEST_F(Program, TheWindowGeometryIsRestoredAtTheNextStart)
{
    auto& program = start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    auto placed = place(x, id, { 130, 90, 1000, 700 });
    ASSERT_TRUE(placed);
    x.close(id);
    ASSERT_EQ(program.wait_for(20s), 0) << err();

    start(environment(), "again");
    auto again = window();
    ASSERT_NE(again, 0u) << err("again");
    auto restored = x.geometry(again);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->width, 1000);
    EXPECT_EQ(restored->height, 700);
    EXPECT_EQ(restored->x, placed->x);
    EXPECT_EQ(restored->y, placed->y);
}

TEST_F(Program, AMaximizedWindowIsMaximizedAgain)
{
    auto& program = start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    x.maximize(id);
    ASSERT_TRUE(test::eventually([&] { return x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 10s));
    x.close(id);
    ASSERT_EQ(program.wait_for(20s), 0);
    start(environment(), "again");
    auto again = window();
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(test::eventually([&] { return x.has_state(again, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 10s));
}

// The keys of the page's local storage as the web view has written them to disk.
std::vector<std::string> stored_page_keys(const fs::path& data_dir)
{
    std::vector<std::string> keys;
    auto directory = data_dir / "webview/data/localstorage";
    if (!fs::is_directory(directory))
        return keys;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() != ".localstorage")
            continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT key FROM ItemTable ORDER BY key", -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }
    return keys;
}

// The page stores its language as soon as it loads, and the web view writes its storage out only
// a while later; a window closed at once must not lose it, even when whatever the program leaves
// running is ended with it (as a session manager or a test driver ends a process group).
TEST_F(Program, ThePagesStorageIsOnDiskWhenTheProgramHasEnded)
{
    auto& program = start();
    // Once the page has switched start at login on, it has also stored its language choice.
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    x.close(id);
    ASSERT_TRUE(program.wait_ended(30s));
    EXPECT_EQ(test::running_in_group(program.pid()), std::vector<std::string> {})
        << "the web view's processes outlive the program";
    program.end_group();
    ASSERT_EQ(program.wait_for(5s), 0) << err();
    EXPECT_EQ(stored_page_keys(data_dir()), std::vector<std::string> { "language" });
}

TEST_F(Program, AMalformedWindowStateFileIsReportedAndIgnored)
{
    auto state = home / ".config/com.vakri.cloud.print/window-state.json";
    fs::create_directories(state.parent_path());
    std::ofstream(state) << "{\"main\": {\"width\": \"wide\"}}";
    start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    EXPECT_EQ(x.geometry(id)->width, 800);
    EXPECT_NE(out().find("window state " + state.string() + ": window \"main\": \"x\" must be an integer"), std::string::npos) << out();
    EXPECT_EQ(test::read_file(state), "{\"main\": {\"width\": \"wide\"}}");
}

// Another account's socket or link at the fixed socket path neither keeps the agent from starting
// nor lets a second one start beside it; whatever is there hears nothing and stays.
TEST_F(Program, AnotherAccountsThingAtTheSocketPathNeitherStopsNorDoublesTheAgent)
{
    constexpr uid_t NOBODY = 65534;
    for (const char* name : { "a link to a listening socket of ours", "another account's listening socket" }) {
        SCOPED_TRACE(name);
        bool foreign_socket = std::string(name) == "another account's listening socket";
        if (::getuid() != 0 && foreign_socket) {
            std::cout << "skipped \"" << name << "\": needs root to act as another user\n";
            continue;
        }
        // A killed instance of an earlier test may have left its socket; no instance is live (SetUp).
        ::unlink(SOCKET);
        // Our decoy stands for any socket of the user's, such as its D-Bus socket.
        test::TempDir place;
        auto decoy_path = place / "decoy.sock";
        int decoy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (foreign_socket ? SOCKET : decoy_path.c_str()));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t maker = ::fork();
        if (maker == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The link or socket is made by another account when the test can act as one.
            if (::getuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
                ::_exit(100);
            if (!foreign_socket)
                ::_exit(::symlink(decoy_path.c_str(), SOCKET) == 0 ? 0 : 1);
            if (::bind(decoy, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(decoy, 4) != 0)
                ::_exit(101);
            ::chmod(SOCKET, 0666);
            (void)::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        if (foreign_socket) {
            char byte;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        } else {
            ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(decoy, 4), 0);
            int status = 0;
            ::waitpid(maker, &status, 0);
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(SOCKET, &before), 0);

        auto& first = start();
        auto id = window();
        ASSERT_NE(id, 0u) << err();
        auto& second = start(environment(), "second");
        EXPECT_EQ(second.wait_for(30s), 0) << err("second");
        test::XClient x;
        EXPECT_EQ(x.windows_titled("Vakri Printer").size(), 1u);
        EXPECT_EQ(out("second").find("DB path"), std::string::npos) << "the second never reaches the start-up hook";
        EXPECT_TRUE(first.running());
        struct stat after {};
        EXPECT_EQ(::lstat(SOCKET, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the thing at the path was replaced";

        // The other account's listener shares its socket with our descriptor, so one accept sees
        // a connection to either.
        EXPECT_LT(::accept(decoy, nullptr, nullptr), 0) << "the decoy was connected to";
        if (foreign_socket) {
            ::kill(maker, SIGKILL);
            ::waitpid(maker, nullptr, 0);
        }
        ::close(decoy);
        ::close(ready[0]);
        ::close(ready[1]);
        first.terminate();
        ::unlink(SOCKET);
        children.clear();
    }
}

// What a logout or a service manager sends: the agent leaves as if its window were closed, so the
// window's place and the page's storage are there at the next start.
TEST_F(Program, SigtermLeavesTheWayClosingTheWindowDoes)
{
    auto& program = start();
    auto id = window();
    ASSERT_NE(id, 0u) << err();
    test::XClient x;
    auto placed = place(x, id, { 120, 80, 900, 650 });
    ASSERT_TRUE(placed);
    ::kill(program.pid(), SIGTERM);
    ASSERT_EQ(program.wait_for(30s), 0) << err();
    EXPECT_TRUE(fs::exists(home / ".config/com.vakri.cloud.print/window-state.json"));
    EXPECT_EQ(stored_page_keys(data_dir()), std::vector<std::string> { "language" });

    start(environment(), "again");
    auto again = window();
    ASSERT_NE(again, 0u) << err("again");
    auto restored = x.geometry(again);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->width, 900);
    EXPECT_EQ(restored->height, 650);
    EXPECT_EQ(restored->x, placed->x);
}

// The process ids of the program's own helper processes (the web view's).
std::vector<pid_t> helpers_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = test::read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

// A second signal while the program is leaving (here held up by web view helpers that do not end)
// ends it at once.
TEST_F(Program, ASecondSignalDuringTheExitEndsTheProgramAtOnce)
{
    auto& program = start();
    ASSERT_NE(window(), 0u) << err();
    auto helpers = helpers_of(program.pid());
    ASSERT_FALSE(helpers.empty());
    for (pid_t helper : helpers)
        ::kill(helper, SIGSTOP);
    ::kill(program.pid(), SIGTERM);
    // The window state is written as the window closes: the exit is under way.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(home / ".config/com.vakri.cloud.print/window-state.json"); }));
    ::kill(program.pid(), SIGINT);
    auto status = program.wait_for(30s);
    for (pid_t helper : helpers)
        ::kill(helper, SIGCONT);
    EXPECT_EQ(status, 128 + SIGINT) << err();
}

// Two launches give one agent, wherever the lock has to be taken: the second hands over and ends.
TEST_F(Program, OneAgentWhereverTheLockIsTaken)
{
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* name;
        bool needs_root;
        // Prepares the home (and the environment); gives the lock file the agent is to hold.
        std::function<fs::path(const fs::path& home, std::map<std::string, std::string>& env)> prepare;
        // What changes for the second launch, if anything: then its lock is elsewhere.
        std::function<void(const fs::path& home, std::map<std::string, std::string>& env)> between;
    };
    const auto data = fs::path(".local/share/com.vakri.cloud.print");
    const Case cases[] = {
        { "the data directory a link to a directory of the user's", false,
            [&](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / "other-disk/vakri");
                fs::create_directories((home / data).parent_path());
                fs::create_symlink(home / "other-disk/vakri", home / data);
                return home / "other-disk/vakri/single-instance.lock";
            },
            {} },
        { "a data directory writable by others, narrowed", false,
            [&](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / data);
                fs::permissions(home / data, fs::perms::all);
                return home / data / "single-instance.lock";
            },
            {} },
        { "a lock file of another account (left by a run under sudo)", true,
            [&](const fs::path& home, std::map<std::string, std::string>& env) {
                fs::create_directories(home / data);
                std::ofstream(home / data / "single-instance.lock").close();
                EXPECT_EQ(::chown((home / data / "single-instance.lock").c_str(), NOBODY, NOBODY), 0);
                fs::create_directory(home / "runtime");
                fs::permissions(home / "runtime", fs::perms::owner_all);
                env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
                return home / "runtime/com_vakri_cloud_print_si.lock";
            },
            {} },
        { "a data directory of another account, no runtime directory", true,
            [&](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / data);
                EXPECT_EQ(::chown((home / data).c_str(), NOBODY, NOBODY), 0);
                return fs::path("/tmp/vakri-print-" + std::to_string(::getuid())) / "com_vakri_cloud_print_si.lock";
            },
            {} },
        { "the data directory's link moved between the launches", false,
            [&](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / "disk-a");
                fs::create_directories(home / "disk-b");
                fs::create_directories((home / data).parent_path());
                fs::create_symlink(home / "disk-a", home / data);
                return home / "disk-a/single-instance.lock";
            },
            [&](const fs::path& home, std::map<std::string, std::string>&) {
                fs::remove(home / data);
                fs::create_symlink(home / "disk-b", home / data);
            } },
        { "another data directory for the second launch", false,
            [&](const fs::path& home, std::map<std::string, std::string>&) { return home / data / "single-instance.lock"; },
            [&](const fs::path& home, std::map<std::string, std::string>& env) { env["XDG_DATA_HOME"] = (home / "elsewhere").string(); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::getuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": needs root to act as another user\n";
            continue;
        }
        test::TempDir case_home;
        auto env = environment();
        env["HOME"] = case_home.path().string();
        auto lock = c.prepare(case_home.path(), env);
        auto& first = start(env, "first");
        ASSERT_NE(window_in(case_home.path()), 0u) << err("first");
        EXPECT_TRUE(fs::is_regular_file(lock));
        if (c.between)
            c.between(case_home.path(), env);
        auto& second = start(env, "second");
        EXPECT_EQ(second.wait_for(30s), 0) << err("second");
        test::XClient x;
        EXPECT_EQ(x.windows_titled("Vakri Printer").size(), 1u);
        EXPECT_EQ(out("second").find("DB path"), std::string::npos) << "the second never reaches the start-up hook";
        EXPECT_TRUE(first.running());
        EXPECT_EQ(out("first").find("running without the guard"), std::string::npos) << out("first");
        first.terminate();
        children.clear();
    }
}

// Some place to lock in: nowhere. The launch says why, on standard error and in the log, and ends
// before it makes anything; an agent never runs without the lock.
TEST_F(Program, WithNoPlaceForTheLockTheLaunchEnds)
{
    constexpr uid_t NOBODY = 65534;
    // The directory under /tmp is the machine's: what is there is put back afterwards.
    const fs::path private_dir = "/tmp/vakri-print-" + std::to_string(::getuid());
    const fs::path kept = private_dir.string() + ".kept-by-test";
    fs::remove_all(kept);
    if (fs::exists(fs::symlink_status(private_dir)))
        fs::rename(private_dir, kept);
    struct PutBack {
        fs::path private_dir, kept;
        ~PutBack()
        {
            fs::remove_all(private_dir);
            if (fs::exists(fs::symlink_status(kept)))
                fs::rename(kept, private_dir);
        }
    } put_back { private_dir, kept };
    // Another account made the directory first; without root, a link of ours stands in for it.
    if (::getuid() == 0) {
        fs::create_directory(private_dir);
        ASSERT_EQ(::chown(private_dir.c_str(), NOBODY, NOBODY), 0);
    } else {
        fs::create_directory(home / "elsewhere");
        fs::create_symlink(home / "elsewhere", private_dir);
    }
    fs::create_directories(data_dir());
    std::ofstream(home / "some-file").close();
    fs::create_symlink(home / "some-file", data_dir() / "single-instance.lock");
    fs::create_directory(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::all);
    auto env = environment();
    env["XDG_RUNTIME_DIR"] = (home / "runtime").string();
    ::unlink(SOCKET); // a stale one of an earlier test; none is live (SetUp)

    auto& program = start(env, "first");
    ASSERT_EQ(program.wait_for(30s), 1) << err();
    auto error = err();
    ASSERT_TRUE(error.starts_with("single instance: no place can hold the lock, so the agent does not start: ")) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
    for (const auto& said : { (data_dir() / "single-instance.lock").string(), (home / "runtime").string() + " is writable by others",
             private_dir.string() + (::getuid() == 0 ? " was made by another account and is not used" : " is not a directory (a link or a file) and is not used") })
        EXPECT_NE(error.find(said), std::string::npos) << said << " in: " << error;
    auto log = test::read_file(log_file());
    ASSERT_TRUE(log.ends_with(error)) << log;
    EXPECT_TRUE(log.ends_with("[ERROR][main/main] " + error)) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(SOCKET))) << "nothing listens for hand-overs";
    EXPECT_EQ(out().find("DB path"), std::string::npos);
    EXPECT_EQ(test::read_file(home / "some-file"), "");
    test::XClient x;
    EXPECT_TRUE(x.windows_titled("Vakri Printer").empty());
}

// A home whose data directory is too long for a socket path, and another account's file at the
// fixed path: the socket beside the lock still takes the hand-over.
TEST_F(Program, ALongHomeHandsOverPastAnotherAccountsFileAtTheSocketPath)
{
    constexpr uid_t NOBODY = 65534;
    auto long_home = home / std::string(60 - home.path().string().size() - 1, 'h');
    ASSERT_EQ(long_home.string().size(), 60u);
    fs::create_directory(long_home);
    ::unlink(SOCKET); // a stale one of an earlier test; none is live (SetUp)
    std::ofstream(SOCKET) << "another account's";
    struct Remove {
        ~Remove() { ::unlink(SOCKET); }
    } remove;
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(SOCKET, NOBODY, NOBODY), 0);
    }
    auto env = environment();
    env["HOME"] = long_home.string();
    auto socket = long_home / ".local/share/com.vakri.cloud.print/com_vakri_cloud_print_si.sock";
    ASSERT_GT(socket.string().size(), sizeof(sockaddr_un::sun_path));

    auto& first = start(env, "first");
    ASSERT_NE(window_in(long_home), 0u) << err();
    EXPECT_TRUE(fs::is_socket(socket));
    auto& second = start(env, "second");
    EXPECT_EQ(second.wait_for(30s), 0) << err("second");
    test::XClient x;
    EXPECT_EQ(x.windows_titled("Vakri Printer").size(), 1u);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(test::read_file(SOCKET), "another account's");
    first.terminate();
    EXPECT_FALSE(fs::exists(socket)) << "the agent's socket goes with it";
    EXPECT_EQ(test::read_file(SOCKET), "another account's");
}

// What a launch leaves of its hand-over socket, at the fixed path or in the data directory.
bool socket_left(const fs::path& data_dir)
{
    return fs::exists(fs::symlink_status(SOCKET)) || fs::exists(fs::symlink_status(data_dir / fs::path(SOCKET).filename()));
}

// Started under nohup (SIGHUP ignored) or as a background job of a script (SIGINT ignored), the
// agent keeps the signal ignored, as whoever started it asked, and still ends on the others.
TEST_F(Program, AnEndSignalIgnoredAtStartStaysIgnored)
{
    struct Case {
        const char* name;
        int ignored;
        const char* trap;
    };
    for (auto c : { Case { "SIGHUP, under nohup", SIGHUP, "HUP" }, Case { "SIGINT, in a background job", SIGINT, "INT" } }) {
        SCOPED_TRACE(c.name);
        test::TempDir case_home;
        auto env = environment();
        env["HOME"] = case_home.path().string();
        // The shell sets the disposition that exec keeps, and becomes the program.
        test::Child program({ "/bin/sh", "-c", std::string("trap '' ") + c.trap + "; exec \"$0\"", VAKRI_PROGRAM }, env,
            case_home / "out", case_home / "err");
        ASSERT_TRUE(test::eventually([&] { return fs::exists(case_home / ".config/autostart/Vakri Printer.desktop"); }))
            << test::read_file(case_home / "err");
        ::kill(program.pid(), c.ignored);
        EXPECT_FALSE(program.wait_for(2s).has_value()) << "the ignored signal ended the program";
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_for(30s), 0) << test::read_file(case_home / "err");
        EXPECT_FALSE(socket_left(case_home / ".local/share/com.vakri.cloud.print"));
    }
}

// From the moment a launch knows it is the one that runs, an end signal ends it cleanly: status 0
// and no socket left behind for later launches to knock at.
TEST_F(Program, AnEndSignalTheMomentTheSocketAppearsEndsCleanly)
{
    for (int signum : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(strsignal(signum));
        ::unlink(SOCKET);
        test::TempDir case_home;
        auto env = environment();
        env["HOME"] = case_home.path().string();
        test::Child program({ VAKRI_PROGRAM }, env, case_home / "out", case_home / "err");
        auto own_socket = case_home / ".local/share/com.vakri.cloud.print" / fs::path(SOCKET).filename();
        bool appeared = false;
        for (int i = 0; i < 20000 && !appeared && program.running(); ++i) {
            appeared = socket_left(case_home / ".local/share/com.vakri.cloud.print");
            if (!appeared)
                ::usleep(500);
        }
        ASSERT_TRUE(appeared) << test::read_file(case_home / "err");
        ::kill(program.pid(), signum);
        EXPECT_EQ(program.wait_for(30s), 0) << test::read_file(case_home / "err");
        EXPECT_FALSE(socket_left(case_home / ".local/share/com.vakri.cloud.print"));
    }
}

// Whether process `pid` has a descriptor open on `file`.
bool holds_file(pid_t pid, const fs::path& file)
{
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0)
        return false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            return true;
    }
    return false;
}

// The log holds printer addresses and print documents: only its owner reads it, also where an
// earlier version left it open to everyone, and none of the web view's processes holds it.
TEST_F(Program, TheLogIsTheOwnersAlone)
{
    for (bool existed : { false, true }) {
        SCOPED_TRACE(existed ? "a log and directory left open to everyone" : "a first start");
        test::TempDir case_home;
        auto env = environment();
        env["HOME"] = case_home.path().string();
        auto logs = case_home / ".local/state/com.vakri.cloud.print/logs";
        auto log = logs / "Vakri Printer.log";
        if (existed) {
            fs::create_directories(logs);
            fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                    | fs::perms::others_exec);
            std::ofstream(log) << "[2026-01-01][00:00:00][vakri_print][INFO][main/main] an earlier run\n";
            fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        }
        test::Child program({ VAKRI_PROGRAM }, env, case_home / "out", case_home / "err");
        // The page has loaded once it has switched start at login on: the web view's processes run.
        ASSERT_TRUE(test::eventually([&] { return fs::exists(case_home / ".config/autostart/Vakri Printer.desktop"); }))
            << test::read_file(case_home / "err");
        EXPECT_EQ(mode_of(log), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(mode_of(logs), fs::perms::owner_all);
        EXPECT_TRUE(holds_file(program.pid(), log)) << "the look at descriptors finds the program's own";
        auto helpers = helpers_of(program.pid());
        EXPECT_FALSE(helpers.empty());
        for (pid_t helper : helpers)
            EXPECT_FALSE(holds_file(helper, log)) << "process " << helper << " holds the log: " << test::read_file("/proc/" + std::to_string(helper) + "/comm");
        if (existed) {
            EXPECT_TRUE(test::read_file(log).starts_with("[2026-01-01][00:00:00][vakri_print][INFO][main/main] an earlier run\n"))
                << "the earlier lines are kept";
        }
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_for(30s), 0) << test::read_file(case_home / "err");
    }
}

// Every directory that the program makes for itself is owner-only whatever the umask; one that
// was there before keeps its mode. What the web view makes inside the data directory is out of
// others' reach through it and is not looked at.
TEST_F(Program, TheDirectoriesItMakesAreTheOwnersAloneWhateverTheUmask)
{
    struct Case {
        mode_t umask;
        std::vector<std::string> existing; // made by the test with mode 0755 before the start
    };
    const Case cases[] = {
        { 0000, {} },
        { 0022, {} },
        { 0000, { ".config", ".local" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", " << c.existing.size() << " directories there before");
        test::TempDir case_home;
        for (const auto& name : c.existing) {
            fs::create_directories(case_home / name);
            fs::permissions(case_home / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                    | fs::perms::others_read | fs::perms::others_exec);
        }
        auto env = environment();
        env["HOME"] = case_home.path().string();
        mode_t old = ::umask(c.umask);
        test::Child program({ VAKRI_PROGRAM }, env, case_home / "out", case_home / "err");
        ::umask(old);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(case_home / ".config/autostart/Vakri Printer.desktop"); }))
            << test::read_file(case_home / "err");
        // The window state is saved on the way out, into a directory of its own.
        ::kill(program.pid(), SIGTERM);
        ASSERT_EQ(program.wait_for(30s), 0) << test::read_file(case_home / "err");
        ASSERT_TRUE(fs::exists(case_home / ".config/com.vakri.cloud.print/window-state.json"));

        auto data = case_home / ".local/share/com.vakri.cloud.print";
        std::vector<fs::path> made;
        for (auto it = fs::recursive_directory_iterator(case_home.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_directory() || it->is_symlink())
                continue;
            if (it->path() == data)
                it.disable_recursion_pending();
            auto relative = fs::relative(it->path(), case_home.path()).string();
            if (std::find(c.existing.begin(), c.existing.end(), relative) == c.existing.end())
                made.push_back(it->path());
        }
        for (const char* expected : { ".config", ".config/autostart", ".config/com.vakri.cloud.print", ".local/share",
                 ".local/share/com.vakri.cloud.print", ".local/state/com.vakri.cloud.print/logs" })
            EXPECT_TRUE(fs::is_directory(case_home / expected)) << expected;
        for (const auto& path : made)
            EXPECT_EQ(mode_of(path), fs::perms::owner_all) << path;
        for (const auto& name : c.existing)
            EXPECT_EQ(mode_of(case_home / name), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                    | fs::perms::others_read | fs::perms::others_exec) << name;
    }
}

struct FatalCase {
    const char* name;
    std::function<void(const fs::path& home, std::map<std::string, std::string>& env)> prepare;
    const char* stderr_starts;
};

TEST_F(Program, FatalStopsOfStartUpLeaveTheFilesAsTheyWere)
{
    const FatalCase cases[] = {
        { "a file where the data directory belongs",
            [](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / ".local/share");
                std::ofstream(home / ".local/share/com.vakri.cloud.print") << "not a directory";
            },
            "db open: " },
        { "an agent.db that is not a database",
            [](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / ".local/share/com.vakri.cloud.print");
                std::ofstream(home / ".local/share/com.vakri.cloud.print/agent.db") << std::string(4096, 'x');
            },
            "db open: " },
        { "no place for the data directory",
            [](const fs::path& home, std::map<std::string, std::string>& env) {
                env.erase("HOME");
                env["XDG_STATE_HOME"] = (home / "state").string();
                env["XDG_CONFIG_HOME"] = (home / "config").string();
                env["XDG_DATA_HOME"] = "relative/dir";
            },
            "app data dir\n" },
        // The run failure names what failed.
        { "a file where the log directory belongs",
            [](const fs::path& home, std::map<std::string, std::string>&) {
                fs::create_directories(home / ".local/state");
                std::ofstream(home / ".local/state/com.vakri.cloud.print") << "not a directory";
            },
            "error while running application: create log directory " },
        { "no display",
            [](const fs::path&, std::map<std::string, std::string>& env) {
                env.erase("DISPLAY");
            },
            "error while running application: cannot open the display\n" },
    };
    for (const auto& c : cases) {
        // No instance is live (SetUp): whatever is at the path is an earlier test's leftover.
        ::unlink(SOCKET);
        test::TempDir case_home;
        auto env = environment();
        env["HOME"] = case_home.path().string();
        c.prepare(case_home.path(), env);
        std::map<fs::path, std::string> before;
        for (const auto& entry : fs::recursive_directory_iterator(case_home.path())) {
            if (entry.is_regular_file())
                before[entry.path()] = test::read_file(entry.path());
        }
        test::Child program({ VAKRI_PROGRAM }, env, case_home / "out", case_home / "err");
        auto status = program.wait_for(30s);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 1) << c.name;
        // Stops after the listener started (no display, the database) remove its socket too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(SOCKET))) << c.name << ": the socket was left behind";
        EXPECT_FALSE(fs::exists(fs::symlink_status(case_home / ".local/share/com.vakri.cloud.print" / fs::path(SOCKET).filename())))
            << c.name;
        auto text = test::read_file(case_home / "err");
        EXPECT_TRUE(text.starts_with(c.stderr_starts) || text.find(std::string("\n") + c.stderr_starts) != std::string::npos)
            << c.name << ": " << text;
        for (const auto& [path, content] : before)
            EXPECT_EQ(test::read_file(path), content) << c.name << ": " << path;
    }
}

TEST_F(Program, ACorruptDatabaseEndsTheLogWithTheFatalLine)
{
    // Started from the desktop or at login, the log file is where a user finds why nothing opened;
    // the update task, running beside start-up, must not write behind that line.
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "agent.db") << std::string(4096, 'x');
    auto& program = start();
    auto status = program.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);

    auto error = err();
    ASSERT_TRUE(error.starts_with("db open: ")) << error;
    auto fatal = error.substr(0, error.find('\n'));
    auto log = test::read_file(log_file());
    ASSERT_TRUE(log.ends_with("\n")) << log;
    auto last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\[[^\]]*\]\[[^\]]*\]\[vakri_print\]\[ERROR\]\[main/main\] db open: .*\n)"))) << last;
    EXPECT_EQ(last.substr(last.find("] db open: ") + 2), fatal + "\n");
    EXPECT_NE(log.find("DB path: "), std::string::npos);
}

// The X server goes away under the running agent (a session ending by taking the display with it):
// the agent ends with its line last in the log and on standard error, and no socket left behind.
TEST_F(Program, LosingTheDisplayEndsWithTheLineAndNoSocket)
{
    // A display of this test's own, which it can take away; the suite's is given back after.
    struct SuiteDisplay {
        ~SuiteDisplay() { ::setenv("DISPLAY", s_server->display().c_str(), 1); }
    } give_back;
    auto own_display = std::make_unique<test::XServer>();
    auto& program = start();
    ASSERT_NE(window(), 0u) << err();
    ASSERT_TRUE(fs::is_socket(SOCKET));
    ::setenv("DISPLAY", s_server->display().c_str(), 1);
    own_display.reset();

    auto status = program.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the agent runs on without its display";
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(SOCKET))) << "the socket was left behind";
    const std::string line = "error while running application: the connection to the display was lost";
    EXPECT_NE(err().find(line + "\n"), std::string::npos) << err();
    auto log = test::read_file(log_file());
    ASSERT_TRUE(log.ends_with("\n")) << log;
    EXPECT_TRUE(log.substr(log.rfind('\n', log.size() - 2) + 1).ends_with("] " + line + "\n")) << log;
}

} // namespace
} // namespace vakri
