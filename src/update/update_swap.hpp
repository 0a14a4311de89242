#pragma once

// Putting a staged bundle in place of the installed program, when this user may replace it.

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "update/update_support.hpp"
#include "update/update_unpack.hpp"

namespace vakri {

// True when this user lacks the permission to rename `install_dir` within its parent. Any other
// refusal (a read-only file system, say) is an error: an administrator could not help.
[[nodiscard]] Result<bool> needs_elevation(const std::filesystem::path& install_dir);

// Puts the staged bundle in place of the installed directory with one atomic exchange, then
// removes the old program (a failure there is logged). A file system without the exchange gets
// two renames, and a log line that says so; when the second rename fails the old directory is put
// back.
[[nodiscard]] Result<void> swap_install(StagedBundle& staged, const std::filesystem::path& install_dir,
    const std::function<void(InstallStep)>& at_step = {});

} // namespace vakri
