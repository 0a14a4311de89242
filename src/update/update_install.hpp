#pragma once

// Installing a verified update: unpack the archive beside the installed program, flush it to disk,
// exchange the two directories in one step, and restart into the new program. Nothing here checks signatures:
// callers pass only archives that have been verified.
//
// Everything blocks; the update task calls it on its own thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/update_limits.hpp"

namespace vakri {

// The points of an install at which a crash must still leave a program that runs.
enum class InstallStep {
    Unpacking, // after each entry written to the staging directory
    BeforeSwap,
    AfterSwap,
    BeforeCleanUp, // the old program is still in the staging directory
};

struct InstallTarget {
    // The directory that holds the running program and its data; replaced as a whole, and only
    // when its name is that of the archive's top-level directory, the bundle.
    std::filesystem::path install_dir;
    // The running program, inside `install_dir`, resolved at start-up.
    std::filesystem::path executable;
    // Runs the swap with administrator rights when `install_dir` cannot be replaced by this user.
    std::string elevation_program = "pkexec";
    // Called at each step of the direct path; tests end the process there. Empty otherwise.
    std::function<void(InstallStep)> at_step {};
};

// A directory of unpacked files that is removed with its contents when the object ends, unless
// the install consumed it.
class StagedBundle {
public:
    explicit StagedBundle(std::filesystem::path staging) : m_staging(std::move(staging)) { }
    ~StagedBundle();
    // Removes the staging directory now; logs, and returns, each path that could not be removed.
    std::vector<std::string> remove();
    StagedBundle(StagedBundle&& other) noexcept;
    StagedBundle& operator=(StagedBundle&&) = delete;
    StagedBundle(const StagedBundle&) = delete;
    StagedBundle& operator=(const StagedBundle&) = delete;

    // The temporary directory that holds the bundle (and, after a swap, the old program).
    [[nodiscard]] const std::filesystem::path& staging() const { return m_staging; }
    // The new program's directory: the archive's one top-level directory, unpacked.
    [[nodiscard]] const std::filesystem::path& bundle() const { return m_bundle; }
    void set_bundle(std::filesystem::path bundle) { m_bundle = std::move(bundle); }

private:
    std::filesystem::path m_staging;
    std::filesystem::path m_bundle;
};

// Unpacks a gzip-compressed tar archive held in memory into a new directory under `parent`. The
// archive must hold exactly one top-level directory (a leading "./" is the same tree), and only
// directories, regular files, hard links to regular files of the archive, and symbolic links that,
// followed through the archive's own links, end inside that directory. Everything is checked from
// the archive's headers before the first file is written, the bounds of `limits` included.
[[nodiscard]] Result<StagedBundle> unpack_update(std::string_view archive, const std::filesystem::path& parent,
    const UpdateLimits& limits = {});

// True when this user lacks the permission to rename `install_dir` within its parent. Any other
// refusal (a read-only file system, say) is an error: an administrator could not help.
[[nodiscard]] Result<bool> needs_elevation(const std::filesystem::path& install_dir);

// Removes what earlier attempts left beside `install_dir`: staging directories and the elevated
// swap's copies of this install. Logs one line naming each path that stays, and returns them.
std::vector<std::string> clean_up_leftovers(const std::filesystem::path& install_dir);

// Puts the staged bundle in place of the installed directory with one atomic exchange, then
// removes the old program (a failure there is logged). A file system without the exchange gets
// two renames, and a log line that says so; when the second rename fails the old directory is put
// back.
[[nodiscard]] Result<void> swap_install(StagedBundle& staged, const std::filesystem::path& install_dir,
    const std::function<void(InstallStep)>& at_step = {});

// The same swap, keeping the old copy until the new one is in place; the install directory gets
// mode 0755 and root's ownership. Run as `elevation_program /bin/sh -c <fixed script> sh <bundle> <install_dir>`: the
// paths travel as arguments and are never part of the script text.
[[nodiscard]] Result<void> swap_install_elevated(const StagedBundle& staged, const std::filesystem::path& install_dir,
    const std::string& elevation_program);

// Checks that the install directory is the program's own bundle (named as the archive's top-level
// directory) and that the new bundle holds the program to restart into, then unpacks and swaps.
[[nodiscard]] Result<void> install_update(std::string_view archive, const InstallTarget& target,
    const UpdateLimits& limits = {});

// The running program's path. Resolve it at start-up: after a swap it points into the old directory.
[[nodiscard]] Result<std::filesystem::path> running_executable_path();

// Flushes the log, runs `before_exec` (the shell closes the single-instance socket and unlinks its
// path there), marks every descriptor above standard error close-on-exec and replaces this process
// with `executable`. Returns only when the exec failed, after running `after_failed_exec` (the
// shell listens on the socket again there, so that later launches still hand over).
[[nodiscard]] Result<void> restart_into(const std::filesystem::path& executable, const std::function<void()>& before_exec,
    const std::function<void()>& after_failed_exec = {});

} // namespace vakri
