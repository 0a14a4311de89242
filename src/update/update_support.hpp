#pragma once

// What the steps of installing an update share: the service's log, the texts of system errors,
// clean absolute paths, and the pieces of a walk over a directory tree that keeps only the deepest
// directory open. Everything blocks; the update task calls it on its own thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <sys/types.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vakri {

// The points of an install at which a crash must still leave a program that runs.
enum class InstallStep {
    Unpacking, // after each entry written to the staging directory
    BeforeSwap,
    AfterSwap,
    BeforeCleanUp, // the old program is still in the staging directory
};

// The self-update service's own logger.
spdlog::logger& update_service_log();

Error system_failure(std::string_view what, int error);

// An archive's names are the archive's choice: quoted, and cut when long.
std::string quoted_name(std::string_view name);

// `path` made absolute, without "." or "..", and without a final separator.
std::filesystem::path normalized(const std::filesystem::path& path);

Result<void> sync_directory(const std::filesystem::path& path);

// The names in the directory `dir_fd`, read from its start, without "." and "..".
Result<std::vector<std::string>> entry_names(int dir_fd, const std::filesystem::path& path);

// A directory being walked. The walks keep only the deepest one open and climb back through "..",
// so that an archive's depth costs no descriptors: one held per level ran out at about a thousand
// levels, which unpack without them.
struct WalkLevel {
    std::filesystem::path path;
    // The directory's name in the one above, and that one's identity, checked on the way back up.
    std::string name;
    dev_t parent_device = 0;
    ino_t parent_inode = 0;
    mode_t final_mode = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t failures_before = 0;
};

// The directory above `level`, as long as it is still the one the walk came from.
Result<UniqueFd> open_parent(int fd, const WalkLevel& level);

} // namespace vakri
