#pragma once

// The update task: once per start, look for a newer signed release, install it and restart into
// it. A failure is logged once and the agent goes on running the installed version.

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "update/self_update.hpp"

namespace vakri {

struct UpdateEnv {
    UpdaterConfig updater;
    // Holds the version last installed and its archive's signature ("update-installed-version" in
    // the data directory), so that an archive whose program is older than its manifest says is not
    // installed at every start, under one version or another.
    // Empty: nothing is recorded (the data directory is unknown).
    std::filesystem::path installed_version_file;
    // Replaces this process with the installed program; returns only when that failed. Tests put
    // a hook here.
    std::function<Result<void>()> restart;
};

// The production settings: the compiled-in endpoint and key, this build's version and platform,
// the install directory holding `executable`, the record of the installed version in the data
// directory, and the exec restart. `executable` is the running
// program's path resolved at start-up (running_executable_path). `before_restart` runs right
// before the exec: the shell closes the single-instance socket and unlinks its path there.
// `after_failed_restart` runs when the exec failed, before the failure is logged: the shell
// listens on the socket again there.
[[nodiscard]] UpdateEnv production_update_env(std::filesystem::path executable, std::function<void()> before_restart,
    std::function<void()> after_failed_restart = {});

// One attempt: check, download and install, restart. Success without a restart means there was
// no newer release (or a test's restart hook returned).
[[nodiscard]] Result<void> update(const UpdateEnv& env);

// Runs `update` and logs its failure. Blocks for the whole attempt.
void update_task(const UpdateEnv& env);

// What the start-up hook calls first: runs `update_task` on a detached task of its own and
// returns at once.
void spawn_update_task(UpdateEnv env);

} // namespace vakri
