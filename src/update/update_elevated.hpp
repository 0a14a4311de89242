#pragma once

// Putting a staged bundle in place of the installed program with administrator rights, when this
// user may not replace it.

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "update/update_unpack.hpp"

namespace vakri {

// Copies the bundle beside the installed directory and swaps the two, keeping the old copy until
// the new one is in place. Every installed directory gets mode 0755 and every file 0644, or 0755
// where the archive gave it an execute bit, owned by root, whatever the caller's umask. Run as
// `elevation_program /bin/sh -c <fixed script> sh <bundle> <install_dir> <new copy> <old copy>`:
// the paths travel as arguments and are never part of the script text, and the script removes
// only the two copies it made, named after the staging directory.
[[nodiscard]] Result<void> swap_install_elevated(const StagedBundle& staged, const std::filesystem::path& install_dir,
    const std::string& elevation_program);

} // namespace vakri
