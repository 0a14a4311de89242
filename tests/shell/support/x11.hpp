#pragma once

// A test's view of the X server: finding the program's window and reading or changing what the
// window manager knows of it, as a user's desktop would.

#include <optional>
#include <string>
#include <vector>

namespace vakri::test {

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XClient {
public:
    XClient(); // connects to $DISPLAY
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    [[nodiscard]] bool window_manager_running();
    // The managed top-level windows whose title is exactly `title`.
    [[nodiscard]] std::vector<unsigned long> windows_titled(const std::string& title);
    // The client area in root coordinates.
    [[nodiscard]] std::optional<Geometry> geometry(unsigned long window);
    [[nodiscard]] unsigned long active_window();
    [[nodiscard]] bool has_state(unsigned long window, const char* state);
    // Asks the window manager, as a user would through the title bar.
    void maximize(unsigned long window);
    void move_resize(unsigned long window, const Geometry& geometry);
    void close(unsigned long window);
    void activate(unsigned long window);
    // The 32-bit items of a window property, such as the icon in _NET_WM_ICON; none when it is unset.
    [[nodiscard]] std::vector<unsigned long> cardinals(unsigned long window, const char* property);
    // The size hints the program gave: its minimum size.
    [[nodiscard]] std::optional<std::pair<int, int>> minimum_size(unsigned long window);
    // A plain top-level window of the test's own, shown at once; it lives as long as this client.
    unsigned long create_window(const std::string& title);
    // Saves the whole screen as a PNG.
    bool screenshot(const std::string& path);

private:
    void* m_display;
};

} // namespace vakri::test
