#pragma once

// The per-user places of the Linux build, the counterparts of the macOS folders: the application
// data directory (the database and the web view's storage) and the configuration directory (the
// window-state file and the start-at-login entry).

#include <filesystem>

#include "base/result.hpp"

namespace vakri {

inline constexpr const char* APP_IDENTIFIER = "com.vakri.cloud.print";
inline constexpr const char* PRODUCT_NAME = "Vakri Printer";

// $XDG_DATA_HOME/com.vakri.cloud.print, or ~/.local/share/... when the variable is unset or not
// absolute. An error when neither can be resolved.
[[nodiscard]] Result<std::filesystem::path> default_data_dir();

// $XDG_CONFIG_HOME, or ~/.config: the base under which the per-user configuration lives.
[[nodiscard]] Result<std::filesystem::path> user_config_base();

// Creates `directory` with its missing parents. Each directory made here is owner-only (0700)
// whatever the umask: a start-at-login directory that others can write to would let them add a
// program that runs as this user. Directories that exist keep their modes. An error when a part
// cannot be made or is not a directory.
[[nodiscard]] Result<void> create_owner_only_directories(const std::filesystem::path& directory);

} // namespace vakri
