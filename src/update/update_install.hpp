#pragma once

// Installing a verified update: unpack the archive into a marked staging directory, check that it
// holds a program this machine runs, flush it to disk, exchange it with the installed program in
// one step (with administrator rights when this user may not), and restart into the new program.
// Nothing here checks signatures: callers pass only archives that have been verified. Each step
// has a header of its own, included here for the callers of the whole.
//
// Everything blocks; the update task calls it on its own thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/update_elevated.hpp"
#include "update/update_leftovers.hpp"
#include "update/update_limits.hpp"
#include "update/update_restart.hpp"
#include "update/update_support.hpp"
#include "update/update_swap.hpp"
#include "update/update_unpack.hpp"

namespace vakri {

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

// Checks that the install directory is the program's own bundle (named as the archive's top-level
// directory) and that the new bundle holds the program to restart into, one that this machine
// runs; then unpacks and swaps. Whatever fails before the swap leaves the installed program as it was.
[[nodiscard]] Result<void> install_update(std::string_view archive, const InstallTarget& target,
    const UpdateLimits& limits = {});

} // namespace vakri
