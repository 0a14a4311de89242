#pragma once

// Child processes for the shell's tests: a program started with an environment of the test's
// choosing, its output in files, ended with the test.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vakri::test {

class Child {
public:
    // Starts `argv` with exactly `env`; standard output and error go to the two files (or
    // /dev/null when empty).
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path out = {},
        std::filesystem::path err = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The exit status (128 + signal for a killed child), or none when it is still running then.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    [[nodiscard]] bool running();
    void terminate();
    // Waits until the child has ended without collecting it, so that what it left running can be
    // seen at that very moment. False when it still runs after `timeout`.
    bool wait_ended(std::chrono::milliseconds timeout);
    // Kills what is left in the child's process group (its helper processes).
    void end_group();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// The names of the processes of process group `group`, other than its leader, that are still
// running (not ended, and not ended and waiting to be collected).
std::vector<std::string> running_in_group(pid_t group);

// The process's environment as a map, to start a child from.
std::map<std::string, std::string> current_environment();

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        struct timespec pause { 0, 50'000'000 };
        nanosleep(&pause, nullptr);
    }
    return condition();
}

// Runs a command to completion and returns its standard output (an empty text when it fails).
std::string run_and_read(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// An X server of the test's own (Xvfb on a free display) with openbox as window manager, so
// maximizing and focus behave as on a desktop. Sets DISPLAY for this process.
class XServer {
public:
    XServer();
    ~XServer();
    [[nodiscard]] const std::string& display() const { return m_display; }

private:
    std::string m_display;
    std::optional<Child> m_server;
    std::optional<Child> m_window_manager;
};

} // namespace vakri::test
