/*
 * Starts programs with posix_spawnp, each leading its own process group, and follows them by
 * polling until an exit status can be stored. That stored status is shared state: once it is set,
 * the waiting calls answer from it and terminate() does nothing. The group id equals the child's
 * pid, so signals go to the negated pid and running_in_group() can look up the same number in
 * /proc. run_and_read() and XServer are built on Child and rely on its destructor to end what they
 * started.
 */
#include "shell/support/process.hpp"
#include "shell/support/x11.hpp"
#include "support/files.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vakri::test {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    // The result points into `texts`, so those strings must stay alive and unchanged while it is
    // used. The closing null is how exec finds the end of the list.
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path out,
    std::filesystem::path err)
{
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : env)
        env_texts.push_back(key + "=" + value);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto target = [](const std::filesystem::path& path) { return path.empty() ? std::string("/dev/null") : path.string(); };
    posix_spawn_file_actions_addopen(&actions, 1, target(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, target(err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so ending the child ends its web processes too.
    // The end signals at their defaults, whatever the runner was started with (under nohup it
    // ignores SIGHUP, as a background job SIGINT): a test that wants one ignored says so.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signum : { SIGHUP, SIGINT, SIGTERM })
        sigaddset(&defaults, signum);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's pid; every kill(-m_pid) here depends on
    // that.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Both lists are taken only once their strings are complete, since a growing vector would move
    // them.
    auto args = pointers(argv);
    auto envp = pointers(env_texts);
    // The error comes back as the return value, not in errno. `argv` needs at least one element,
    // the program to look up.
    int status = posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(status));
}

Child::~Child()
{
    terminate();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout)
{
    // A pid can be collected only once, so later calls must answer from the stored status.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks before looking at the clock, so a timeout of zero, as running() passes, still polls
    // once.
    do {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        ::usleep(20'000);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool Child::running()
{
    return !wait_for(std::chrono::milliseconds(0)).has_value();
}

void Child::terminate()
{
    if (m_pid <= 0 || m_status)
        return;
    ::kill(-m_pid, SIGTERM);
    // The signal reaches the whole group, but only the leader is waited for. If it ends in time,
    // helpers that ignored SIGTERM stay until end_group().
    if (!wait_for(std::chrono::seconds(5))) {
        ::kill(-m_pid, SIGKILL);
        wait_for(std::chrono::seconds(5));
    }
}

bool Child::wait_ended(std::chrono::milliseconds timeout)
{
    if (m_status)
        return true;
    // A pidfd turns readable when the process ends and leaves it uncollected, so wait_for() can
    // still fetch the status afterwards.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidfd < 0)
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    pollfd ended { pidfd, POLLIN, 0 };
    int ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    return ready == 1;
}

std::vector<std::string> running_in_group(pid_t group)
{
    std::vector<std::string> running;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only numeric entries are processes, and the one numbered like the group is its leader.
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == group)
            continue;
        // /proc/<pid>/stat: pid (comm) state ppid pgrp ...; the name may hold spaces and brackets.
        auto stat = read_file(entry.path() / "stat");
        // The first opening and the last closing bracket enclose the name: "42 (a) b) S 1 40"
        // gives "a) b", state S, parent 1 and group 40.
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        int process_group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &process_group) != 3)
            continue;
        if (process_group == group && state != 'Z' && state != 'X')
            running.push_back(stat.substr(open + 1, close - open - 1));
    }
    return running;
}

void Child::end_group()
{
    // Unlike terminate(), this also acts after the leader was collected, when only its helpers are
    // left.
    if (m_pid > 0)
        ::kill(-m_pid, SIGKILL);
}

std::map<std::string, std::string> current_environment()
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        // Splits at the first equals sign: "A=b=c" becomes key "A" with value "b=c".
        if (equals != std::string::npos)
            env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return env;
}

std::string run_and_read(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    char pattern[] = "/tmp/vakri-run-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        return {};
    ::close(fd);
    std::string output;
    {
        // The inner scope ends a child that ran past its 20 seconds before the file is removed.
        Child child(argv, env, pattern);
        if (child.wait_for(std::chrono::seconds(20)) == 0)
            output = read_file(pattern);
    }
    ::unlink(pattern);
    return output;
}

XServer::XServer()
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    auto env = current_environment();
    // Xvfb writes the display number it chose to the descriptor it is given: no fixed number.
    int writer = ::fcntl(fds[1], F_DUPFD, 40);
    ::close(fds[1]);
    // The duplicated descriptor stays open across exec, and the shell's own exec gives Xvfb the
    // pid that Child signals.
    m_server.emplace(std::vector<std::string> { "/bin/sh", "-c",
                         "exec Xvfb -displayfd " + std::to_string(writer) + " -screen 0 1280x1024x24 -nolisten tcp -noreset" },
        env);
    ::close(writer);
    std::string number;
    // With the writer closed on this side, an Xvfb that exits early ends the read instead of using
    // up the timeout. The 15 seconds apply to each byte.
    pollfd ready { fds[0], POLLIN, 0 };
    while (::poll(&ready, 1, 15000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    // Throwing here still destroys m_server, which ends the started process.
    if (number.empty())
        throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number;
    ::setenv("DISPLAY", m_display.c_str(), 1);
    // The map was filled before DISPLAY was set, so the window manager needs it added by hand.
    env["DISPLAY"] = m_display;
    m_window_manager.emplace(std::vector<std::string> { "openbox", "--sm-disable" }, env);
    // openbox announces itself on the root window once it manages windows.
    XClient client;
    eventually([&] { return client.window_manager_running(); }, std::chrono::seconds(10));
}

XServer::~XServer()
{
    // The window manager goes first, while its display still exists.
    m_window_manager.reset();
    m_server.reset();
}

} // namespace vakri::test
