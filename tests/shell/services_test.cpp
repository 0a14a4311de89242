#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/autostart.hpp"
#include "shell/single_instance.hpp"
#include "shell/support/process.hpp"
#include "shell/window_state.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::perms mode_of(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all)
{
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// ---- start at login ------------------------------------------------------------------------

// The entry's command, run the way a desktop session runs it: the program at the path is started,
// and nothing else, whatever the path holds. (A "%" is written as "%%", as field codes demand,
// but GLib looks the unexpanded path up before launching, so it is left out here.)
TEST(Autostart, TheEntryRunsExactlyTheProgramWhateverItsPath)
{
    const char* names[] = { "plain", "with blank", "quote\"d", "back\\slash", "dollar$HOME", "tick`id`",
        "semi;colon&amp", "it's" };
    for (const char* name : names) {
        test::TempDir dir;
        auto program = dir / name;
        auto marker = dir / "ran";
        write_file(program, "#!/bin/sh\necho \"$0 $#\" > '" + marker.string() + "'\n");
        auto entry = dir / "Vakri Printer.desktop";
        ASSERT_TRUE(Autostart("Vakri Printer", entry, program).enable().has_value()) << name;
        auto env = test::current_environment();
        test::Child launch({ "gio", "launch", entry.string() }, env);
        ASSERT_EQ(launch.wait_for(20s), 0) << name << "\n" << test::read_file(entry);
        ASSERT_TRUE(test::eventually([&] { return fs::exists(marker) && !test::read_file(marker).empty(); }, 10s)) << name;
        EXPECT_EQ(test::read_file(marker), program.string() + " 0\n") << name;
    }
}

TEST(Autostart, EnableDisableAndQueryTheEntry)
{
    test::TempDir dir;
    auto entry = dir / "autostart" / "Vakri Printer.desktop";
    Autostart autostart("Vakri Printer", entry, "/opt/vakri/vakri-print");
    EXPECT_EQ(autostart.is_enabled().value(), false);
    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled().value(), true);
    auto text = test::read_file(entry);
    EXPECT_NE(text.find("Name=Vakri Printer\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/vakri/vakri-print\"\n"), std::string::npos);
    ASSERT_TRUE(autostart.enable().has_value()) << "enabling twice is harmless";
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_EQ(autostart.is_enabled().value(), false);
    EXPECT_TRUE(autostart.disable().has_value()) << "disabling twice is harmless";
}

TEST(Autostart, APathThatCannotBeWrittenIsRefusedAndTheOldEntryKept)
{
    test::TempDir dir;
    auto entry = dir / "Vakri Printer.desktop";
    ASSERT_TRUE(Autostart("Vakri Printer", entry, "/opt/vakri/vakri-print").enable().has_value());
    auto before = test::read_file(entry);
    for (const char* program : { "/opt/vakri\n/evil", "/opt/vakri\r/x", "relative/vakri-print" }) {
        auto enabled = Autostart("Vakri Printer", entry, program).enable();
        ASSERT_TRUE(enabled.is_error()) << program;
        EXPECT_FALSE(enabled.error().message().empty());
        EXPECT_EQ(test::read_file(entry), before);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file is left";
}

TEST(LaunchAgent, PropertyListHasLabelProgramAndRunAtLoad)
{
    auto python = test::run_and_read({ "python3", "-c", "print('ok')" }, test::current_environment());
    if (python != "ok\n")
        GTEST_SKIP() << "python3 reads the property list; it is not here";
    test::TempDir dir;
    const fs::path program = "/Applications/Vakri Printer.app/Contents/MacOS/vakri-print <&> \"it's\"";
    write_file(dir / "agent.plist", launch_agent_plist("Vakri Printer", program));
    // A real property list reader, not our own.
    auto read = test::run_and_read({ "python3", "-c",
                                        "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                                        (dir / "agent.plist").string() },
        test::current_environment());
    auto json = nlohmann::json::parse(read, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << read;
    EXPECT_EQ(json, (nlohmann::json { { "Label", "Vakri Printer" }, { "ProgramArguments", { program.string() } }, { "RunAtLoad", true } }));
}

// ---- window state --------------------------------------------------------------------------

TEST(WindowStateFile, RoundTripKeepsEveryFieldAndOtherWindows)
{
    test::TempDir dir;
    auto path = dir / "state" / "window-state.json";
    EXPECT_FALSE(load_window_state(path, "main").value().has_value());
    WindowState main { -40, 25, 1024, 700, true, false, true, false };
    ASSERT_TRUE(save_window_state(path, "main", main).has_value());
    ASSERT_TRUE(save_window_state(path, "other", WindowState { 1, 2, 3, 4 }).has_value());
    auto loaded = load_window_state(path, "main");
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const auto& got = **loaded;
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height, got.maximized, got.fullscreen, got.visible, got.decorated),
        std::tie(main.x, main.y, main.width, main.height, main.maximized, main.fullscreen, main.visible, main.decorated));
    EXPECT_TRUE(load_window_state(path, "other").value().has_value());
    EXPECT_FALSE(load_window_state(path, "third").value().has_value());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WindowStateFile, AMalformedFileIsAnErrorThatNamesItAndIsLeftAsItWas)
{
    const std::string good = R"({"x":1,"y":2,"width":900,"height":700,"maximized":false,"fullscreen":false,"visible":true,"decorated":true})";
    auto with = [&](const std::string& from, const std::string& to) {
        auto text = good;
        return "{\"main\":" + text.replace(text.find(from), from.size(), to) + "}";
    };
    const std::string cases[] = { "", "not json", "[]", R"({"main":[]})", with("\"width\":900", "\"width\":\"900\""),
        with("\"width\":900", "\"width\":0"), with("\"width\":900", "\"width\":1e9"), with("\"x\":1", "\"x\":99999"),
        with("\"maximized\":false", "\"maximized\":0"), with(",\"decorated\":true", ""), std::string("{\"main\":\xff}") };
    for (const auto& text : cases) {
        test::TempDir dir;
        auto path = dir / "window-state.json";
        write_file(path, text, fs::perms::owner_read | fs::perms::owner_write);
        auto loaded = load_window_state(path, "main");
        ASSERT_TRUE(loaded.is_error()) << text;
        EXPECT_NE(loaded.error().message().find(path.string()), std::string::npos) << loaded.error().message();
        EXPECT_EQ(test::read_file(path), text);
    }
}

// ---- single instance -----------------------------------------------------------------------

constexpr uid_t NOBODY = 65534;

// Connects and sends `text`; true when the connection was made. A listener that refuses the peer
// may close before the text goes out, so whether it took anything is seen on its side.
bool connect_and_send(const fs::path& path, const std::string& text)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected)
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
    return connected;
}

bool connection_waiting(int listening)
{
    pollfd ready { listening, POLLIN, 0 };
    return ::poll(&ready, 1, 0) > 0;
}

// Runs `work` in a child process as the user nobody; its exit status.
int as_nobody(const std::function<int()>& work)
{
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(100);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SingleInstance : public ::testing::Test {
protected:
    fs::path socket_path() const { return dir / "si.sock"; }

    struct Received {
        std::mutex mutex;
        std::vector<SecondLaunch> launches;
        std::size_t count()
        {
            std::lock_guard lock(mutex);
            return launches.size();
        }
    };

    // A listener's callback that keeps each launch it is handed.
    static SecondLaunchCallback recording_into(std::shared_ptr<Received> received)
    {
        return [received = std::move(received)](SecondLaunch launch) {
            std::lock_guard lock(received->mutex);
            received->launches.push_back(std::move(launch));
        };
    }

    // What a crashed instance leaves: a socket file at `path` that nobody listens on.
    static bool leave_stale_socket(const std::string& path)
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }

    std::shared_ptr<SingleInstanceListener> listen(const std::shared_ptr<Received>& received)
    {
        auto listener = SingleInstanceListener::start(socket_path().string(), recording_into(received));
        EXPECT_TRUE(listener.has_value()) << listener.error().chain();
        return listener.has_value() ? *listener : nullptr;
    }

    test::TempDir dir;
};

TEST(SingleInstancePath, NamedAfterTheIdentifier)
{
    EXPECT_EQ(single_instance_socket_path("com.vakri.cloud.print"), "/tmp/com_vakri_cloud_print_si.sock");
    EXPECT_EQ(single_instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
}

TEST_F(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndDirectory)
{
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    SecondLaunch launch { { "/opt/vakri-print", "--x", "ü \xff" }, "/home/user/some dir" };
    ASSERT_TRUE(notify_running_instance(socket_path().string(), launch));
    ASSERT_TRUE(notify_running_instance(socket_path().string(), { {}, "/" }));
    ASSERT_TRUE(test::eventually([&] { return received->count() == 2; }));
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->launches[0].args[0], "/opt/vakri-print");
    EXPECT_EQ(received->launches[0].args[1], "--x");
    EXPECT_EQ(received->launches[0].cwd, "/home/user/some dir");
    EXPECT_TRUE(received->launches[1].args.empty());
}

TEST_F(SingleInstance, NoListenerMeansStartAsTheFirstAndAStaleSocketIsReplaced)
{
    EXPECT_FALSE(notify_running_instance(socket_path().string(), {}));
    {
        // A crashed instance: the socket file stays, nobody listens.
        ASSERT_TRUE(leave_stale_socket(socket_path().string()));
    }
    EXPECT_FALSE(notify_running_instance(socket_path().string(), {}));
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    ASSERT_TRUE(listener);
    EXPECT_TRUE(notify_running_instance(socket_path().string(), {}));
}

TEST_F(SingleInstance, ALiveListenerOrAForeignFileIsNeverTakenOver)
{
    auto received = std::make_shared<Received>();
    auto first = listen(received);
    auto second = SingleInstanceListener::start(socket_path().string(), [](SecondLaunch) { });
    EXPECT_TRUE(second.is_error());
    EXPECT_TRUE(notify_running_instance(socket_path().string(), {})) << "the first still listens";

    auto file = dir / "plain-file";
    write_file(file, "keep me");
    auto over_file = SingleInstanceListener::start(file.string(), [](SecondLaunch) { });
    ASSERT_TRUE(over_file.is_error());
    EXPECT_EQ(test::read_file(file), "keep me");
}

TEST_F(SingleInstance, MalformedHandOversAreIgnoredAndTheListenerGoesOn)
{
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    for (std::string junk : { std::string("not json"), std::string(R"({"args":"x","cwd":"/"})"), std::string(100000, 'a'), std::string() }) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path().c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    ASSERT_TRUE(notify_running_instance(socket_path().string(), { { "ok" }, "/" }));
    ASSERT_TRUE(test::eventually([&] { return received->count() == 1; }));
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->launches[0].args, std::vector<std::string> { "ok" });
}

TEST_F(SingleInstance, ReleaseClosesTheSocketAndRemovesItsPath)
{
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    listener->release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_FALSE(notify_running_instance(socket_path().string(), {}));
    auto next = listen(received);
    EXPECT_TRUE(next) << "a restarted program takes the socket again";
}

// The shell that the callback reaches is torn down right after release(): a hand-over being
// delivered must be finished when release() returns.
TEST_F(SingleInstance, ReleaseWaitsForAHandOverInProgress)
{
    std::promise<void> entered;
    std::promise<void> proceed;
    auto proceed_future = proceed.get_future().share();
    std::atomic<int> delivered { 0 };
    auto listener = SingleInstanceListener::start(socket_path().string(), [&](SecondLaunch) {
        entered.set_value();
        proceed_future.wait();
        ++delivered;
    });
    ASSERT_TRUE(listener.has_value()) << listener.error().chain();
    ASSERT_TRUE(notify_running_instance(socket_path().string(), { { "x" }, "/" }));
    entered.get_future().wait();

    std::promise<void> releasing;
    auto releasing_future = releasing.get_future();
    auto delivered_at_return = std::async(std::launch::async, [&] {
        releasing.set_value();
        (*listener)->release();
        return delivered.load();
    });
    releasing_future.wait();
    proceed.set_value();
    EXPECT_EQ(delivered_at_return.get(), 1);
}

// Another account must neither drive the running agent nor pass for it.
TEST_F(SingleInstance, APeerOfAnotherUserIsRefusedOnBothSides)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir.path().c_str(), 0777);
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    // Even with the socket opened up to everyone, the listener refuses the other user.
    ::chmod(socket_path().c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setuid(NOBODY) != 0)
            ::_exit(2);
        if (notify_running_instance(socket_path().string(), { { "driven" }, "/" }))
            ::_exit(0);
        // Past the look at the socket's owner: straight at the listener, which checks the peer.
        ::_exit(connect_and_send(socket_path(), R"({"args":["driven"],"cwd":"/"})") ? 1 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the other user's launch finds no instance of its own";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received->count(), 0u);
    listener->release();

    // The other way round: a listener of another user gets nothing from us.
    auto foreign_path = dir / "foreign.sock";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t foreign = ::fork();
    if (foreign == 0) {
        if (::setuid(NOBODY) != 0)
            ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, foreign_path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(foreign_path.c_str(), 0666);
        ::listen(fd, 4);
        (void)::write(ready[1], "r", 1);
        char go;
        (void)::read(done[0], &go, 1);
        // Once our side has given up, not even a connection may be waiting.
        ::_exit(connection_waiting(fd) ? 3 : 0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_FALSE(notify_running_instance(foreign_path.string(), { { "secret-arg" }, "/" }));
    (void)::write(done[1], "d", 1);
    ::waitpid(foreign, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign listener was connected to";
    for (int fd : { ready[0], ready[1], done[0], done[1] })
        ::close(fd);
}

class InstanceClaims : public SingleInstance {
protected:
    SingleInstancePlaces places() const { return { (dir / "shared/agent_si.sock").string(), dir / "own/data" }; }

    void SetUp() override
    {
        // Another account reaches the shared directory, as it reaches /tmp.
        ::chmod(dir.path().c_str(), 0711);
        fs::create_directories(dir / "shared");
        fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
    }

    // A launch that hands over waits for the answer, so it needs some patience; one expected to
    // find nobody listening is given none.
    InstanceClaim claim(const SecondLaunch& launch = { { "second" }, "/" }, std::chrono::milliseconds patience = 5s)
    {
        return claim_single_instance(places(), launch, patience);
    }

    std::shared_ptr<SingleInstanceListener> listen_at_places(const std::shared_ptr<Received>& received, const InstanceGuard& guard)
    {
        auto listener = SingleInstanceListener::start(places(), guard, recording_into(received));
        EXPECT_TRUE(listener.has_value()) << listener.error().chain();
        return listener.has_value() ? *listener : nullptr;
    }
};

// The lock decides, whatever sits at the socket path: a second claim while the first lives hands
// over (or, with nobody listening, fails and must end); once the first has gone the next is first.
TEST_F(InstanceClaims, TheLockDecidesWhoIsFirst)
{
    auto first = claim({ { "first" }, "/" });
    ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
    EXPECT_EQ(mode_of(places().own_dir), fs::perms::owner_all);
    EXPECT_EQ(claim({ { "second" }, "/" }, 0ms).kind, InstanceClaim::Kind::HandOverFailed) << "the first does not listen yet";

    auto received = std::make_shared<Received>();
    auto listener = listen_at_places(received, *first.guard);
    EXPECT_EQ(fs::status(places().fixed_socket).type(), fs::file_type::socket) << "a free fixed path is used";
    EXPECT_EQ(claim().kind, InstanceClaim::Kind::HandedOver);
    ASSERT_TRUE(test::eventually([&] { return received->count() == 1; }));

    // The first instance ends: its lock goes with it.
    listener.reset();
    first.guard.reset();
    auto next = claim();
    EXPECT_EQ(next.kind, InstanceClaim::Kind::First) << next.error;
}

// Two launches that race: exactly one is first, however they interleave.
TEST_F(InstanceClaims, RacingLaunchesMakeOneFirst)
{
    std::vector<std::future<InstanceClaim>> claims;
    for (int i = 0; i < 8; ++i)
        claims.push_back(std::async(std::launch::async, [this] { return claim({ { "second" }, "/" }, 0ms); }));
    // Every claim is kept until all have been made, so no guard is let go of in between.
    std::vector<InstanceClaim> made;
    for (auto& c : claims)
        made.push_back(c.get());
    int firsts = 0;
    for (const auto& c : made)
        firsts += c.kind == InstanceClaim::Kind::First ? 1 : 0;
    EXPECT_EQ(firsts, 1);
}

// Whatever another account (or a mistake) puts at the fixed path is never connected to, written
// or removed; the hand-over moves to a socket of the same name in the user's own directory.
TEST_F(InstanceClaims, AnythingButOurSocketAtTheFixedPathMovesTheHandOverToTheOwnDirectory)
{
    struct Case {
        const char* name;
        bool needs_root;
    };
    for (const Case c : { Case { "a link to a listening socket of ours", false }, Case { "a plain file", false },
             Case { "a link placed by another account", true }, Case { "another account's listening socket", true } }) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::getuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": needs root to act as another user\n";
            continue;
        }
        auto fixed = fs::path(places().fixed_socket);
        // The decoy: a socket of ours that must hear nothing (a user's D-Bus socket, say).
        auto decoy_path = dir / "decoy.sock";
        int decoy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, decoy_path.c_str());
        ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(decoy, 4), 0);
        std::string name = c.name;
        pid_t foreign = -1;
        int done[2] = { -1, -1 };
        if (name == "a link to a listening socket of ours") {
            fs::create_symlink(decoy_path, fixed);
        } else if (name == "a plain file") {
            write_file(fixed, "keep me", fs::perms::owner_read | fs::perms::owner_write);
        } else if (name == "a link placed by another account") {
            ASSERT_EQ(as_nobody([&] { return ::symlink(decoy_path.c_str(), fixed.c_str()) == 0 ? 0 : 1; }), 0);
        } else {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(done), 0);
            foreign = ::fork();
            if (foreign == 0) {
                if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
                    ::_exit(100);
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un at {};
                at.sun_family = AF_UNIX;
                std::strcpy(at.sun_path, fixed.c_str());
                if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0)
                    ::_exit(101);
                ::chmod(fixed.c_str(), 0666);
                (void)::write(ready[1], "r", 1);
                char go;
                (void)::read(done[0], &go, 1);
                ::_exit(connection_waiting(fd) ? 3 : 0);
            }
            char byte;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            ::close(ready[1]);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(fixed.c_str(), &before), 0);

        auto first = claim({ { "first" }, "/" });
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
        auto received = std::make_shared<Received>();
        auto listener = listen_at_places(received, *first.guard);
        EXPECT_EQ(fs::status(places().own_dir / places().socket_name()).type(), fs::file_type::socket);
        auto second = claim({ { "second" }, "/home" });
        EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver) << second.error;
        ASSERT_TRUE(test::eventually([&] { return received->count() == 1; }));
        EXPECT_EQ(received->launches[0].cwd, "/home");

        EXPECT_LT(::accept(decoy, nullptr, nullptr), 0) << "the decoy was connected to";
        listener->release();
        struct stat after {};
        ASSERT_EQ(::lstat(fixed.c_str(), &after), 0) << "the thing at the fixed path was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (name == "a plain file") {
            EXPECT_EQ(test::read_file(fixed), "keep me");
        }
        if (foreign > 0) {
            (void)::write(done[1], "d", 1);
            int status = 0;
            ::waitpid(foreign, &status, 0);
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign listener was connected to";
            ::close(done[0]);
            ::close(done[1]);
        }
        ::close(decoy);
        fs::remove(fixed);
        fs::remove(decoy_path);
    }
}

// With no other place to go to, a data directory that cannot hold the lock ends the launch: the
// agent never runs without it.
TEST_F(InstanceClaims, AnUnusableOwnDirectoryOrLockFileWithNoOtherPlaceGivesNoLockAndIsLeftAlone)
{
    auto own = places().own_dir;
    fs::create_directories(own.parent_path());
    write_file(own, "not a directory");
    auto claimed = claim();
    EXPECT_EQ(claimed.kind, InstanceClaim::Kind::NoLock);
    EXPECT_FALSE(claimed.guard.has_value());
    EXPECT_EQ(test::read_file(own), "not a directory");
    fs::remove(own);

    fs::create_directories(own);
    auto target = dir / "target";
    write_file(target, "untouched");
    fs::create_symlink(target, places().lock_file());
    claimed = claim();
    EXPECT_EQ(claimed.kind, InstanceClaim::Kind::NoLock);
    EXPECT_NE(claimed.error.find(places().lock_file().string()), std::string::npos) << claimed.error;
    EXPECT_EQ(test::read_file(target), "untouched");
}

// A launch under a umask that takes the owner's own bits still makes its lock's places usable:
// it and every later launch, under any umask, take the lock. Root opens anything, so the launches
// are another account's, each in a forked child; the last one under an ordinary umask.
TEST_F(InstanceClaims, ALaunchUnderAUmaskThatTakesTheOwnersBitsLeavesPlacesLaterLaunchesCanUse)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        bool own; // the data directory, or only the private directory under a shared one
    };
    for (const Case c : { Case { "the data directory", true }, Case { "the private directory", false } }) {
        for (mode_t first_mask : { 0777, 0477, 0077 }) {
            SCOPED_TRACE(testing::Message() << c.name << ", first launch under umask " << std::oct << first_mask);
            test::TempDir root;
            ::chmod(root.path().c_str(), 0711);
            fs::create_directories(root / "home");
            fs::create_directories(root / "tmp");
            fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown((root / "home").c_str(), NOBODY, NOBODY), 0);
            }
            SingleInstancePlaces p { (root / "tmp/agent_si.sock").string(), c.own ? root / "home/data" : fs::path(), {},
                c.own ? fs::path() : root / "tmp/private" };
            for (mode_t mask : { first_mask, mode_t(0022) }) {
                EXPECT_EXIT(
                    {
                        if (::geteuid() == 0 && (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
                            std::_Exit(2);
                        ::umask(mask);
                        auto claimed = claim_single_instance(p, { { "launch" }, "/" }, 0ms);
                        std::fprintf(stderr, "%s\n", claimed.kind == InstanceClaim::Kind::First ? "first" : claimed.error.c_str());
                        std::_Exit(claimed.kind == InstanceClaim::Kind::First ? 0 : 1);
                    },
                    ::testing::ExitedWithCode(0), "first")
                    << "umask " << std::oct << mask;
            }
            auto held = c.own ? p.own_dir : p.private_dir;
            EXPECT_EQ(mode_of(held), fs::perms::owner_all);
        }
    }
}

// Where the lock goes in each set-up. Whatever the place, two launches give one first instance,
// and the second hands over to it through a socket beside the lock (the fixed path here is a file).
TEST_F(InstanceClaims, TheLockGoesToTheFirstPlaceThatCanHoldIt)
{
    struct Case {
        const char* name;
        bool needs_root;
        // Prepares the places; the data directory, a runtime directory and a private directory
        // (not yet made) are given.
        std::function<void(SingleInstancePlaces&)> prepare;
        // Where the lock is to be taken, as its directory resolved; empty: nowhere.
        std::function<fs::path(const SingleInstancePlaces&)> expected;
        std::vector<std::string> said; // in the line when nowhere
    };
    auto own = [](const SingleInstancePlaces& p) { return p.own_dir; };
    auto runtime = [](const SingleInstancePlaces& p) { return p.runtime_dir; };
    auto private_dir = [](const SingleInstancePlaces& p) { return p.private_dir; };
    auto nowhere = [](const SingleInstancePlaces&) { return fs::path(); };
    auto file_at_own_dir = [](SingleInstancePlaces& p) { write_file(p.own_dir, "not a directory"); };
    const Case cases[] = {
        { "a data directory of ours", false, [](SingleInstancePlaces&) { }, own, {} },
        { "the data directory a link to a directory of ours", false,
            [](SingleInstancePlaces& p) {
                auto real = p.own_dir.parent_path() / "moved" / "data";
                fs::create_directories(real);
                fs::create_symlink(real, p.own_dir);
            },
            [](const SingleInstancePlaces& p) { return p.own_dir.parent_path() / "moved" / "data"; }, {} },
        { "the data directory under a link to a directory of ours", false,
            [](SingleInstancePlaces& p) {
                auto real = p.own_dir.parent_path().parent_path() / "disk";
                fs::create_directories(real);
                fs::remove(p.own_dir.parent_path());
                fs::create_symlink(real, p.own_dir.parent_path());
            },
            own, {} },
        { "a data directory of ours writable by others, narrowed", false,
            [](SingleInstancePlaces& p) {
                fs::create_directories(p.own_dir);
                fs::permissions(p.own_dir, fs::perms::all);
            },
            own, {} },
        { "a file where the data directory belongs", false, file_at_own_dir, runtime, {} },
        { "the lock file a link", false,
            [](SingleInstancePlaces& p) {
                fs::create_directories(p.own_dir);
                write_file(p.own_dir.parent_path() / "target", "untouched");
                fs::create_symlink(p.own_dir.parent_path() / "target", p.lock_file());
            },
            runtime, {} },
        { "a lock file of another account", true,
            [](SingleInstancePlaces& p) {
                fs::create_directories(p.own_dir);
                write_file(p.lock_file(), "", fs::perms::owner_read | fs::perms::owner_write);
                ASSERT_EQ(::chown(p.lock_file().c_str(), NOBODY, NOBODY), 0);
            },
            runtime, {} },
        { "a data directory of another account", true,
            [](SingleInstancePlaces& p) {
                fs::create_directories(p.own_dir);
                ASSERT_EQ(::chown(p.own_dir.c_str(), NOBODY, NOBODY), 0);
            },
            runtime, {} },
        { "no data directory and no runtime directory", false,
            [](SingleInstancePlaces& p) {
                p.own_dir.clear();
                p.runtime_dir.clear();
            },
            private_dir, {} },
        { "a runtime directory writable by others", false,
            [&](SingleInstancePlaces& p) {
                file_at_own_dir(p);
                fs::permissions(p.runtime_dir, fs::perms::all);
            },
            private_dir, {} },
        { "a runtime directory of another account", true,
            [&](SingleInstancePlaces& p) {
                file_at_own_dir(p);
                ASSERT_EQ(::chown(p.runtime_dir.c_str(), NOBODY, NOBODY), 0);
            },
            private_dir, {} },
        { "a link where the private directory belongs", false,
            [&](SingleInstancePlaces& p) {
                file_at_own_dir(p);
                p.runtime_dir.clear();
                fs::create_directories(p.own_dir.parent_path() / "elsewhere");
                fs::create_symlink(p.own_dir.parent_path() / "elsewhere", p.private_dir);
            },
            nowhere, { "/single-instance.lock", "private is not a directory (a link or a file) and is not used" } },
        { "a private directory that another account made first", true,
            [&](SingleInstancePlaces& p) {
                file_at_own_dir(p);
                fs::permissions(p.runtime_dir, fs::perms::all);
                fs::create_directory(p.private_dir);
                ASSERT_EQ(::chown(p.private_dir.c_str(), NOBODY, NOBODY), 0);
            },
            nowhere, { "/single-instance.lock", "runtime is writable by others", "private was made by another account and is not used" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::getuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": needs root to act as another user\n";
            continue;
        }
        test::TempDir root;
        ::chmod(root.path().c_str(), 0711);
        SingleInstancePlaces p { (root / "agent_si.sock").string(), root / "home/data/com.vakri", root / "runtime", root / "private" };
        write_file(p.fixed_socket, "not a socket");
        fs::create_directories(p.own_dir.parent_path());
        fs::create_directories(p.runtime_dir);
        fs::permissions(p.runtime_dir, fs::perms::owner_all);
        c.prepare(p);
        if (::testing::Test::HasFatalFailure())
            return;
        auto expected = c.expected(p);

        auto first = claim_single_instance(p, { { "first" }, "/" }, 0ms);
        if (expected.empty()) {
            EXPECT_EQ(first.kind, InstanceClaim::Kind::NoLock) << first.error;
            for (const auto& text : c.said)
                EXPECT_NE(first.error.find(text), std::string::npos) << text << " in: " << first.error;
            EXPECT_EQ(first.error.find('\n'), std::string::npos) << "one line";
            continue;
        }
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
        struct stat held {};
        ASSERT_EQ(::fstat(first.guard->directory(), &held), 0);
        EXPECT_TRUE(fs::equivalent(fs::path("/proc/self/fd") / std::to_string(first.guard->directory()), expected));
        EXPECT_EQ(held.st_mode & 0777, 0700u) << "the directory that holds the lock is owner-only";
        EXPECT_EQ(claim_single_instance(p, { { "second" }, "/" }, 0ms).kind, InstanceClaim::Kind::HandOverFailed)
            << "a second launch finds the lock held";

        auto received = std::make_shared<Received>();
        auto listener = SingleInstanceListener::start(p, *first.guard, recording_into(received));
        ASSERT_TRUE(listener.has_value()) << listener.error().chain();
        EXPECT_TRUE(fs::is_socket(expected / p.socket_name()));
        auto second = claim_single_instance(p, { { "second" }, "/" }, 5s);
        EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver) << second.error;
        EXPECT_TRUE(test::eventually([&] { return received->count() == 1; }));
        EXPECT_EQ(test::read_file(p.fixed_socket), "not a socket");
        if (fs::exists(root / "home/data/target")) {
            EXPECT_EQ(test::read_file(root / "home/data/target"), "untouched");
        }
    }
}

// Two launches whose locks lie apart (another data directory) can both pass their claims before
// either listens. The one that then finds the other listening at the fixed path hands over to it;
// a stale socket there is no agent, and the launch listens there itself.
TEST_F(InstanceClaims, OfTwoLaunchesWhoseLocksLieApartTheOneListeningFirstIsTheAgent)
{
    for (bool first_listens : { true, false }) {
        SCOPED_TRACE(first_listens ? "the other launch listens at the fixed path" : "a stale socket at the fixed path");
        test::TempDir root;
        ::chmod(root.path().c_str(), 0711);
        SingleInstancePlaces first_places { (root / "agent_si.sock").string(), root / "first/data", {}, root / "private" };
        SingleInstancePlaces second_places = first_places;
        second_places.own_dir = root / "second/data";
        auto first = claim_single_instance(first_places, { { "first" }, "/" }, 0ms);
        auto second = claim_single_instance(second_places, { { "second" }, "/" }, 0ms);
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
        ASSERT_EQ(second.kind, InstanceClaim::Kind::First) << second.error;

        auto received = std::make_shared<Received>();
        auto keep = recording_into(received);
        InstanceListening agent;
        if (first_listens) {
            agent = listen_as_first(first_places, *first.guard, { { "first" }, "/" }, keep, 0ms);
            ASSERT_TRUE(agent.listener) << agent.error;
        } else {
            ASSERT_TRUE(leave_stale_socket(first_places.fixed_socket));
        }

        auto late = listen_as_first(second_places, *second.guard, { { "second" }, "/" }, keep, 5s);
        if (first_listens) {
            EXPECT_EQ(late.kind, InstanceClaim::Kind::HandedOver) << late.error;
            EXPECT_FALSE(late.listener);
            EXPECT_TRUE(test::eventually([&] { return received->count() == 1; }));
            EXPECT_FALSE(fs::exists(fs::symlink_status(second_places.own_dir / second_places.socket_name())))
                << "nothing listens beside the second lock";
        } else {
            EXPECT_EQ(late.kind, InstanceClaim::Kind::First) << late.error;
            ASSERT_TRUE(late.listener) << late.error;
            EXPECT_EQ(hand_over(first_places.fixed_socket, { { "third" }, "/" }, std::chrono::steady_clock::now() + 5s),
                HandOver::Accepted);
        }
    }
}

// Launches of one user need not agree on where the lock goes: the data directory's link moved, the
// runtime directory set for one only, another data directory. Each then takes a lock of its own,
// so a live instance at the fixed path is what keeps the second from running beside it; a stale
// socket there, or one of an instance that has ended, does not.
TEST_F(InstanceClaims, ALiveInstanceWhoseLockIsElsewhereTakesTheLaunch)
{
    struct Case {
        const char* name;
        // The first launch's places and then the second's; both given the same fixed path.
        std::function<void(const fs::path& root, SingleInstancePlaces& first, SingleInstancePlaces& second)> prepare;
    };
    const Case cases[] = {
        { "the data directory's link moved between the launches",
            [](const fs::path& root, SingleInstancePlaces& first, SingleInstancePlaces& second) {
                fs::create_directories(root / "disk-a");
                fs::create_directories(root / "disk-b");
                fs::create_symlink(root / "disk-a", first.own_dir);
                // The link moves to disk-b once the first has its lock, below.
                second.own_dir = first.own_dir;
            } },
        { "the runtime directory set for the first launch only",
            [](const fs::path& root, SingleInstancePlaces& first, SingleInstancePlaces& second) {
                write_file(first.own_dir, "not a directory");
                fs::create_directories(root / "runtime");
                fs::permissions(root / "runtime", fs::perms::owner_all);
                first.runtime_dir = root / "runtime";
                second.runtime_dir.clear();
            } },
        { "another data directory", [](const fs::path& root, SingleInstancePlaces&, SingleInstancePlaces& second) {
             second.own_dir = root / "elsewhere/data";
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        ::chmod(root.path().c_str(), 0711);
        fs::create_directories(root / "home");
        SingleInstancePlaces first_places { (root / "agent_si.sock").string(), root / "home/data", {}, root / "private" };
        SingleInstancePlaces second_places = first_places;
        c.prepare(root.path(), first_places, second_places);
        auto first = claim_single_instance(first_places, { { "first" }, "/" }, 0ms);
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
        if (fs::is_symlink(first_places.own_dir)) {
            fs::remove(first_places.own_dir);
            fs::create_symlink(root / "disk-b", first_places.own_dir);
        }
        auto received = std::make_shared<Received>();
        auto listener = SingleInstanceListener::start(first_places, *first.guard, recording_into(received));
        ASSERT_TRUE(listener.has_value()) << listener.error().chain();
        ASSERT_TRUE(fs::is_socket(first_places.fixed_socket));

        auto second = claim_single_instance(second_places, { { "second" }, "/" }, 5s);
        EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver) << second.error;
        EXPECT_TRUE(test::eventually([&] { return received->count() == 1; }));

        // The first is killed: its socket stays, nobody listens on it, and the next launch is
        // first wherever its lock is.
        (*listener)->release();
        first.guard.reset();
        ASSERT_TRUE(leave_stale_socket(first_places.fixed_socket));
        auto next = claim_single_instance(second_places, { { "next" }, "/" }, 0ms);
        EXPECT_EQ(next.kind, InstanceClaim::Kind::First) << next.error;
    }
}

// The socket beside the lock is reached through the directory's descriptor: a data directory far
// deeper than a socket path can name still takes hand-overs, and again after a failed restart.
TEST_F(InstanceClaims, TheSocketBesideTheLockServesWhateverTheDirectorysLength)
{
    auto deep = dir / std::string(60, 'h') / std::string(60, 'o') / ".local/share/com.vakri.cloud.print";
    SingleInstancePlaces p { places().fixed_socket, deep };
    write_file(p.fixed_socket, "another account's file");
    ASSERT_GT((deep / p.socket_name()).string().size(), sizeof(sockaddr_un::sun_path));
    auto first = claim_single_instance(p, { { "first" }, "/" }, 0ms);
    ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
    auto received = std::make_shared<Received>();
    auto listener = SingleInstanceListener::start(p, *first.guard, recording_into(received));
    ASSERT_TRUE(listener.has_value()) << listener.error().chain();
    EXPECT_TRUE(fs::is_socket(deep / p.socket_name()));
    auto second = claim_single_instance(p, { { "second" }, "/deep" }, 5s);
    EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver) << second.error;

    (*listener)->release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(deep / p.socket_name())));
    auto again = (*listener)->listen_again();
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_TRUE(fs::is_socket(deep / p.socket_name())) << "the listener made again binds beside the lock";
    auto third = claim_single_instance(p, { { "third" }, "/deeper" }, 5s);
    EXPECT_EQ(third.kind, InstanceClaim::Kind::HandedOver) << third.error;
    ASSERT_TRUE(test::eventually([&] { return received->count() == 2; }));
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->launches[0].cwd, "/deep");
    EXPECT_EQ(received->launches[1].cwd, "/deeper");
}

// A socket at `path` that listens with the given queue and never accepts: what a stopped or hung
// instance is to a launch.
int never_accepting(const fs::path& path, int backlog)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0)
        return -1;
    return fd;
}

// Connects to `path` without waiting; the descriptor, or -1 when the queue is full.
int connect_without_waiting(const fs::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// While the lock is held, a launch facing an instance that takes nothing ends once its patience
// has run out, with its line; one that the instance refuses ends at once. Never as handed over.
TEST_F(InstanceClaims, AHandOverThatIsNotTakenEndsTheLaunchInTime)
{
    struct Case {
        const char* name;
        // Puts the listener at the fixed path; what it returns is kept until the case ends.
        std::function<std::shared_ptr<void>(const fs::path& socket)> listen;
        SecondLaunch launch;
        InstanceClaim::Kind kind;
        std::string line;
    };
    const std::string no_hand_over = "another instance of the agent is running and took no hand-over; this launch ends";
    auto closer = [](std::vector<int> fds) {
        return std::shared_ptr<void>(nullptr, [fds](void*) {
            for (int fd : fds)
                ::close(fd);
        });
    };
    const Case cases[] = {
        { "stopped: a socket that never accepts",
            [&](const fs::path& socket) { return closer({ never_accepting(socket, 8) }); }, { { "x" }, "/" },
            InstanceClaim::Kind::HandOverFailed, no_hand_over },
        { "stopped, its queue full",
            [&](const fs::path& socket) {
                std::vector<int> fds { never_accepting(socket, 0) };
                for (int fd; (fd = connect_without_waiting(socket)) >= 0 && fds.size() < 64;)
                    fds.push_back(fd);
                return closer(fds);
            },
            { { "x" }, "/" }, InstanceClaim::Kind::HandOverFailed, no_hand_over },
        { "accepts and never answers",
            [&](const fs::path& socket) {
                int listening = never_accepting(socket, 8);
                auto stop = std::make_shared<std::atomic<bool>>(false);
                auto peers = std::make_shared<std::vector<int>>();
                auto server = std::make_shared<std::thread>([listening, stop, peers] {
                    while (!*stop) {
                        pollfd ready { listening, POLLIN, 0 };
                        if (::poll(&ready, 1, 50) > 0)
                            peers->push_back(::accept(listening, nullptr, nullptr));
                    }
                });
                return std::shared_ptr<void>(nullptr, [=](void*) {
                    *stop = true;
                    server->join();
                    for (int fd : *peers)
                        ::close(fd);
                    ::close(listening);
                });
            },
            { { "x" }, "/" }, InstanceClaim::Kind::HandOverFailed, no_hand_over },
        { "refuses an oversized hand-over",
            [&](const fs::path& socket) {
                auto listener = SingleInstanceListener::start(socket.string(), [](SecondLaunch) { ADD_FAILURE() << "taken"; });
                EXPECT_TRUE(listener.has_value());
                return std::shared_ptr<void>(listener.has_value() ? *listener : nullptr);
            },
            { { std::string(70 * 1024, 'a') }, "/" }, InstanceClaim::Kind::HandOverRefused,
            "the running agent refused the hand-over; this launch ends" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        SingleInstancePlaces p { (root / "si.sock").string(), root / "own" };
        auto first = claim_single_instance(p, { { "first" }, "/" }, 0ms);
        ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
        auto listening = c.listen(p.fixed_socket);
        ASSERT_TRUE(fs::is_socket(p.fixed_socket));
        constexpr auto patience = 1500ms;
        auto claimed = std::async(std::launch::async, [&] { return claim_single_instance(p, c.launch, patience); });
        // Far past the patience: a launch still waiting then hangs.
        ASSERT_EQ(claimed.wait_for(patience + 15s), std::future_status::ready) << "the launch hangs";
        auto second = claimed.get();
        EXPECT_EQ(second.kind, c.kind);
        EXPECT_EQ(second.error, c.line);
    }
}

// The listener serves one peer at a time: a process of the user that starts a hand-over and never
// finishes it holds it up for a bounded while, after which the next launch is served.
TEST_F(SingleInstance, APeerThatNeverFinishesHoldsTheListenerUpOnlyForAWhile)
{
    auto received = std::make_shared<Received>();
    auto listener = listen(received);
    int slow = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> stop { false };
    std::atomic<bool> dropped { false };
    // A byte now and then, so no single read waits long, and never the end of the message.
    std::thread trickle([&] {
        const char* text = R"({"args":["slow"],"cwd":"/)";
        for (std::size_t i = 0; !stop; ++i) {
            char byte = i < std::strlen(text) ? text[i] : ' ';
            if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) {
                dropped = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(200ms); // the listener is busy with the slow peer
    auto handed = hand_over(socket_path().string(), { { "next" }, "/next" }, std::chrono::steady_clock::now() + 20s);
    EXPECT_EQ(handed, HandOver::Accepted);
    EXPECT_TRUE(test::eventually([&] { return dropped.load(); }, 5s)) << "the slow peer is let go of";
    stop = true;
    trickle.join();
    ::close(slow);
    ASSERT_TRUE(test::eventually([&] { return received->count() == 1; }));
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->launches[0].cwd, "/next");
}

// The agent's child processes (the web view's helpers, a restarted agent) must not carry the lock:
// a helper outliving the agent would keep every later launch from starting.
TEST_F(InstanceClaims, TheLockDoesNotReachAnotherProgram)
{
    auto first = claim();
    ASSERT_EQ(first.kind, InstanceClaim::Kind::First) << first.error;
    int exec_done[2];
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(exec_done[1]);
    char byte;
    ASSERT_EQ(::read(exec_done[0], &byte, 1), 0) << "the child has replaced itself";
    ::close(exec_done[0]);
    first.guard.reset();
    auto next = claim();
    EXPECT_EQ(next.kind, InstanceClaim::Kind::First) << "the running program holds no lock";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace
} // namespace vakri
