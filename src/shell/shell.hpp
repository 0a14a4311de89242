#pragma once

// The desktop layer as `main` sees it: shell services registered in order, a start-up hook, a
// command handler, and `run`, which starts them, opens the window "main" and runs the GTK main
// loop. No GTK type appears here.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.hpp"
#include "config/app_config.hpp"
#include "shell/single_instance.hpp"
#include "workers/app_handle.hpp"

namespace vakri {

// Writes `text` to standard error and ends the process with a failure status.
[[noreturn]] void fatal_stop(std::string_view text);

// Ends the process with `status` once `run` has returned: the log and the standard streams are
// flushed, and the libraries' exit-time clean-up is not run, since the detached worker and update
// threads may be inside them (OpenSSL frees its state under a TLS handshake in progress).
[[noreturn]] void end_process(int status);

// What the start-up hook and the single-instance callback get.
class Shell {
public:
    virtual ~Shell() = default;
    // Keeps the application state for the commands that ask for it. Main thread.
    virtual void manage(std::shared_ptr<AppState> state) = 0;
    // Sends events to the page; callable from any thread.
    virtual std::shared_ptr<AppHandle> handle() = 0;
    // Asks the window with this label to take the keyboard focus. Any thread; never waits.
    virtual void focus_window(std::string label) = 0;
    virtual const AppConfig& config() const = 0;
};

using SetupHook = std::function<void(Shell&)>;
using CommandHandler = std::function<bool(CommandCall, CommandContext)>;
using SecondInstanceHandler = std::function<void(Shell&, SecondLaunch)>;

class ShellBuilder {
public:
    ShellBuilder();
    ~ShellBuilder();

    // Standard output, then "<product>.log" in the per-user log directory; threshold info.
    ShellBuilder& logging();
    ShellBuilder& single_instance(SecondInstanceHandler callback);
    ShellBuilder& window_state();
    ShellBuilder& dialogs();
    ShellBuilder& autostart();
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& commands(CommandHandler handler);

    // Starts the services in the order of registration, opens the window, calls the start-up
    // hook and runs the main loop until the window is closed. A second launch that handed over
    // to the running instance returns 0 before any window exists.
    int run(AppConfig config, int argc, char** argv);

    struct Runtime;

private:
    std::unique_ptr<Runtime> m_runtime;
};

// The compiled-in configuration from the embedded texts and the build settings.
[[nodiscard]] Result<AppConfig> context_builder();

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes, named `name`, and waits for it.
// An error only when the thread cannot be created.
[[nodiscard]] Result<void> run_on_thread_with_stack(std::size_t stack_size, const char* name, std::function<void()> work);

// Builds the configuration on its own 8 MiB thread. A thread that cannot be created is a fatal
// stop; a configuration that cannot be built writes one line to standard error and exits with 101.
[[nodiscard]] AppConfig create_context(const std::function<Result<AppConfig>()>& builder = context_builder);

} // namespace vakri
