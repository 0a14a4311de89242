#pragma once

// The one window "main": a GtkWindow holding a WebKitWebView that shows the embedded page through
// the "vakri" URL scheme (or, in development builds, the development server). Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/window_state.hpp"

namespace vakri {

struct WindowOptions {
    // The web view keeps its storage (the page's "language") here between runs; empty for a view
    // that keeps nothing.
    std::filesystem::path web_data_dir;
    // Restored over the configured size before the window is first shown.
    std::optional<WindowState> restore;
    // Called with the state to keep when the window is closed; none keeps nothing.
    std::function<void(const WindowState&)> save;
    // Show alert and confirm of the page as native message boxes.
    bool native_script_dialogs = true;
};

class MainWindow {
public:
    MainWindow(const AppConfig& config, WindowOptions options, Bridge::Dispatch dispatch, BridgeServices services);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Shows the window (unless the restored state says it was hidden) and loads the page.
    void show_and_load();

    [[nodiscard]] GtkWindow* window() const { return m_window; }
    [[nodiscard]] WebKitWebView* view() const { return m_view; }
    // None once the window has been destroyed.
    [[nodiscard]] Bridge* bridge() { return m_bridge.get(); }

    // The state that the window-state file keeps: the last normal geometry and the flags.
    [[nodiscard]] WindowState current_state() const;

    // Runs when the window has been destroyed (closed by the user or the system).
    void on_destroyed(std::function<void()> callback) { m_destroyed = std::move(callback); }

    // Saves the window state and destroys the window at once. Unlike a close request, which GTK
    // drops while a modal message box holds the input, this always ends the window: the way the
    // program leaves on a signal.
    void close_now();

    const std::string& label() const;

private:
    void create_view();
    void apply(const WindowState& state);
    void save_once();
    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);

    const AppConfig& m_config;
    WindowOptions m_options;
    GObjectPtr<WebKitWebContext> m_context;
    GtkWindow* m_window = nullptr; // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by the window
    std::unique_ptr<Bridge> m_bridge;
    Bridge::Dispatch m_dispatch;
    BridgeServices m_services;
    WindowState m_normal; // last size and position while neither maximized nor full-screen
    bool m_maximized = false;
    bool m_fullscreen = false;
    bool m_saved = false;
    std::function<void()> m_destroyed;
};

} // namespace vakri
