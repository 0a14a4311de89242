#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vakri::test {

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A stand-in `lp` in a directory of its own: each run records its process id, its arguments, the
// mode and a copy of the file it was given under calls/<n>/, then runs the shell lines the test chose (exit with a
// status, kill itself, sleep). `use()` puts it first on the search path and points the temporary
// directory at tmp/, so a test sees every file printer output leaves behind.
class FakeLp {
public:
    FakeLp();

    void install(const std::string& after_recording = "exit 0");
    // PATH is bin/ followed by `rest_of_path` (the test's own PATH when nullopt).
    void use(std::optional<std::string> rest_of_path = std::nullopt);

    [[nodiscard]] std::size_t calls() const;
    [[nodiscard]] std::vector<std::filesystem::path> temporary_files() const;

    TempDir dir;

private:
    std::optional<ScopedEnv> m_path;
    std::optional<ScopedEnv> m_tmpdir;
};

// Stand-ins for an `lp` that does not queue the copy, each with the chain of the copy's failure
// under a time limit of FAILING_LP_LIMIT.
inline constexpr std::chrono::milliseconds FAILING_LP_LIMIT { 300 };
struct FailingLp {
    const char* name;
    const char* script;
    const char* chain;
};
inline constexpr FailingLp FAILING_LPS[] = {
    { "exits 1", "echo 'lp: printer or class does not exist' >&2; exit 1", "lp submit: lp exited with status 1" },
    { "is killed by a signal", "kill -9 $$", "lp submit: lp ended by signal 9" },
    // sleep ends at SIGTERM.
    { "runs past the limit", "exec sleep 30", "lp submit: lp still running after 300 ms; ended" },
};

} // namespace vakri::test
