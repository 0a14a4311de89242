#pragma once

// Giving the unpacked files their installed modes and flushing them to disk before the swap.

#include <filesystem>

#include <sys/types.h>

#include "base/result.hpp"

namespace vakri {

// The bits an installed entry keeps: no write for group or others, no set-id or sticky bit.
inline constexpr mode_t OWNER_ONLY_WRITE = 0755;

// Gives every entry below the directory `root` its installed mode and flushes it to disk, a
// directory after everything below it, so that a crash after the swap cannot leave empty files in
// the program. Every directory keeps its owner's write bit: moving a directory to another parent
// needs it, so an archive's 0555 directories would never install. Links stay as they are: the
// flush of their directory keeps them.
[[nodiscard]] Result<void> settle(const std::filesystem::path& root);

} // namespace vakri
