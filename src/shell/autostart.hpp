#pragma once

// Start at login. On Linux an XDG autostart entry, "<product>.desktop" under
// $XDG_CONFIG_HOME/autostart, whose command is the canonical path of the running program and
// nothing else; on macOS a per-user LaunchAgent property list, whose writer is here as well.
// Only the page switches it on; nothing in the program switches it off.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

// The entry's text. The path is quoted by the Desktop Entry rules, so no character of it can
// change the command; a path with control characters cannot be written and is an error.
[[nodiscard]] Result<std::string> desktop_entry_for(std::string_view name, const std::filesystem::path& program);

// A LaunchAgent property list with `Label`, `ProgramArguments` (the program alone) and `RunAtLoad`.
[[nodiscard]] std::string launch_agent_plist(std::string_view label, const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart/<name>.desktop (~/.config when the variable is unset).
[[nodiscard]] Result<std::filesystem::path> autostart_entry_path(std::string_view name);

// The canonical path of the running executable.
[[nodiscard]] Result<std::filesystem::path> running_program();

class Autostart {
public:
    Autostart(std::string name, std::filesystem::path entry, std::filesystem::path program)
        : m_name(std::move(name)), m_entry(std::move(entry)), m_program(std::move(program)) { }

    // Writes the entry whole (a temporary file renamed over it), so a crash leaves the old one.
    [[nodiscard]] Result<void> enable() const;
    [[nodiscard]] Result<void> disable() const;
    [[nodiscard]] Result<bool> is_enabled() const;

private:
    std::string m_name;
    std::filesystem::path m_entry;
    std::filesystem::path m_program;
};

// Writes `text` to `path` through a temporary file in the same directory and a rename.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode);

} // namespace vakri
