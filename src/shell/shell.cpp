#include "shell/shell.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <pthread.h>
#include <unistd.h>

#include <glib-unix.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/log_format.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "config/update_settings.hpp"
#include "shell/assets.hpp"
#include "shell/build_settings.hpp"
#include "shell/embedded.hpp"
#include "shell/glib_log.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace vakri {

void fatal_stop(std::string_view text)
{
    // The quick exit below runs no destructors: a socket left behind would keep later launches
    // knocking at a door nobody answers.
    release_single_instance();
    // Started from the desktop or at login, the log file is the only place a user can find why.
    log_last_line(text);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::_Exit(1);
}

void end_process(int status)
{
    release_single_instance();
    flush_log();
    std::fflush(nullptr);
    std::_Exit(status);
}

namespace {

// The one shell of the process: reached from posted work, which may outlive `run` only by
// being dropped with the main loop.
ShellBuilder::Runtime* s_runtime = nullptr;

void emit_on_main_thread(std::string event, std::string payload);

class ShellAppHandle final : public AppHandle {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override
    {
        emit_on_main_thread(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

} // namespace

struct ShellBuilder::Runtime final : Shell {
    bool logging = false;
    std::optional<SecondInstanceHandler> second_instance;
    bool window_state = false;
    bool dialogs = false;
    bool autostart = false;
    SetupHook hook;
    CommandHandler commands;

    AppConfig app_config;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ShellAppHandle> app = std::make_shared<ShellAppHandle>();
    std::unique_ptr<MainWindow> window;

    void manage(std::shared_ptr<AppState> managed) override { state = std::move(managed); }
    std::shared_ptr<AppHandle> handle() override { return app; }
    const AppConfig& config() const override { return app_config; }

    void focus_window(std::string label) override
    {
        post([label = std::move(label)] {
            auto* self = s_runtime;
            if (self == nullptr || !self->window || self->window->window() == nullptr || self->window->label() != label) {
                main_log().error("no main window");
                return;
            }
            // Focus only: the window is neither shown, nor raised from the minimized state, nor moved.
            GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(self->window->window()));
            if (native == nullptr)
                return;
            guint32 time = GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
            gdk_window_focus(native, time);
        });
    }
};

namespace {

void emit_on_main_thread(std::string event, std::string payload)
{
    post([event = std::move(event), payload = std::move(payload)] {
        if (s_runtime != nullptr && s_runtime->window) {
            if (auto* bridge = s_runtime->window->bridge())
                bridge->emit(event, payload);
        }
    });
}

// WebKit's web and network processes, children of this one, whose names WebKit gives them.
bool web_helpers_running()
{
    std::error_code error;
    const auto self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold spaces and brackets, so it ends at the last ')'.
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (parent == self && state != "Z" && state != "X" && stat.compare(open + 1, 6, "WebKit") == 0)
            return true;
    }
    return false;
}

// The network process writes the page's local storage out when this process lets go of the web
// context, and ends when it has. A helper that outlives us can be ended with our session or
// process group before it has written, so we wait for the helpers, but not forever.
void wait_for_web_helpers()
{
    constexpr auto WEB_HELPERS_WAIT = std::chrono::seconds(5);
    auto deadline = std::chrono::steady_clock::now() + WEB_HELPERS_WAIT;
    while (web_helpers_running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            main_log().warn("the web view's processes have not ended; leaving without them");
            return;
        }
        // WebKit tears its side down from the main loop.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(10'000);
    }
}

// A logout or a service manager ends the program with SIGTERM or SIGHUP, a terminal with SIGINT.
// The first of them leaves the way closing the window does (the window state saved, the page's
// storage written, the log flushed); it is handled from the main loop, and from then on the
// signals have their start-up disposition again, so a second one ends the process at once.
constexpr int END_SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };

// The dispositions found at start. One that was ignored (SIGHUP under nohup, SIGINT in a
// background job of a script) is never watched: whoever started us asked for it to be ignored.
struct sigaction s_start_disposition[std::size(END_SIGNALS)];
bool s_watched[std::size(END_SIGNALS)] = {};

// Set by the first end signal; start-up that is still under way then leaves instead of entering
// the main loop. Main thread only.
bool s_end_requested = false;

gboolean on_end_signal(gpointer data);

void watch_end_signals()
{
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) {
        ::sigaction(END_SIGNALS[i], nullptr, &s_start_disposition[i]);
        s_watched[i] = s_start_disposition[i].sa_handler != SIG_IGN;
        if (s_watched[i])
            g_unix_signal_add(END_SIGNALS[i], on_end_signal, GINT_TO_POINTER(END_SIGNALS[i]));
    }
}

void restore_start_end_signals()
{
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) {
        if (s_watched[i])
            ::sigaction(END_SIGNALS[i], &s_start_disposition[i], nullptr);
    }
}

gboolean on_end_signal(gpointer data)
{
    if (std::exchange(s_end_requested, true)) {
        // A second signal that reached the main loop before the first one's defaults took over.
        int signum = GPOINTER_TO_INT(data);
        std::signal(signum, SIG_DFL);
        std::raise(signum);
        return G_SOURCE_REMOVE;
    }
    // No later launch hands over to an instance that is leaving, and a second signal, which
    // ends the process at once, leaves no socket behind.
    release_single_instance();
    restore_start_end_signals();
    // Before the main loop runs, `run` sees the request and leaves in place of entering it.
    if (gtk_main_level() > 0 && s_runtime != nullptr && s_runtime->window)
        s_runtime->window->close_now();
    return G_SOURCE_REMOVE;
}

// The X server went away (a session that ends by taking the display with it). Xlib would end the
// process from inside itself, with no line in the log and the socket left behind.
int on_display_lost(Display*)
{
    fatal_stop("error while running application: the connection to the display was lost");
}

// How long a second launch keeps trying while the running instance is starting or ending.
constexpr auto HAND_OVER_PATIENCE = std::chrono::seconds(10);

std::string current_directory()
{
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

} // namespace

ShellBuilder::ShellBuilder() : m_runtime(std::make_unique<Runtime>()) { }
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::logging()
{
    m_runtime->logging = true;
    return *this;
}

ShellBuilder& ShellBuilder::single_instance(SecondInstanceHandler callback)
{
    m_runtime->second_instance = std::move(callback);
    return *this;
}

ShellBuilder& ShellBuilder::window_state()
{
    m_runtime->window_state = true;
    return *this;
}

ShellBuilder& ShellBuilder::dialogs()
{
    m_runtime->dialogs = true;
    return *this;
}

ShellBuilder& ShellBuilder::autostart()
{
    m_runtime->autostart = true;
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook)
{
    m_runtime->hook = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::commands(CommandHandler handler)
{
    m_runtime->commands = std::move(handler);
    return *this;
}

int ShellBuilder::run(AppConfig config, int argc, char** argv)
{
    Runtime& rt = *m_runtime;
    rt.app_config = std::move(config);
    s_runtime = &rt;

    // Logging comes first, but its file waits for the single-instance check: a launch that only
    // hands over must not apply the size rule to the file that the running instance writes to.
    std::optional<SingleInstancePlaces> places;
    std::optional<InstanceGuard> guard;
    std::string no_lock;
    SecondLaunch launch;
    if (rt.second_instance) {
        auto data = default_data_dir();
        places = single_instance_places(rt.app_config.identifier, data.has_value() ? *data : std::filesystem::path());
        launch = SecondLaunch { { argv, argv + argc }, current_directory() };
        auto claim = claim_single_instance(*places, launch, HAND_OVER_PATIENCE);
        switch (claim.kind) {
        case InstanceClaim::Kind::First:
            guard = std::move(claim.guard);
            break;
        case InstanceClaim::Kind::HandedOver:
            return 0;
        case InstanceClaim::Kind::HandOverFailed:
        case InstanceClaim::Kind::HandOverRefused:
            // A second agent would print every job twice: this launch ends all the same.
            std::fprintf(stderr, "%s\n", claim.error.c_str());
            return 1;
        case InstanceClaim::Kind::NoLock:
            // Ends below, once the log can tell a user who started it from the desktop why.
            no_lock = claim.error;
            break;
        }
    }
    // From here on this launch is the one that runs: it creates files and its socket, which an
    // end signal's default action would leave behind.
    watch_end_signals();
    if (rt.logging) {
        auto directory = default_log_dir();
        auto set_up = directory.has_value() ? setup_logging({ *directory, true, true }) : Result<void>(std::move(directory).error());
        if (set_up.is_error())
            fatal_stop("error while running application: " + set_up.error().chain());
        route_glib_log();
    }
    // Never an agent without the lock: a second one beside it would print every job twice.
    if (!no_lock.empty())
        fatal_stop(no_lock);
    if (guard) {
        auto listening = listen_as_first(*places, *guard, launch,
            [&rt](SecondLaunch second) { (*rt.second_instance)(rt, std::move(second)); }, HAND_OVER_PATIENCE);
        switch (listening.kind) {
        case InstanceClaim::Kind::First:
            if (listening.listener)
                set_process_single_instance(std::move(listening.listener));
            else
                main_log().warn("single instance: a second launch cannot hand over: {}", listening.error);
            break;
        case InstanceClaim::Kind::HandedOver:
            return 0;
        default:
            fatal_stop(listening.error);
        }
        std::move(*guard).hold_until_exit();
    }

    WindowOptions options;
    if (rt.window_state) {
        auto path = default_window_state_path();
        if (path.has_value()) {
            auto loaded = load_window_state(*path, rt.app_config.window.label);
            if (loaded.is_error())
                main_log().error("{}; the window opens at its configured size", loaded.error().chain());
            else
                options.restore = *loaded;
            options.save = [path = *path, label = rt.app_config.window.label](const WindowState& state) {
                auto saved = save_window_state(path, label, state);
                if (saved.is_error())
                    main_log().error("{}", saved.error().chain());
            };
        }
    }
    options.native_script_dialogs = rt.dialogs;
    BridgeServices services;
    services.dialogs = rt.dialogs;
    if (rt.autostart) {
        auto entry = autostart_entry_path(rt.app_config.product_name);
        auto program = running_program();
        if (entry.has_value() && program.has_value())
            services.autostart.emplace(rt.app_config.product_name, *entry, *program);
        else
            main_log().warn("start at login is not available: {}", (entry.has_value() ? program.error() : entry.error()).chain());
    }

    if (!gtk_init_check(&argc, &argv))
        fatal_stop("error while running application: cannot open the display");
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetIOErrorHandler(on_display_lost);
    if (auto data = default_data_dir(); data.has_value())
        options.web_data_dir = *data / "webview";

    rt.window = std::make_unique<MainWindow>(rt.app_config, std::move(options),
        [&rt](CommandCall call) {
            if (!rt.commands)
                return false;
            return rt.commands(std::move(call), CommandContext { rt.state, rt.app });
        },
        std::move(services));
    rt.window->on_destroyed([] {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
    rt.window->show_and_load();
    if (rt.hook)
        rt.hook(rt);
    // A signal handled while start-up iterated the main context found no loop to end.
    if (s_end_requested)
        rt.window->close_now();
    else
        gtk_main();
    release_single_instance();
    restore_start_end_signals();
    // The window is gone; dropping it lets go of the web view's context and its website data.
    rt.window.reset();
    wait_for_web_helpers();
    flush_log();
    return 0;
}

Result<AppConfig> context_builder()
{
    auto config = TRY(build_app_config({ embedded::APP_JSON, embedded::PERMISSIONS_JSON, compiled_update_endpoint(),
        compiled_update_public_key(), VAKRI_DEV_SERVER_BUILD }));
    if (!config.use_dev_server && !load_asset("/" + config.window.page))
        return Error::formatted("the window's page {} is not among the embedded assets", config.window.page);
    return config;
}

Result<void> run_on_thread_with_stack(std::size_t stack_size, const char* name, std::function<void()> work)
{
    struct Start {
        const char* name;
        std::function<void()> work;
    };
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes); failed != 0)
        return Error::formatted("{} (os error {})", std::strerror(failed), failed);
    int status = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread {};
    auto* start = new Start { name, std::move(work) };
    if (status == 0) {
        status = pthread_create(&thread, &attributes,
            [](void* data) -> void* {
                std::unique_ptr<Start> start(static_cast<Start*>(data));
                set_thread_name(start->name);
                start->work();
                return nullptr;
            },
            start);
    }
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        delete start;
        return Error::formatted("{} (os error {})", std::strerror(status), status);
    }
    pthread_join(thread, nullptr);
    return {};
}

AppConfig create_context(const std::function<Result<AppConfig>()>& builder)
{
    std::optional<Result<AppConfig>> built;
    std::string abnormal;
    auto ran = run_on_thread_with_stack(CONTEXT_THREAD_STACK, "creating-generated-context", [&] {
        try {
            built.emplace(builder());
        } catch (const std::exception& ex) {
            abnormal = ex.what();
        } catch (...) {
            // Anything else escaping the thread would abort instead of giving status 101.
            abnormal = "the building ended abnormally";
        }
    });
    if (ran.is_error())
        fatal_stop("unable to create thread with 8MiB stack: " + ran.error().chain());
    if (!built || built->is_error()) {
        std::string line = "failed to create the generated application context: " + (built ? built->error().chain() : abnormal);
        log_last_line(line);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    return std::move(*built).value();
}

} // namespace vakri
