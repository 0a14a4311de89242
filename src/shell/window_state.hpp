#pragma once

// The window-state file: per window label, the last normal size and position and whether the
// window was maximized, full-screen, visible and decorated. Saved when the window closes, read
// before it is first shown. No GTK here; the window applies the values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

struct WindowState {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorated = true;
};

// $XDG_CONFIG_HOME/com.vakri.cloud.print/window-state.json (~/.config when the variable is unset).
[[nodiscard]] Result<std::filesystem::path> default_window_state_path();

// None when the file or the label's entry does not exist; an error, naming the file, when the
// file cannot be read or holds anything but a well-formed state. The file is never changed here.
[[nodiscard]] Result<std::optional<WindowState>> load_window_state(const std::filesystem::path& path, std::string_view label);

// Replaces the label's entry and keeps the others; a file that cannot be read is replaced whole.
[[nodiscard]] Result<void> save_window_state(const std::filesystem::path& path, std::string_view label, const WindowState& state);

} // namespace vakri
