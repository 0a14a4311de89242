#pragma once

// Restarting into the installed program once an update is in place.

#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace vakri {

// The running program's path. Resolve it at start-up: after a swap it points into the old directory.
[[nodiscard]] Result<std::filesystem::path> running_executable_path();

// Flushes the log, runs `before_exec` (the shell closes the single-instance socket and unlinks its
// path there), marks every descriptor above standard error close-on-exec and replaces this process
// with `executable`. Returns only when the exec failed, after running `after_failed_exec` (the
// shell listens on the socket again there, so that later launches still hand over).
[[nodiscard]] Result<void> restart_into(const std::filesystem::path& executable, const std::function<void()>& before_exec,
    const std::function<void()>& after_failed_exec = {});

} // namespace vakri
