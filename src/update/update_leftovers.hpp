#pragma once

// What an update leaves behind when it is ended before it finishes: its staging directory, beside
// the install (the direct path) or in the temporary directory (the elevated path). Each staging
// directory is marked for its install when it is made, and only a marked one is ever removed, so
// that nothing of the user's beside the program goes, whatever its name.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vakri {

// Makes a new staging directory under `parent` for an update of `install_dir` and marks it, before
// anything else is written into it, as this program's.
[[nodiscard]] Result<std::filesystem::path> make_staging_directory(const std::filesystem::path& parent,
    const std::filesystem::path& install_dir);

// Removes `path` and everything below it. A directory that its archive or the old program made
// read-only is opened to its owner first. Each path that stays is added to `failures` with the
// system's reason; its directories stay with it. Every step goes through the directory the walk
// holds and never follows a link: a leftover that becomes a link while it is removed must not
// lead the removal into another directory.
void remove_tree(const std::filesystem::path& path, std::vector<std::string>& failures);

// Removes the staging directories that earlier attempts at updating `install_dir` left beside it
// and in the temporary directory: those with the form and the mark that make_staging_directory
// gives them, and nothing else. Logs one line naming each path that stays, and returns them.
std::vector<std::string> clean_up_leftovers(const std::filesystem::path& install_dir);

} // namespace vakri
