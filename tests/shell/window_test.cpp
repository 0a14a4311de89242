// The window and the page bridge in a real web view, under an X server of the test's own.

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "commands/command_dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/support/process.hpp"
#include "shell/support/x11.hpp"
#include "shell/window.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vakri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one X server for the whole run. It has to be up before GTK is initialised, because
// gtk_init_check connects to a display and fails without one.
class XEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_server = std::make_unique<test::XServer>();
        // Set before any window is opened, so that TitleSizeAndMinimumOfTheWindow can check that
        // the variable is gone by the time a window is up.
        g_setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222", TRUE);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override { m_server.reset(); }

private:
    std::unique_ptr<test::XServer> m_server;
};

// For what a loaded machine can hold up for long (WebKit's processes writing to disk).
constexpr auto LOADED_MACHINE_WAIT = 120s;

// Runs the main loop until `condition` holds or the time is up.
template <typename Condition>
bool spin_until(Condition condition, std::chrono::milliseconds timeout = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The iteration does not block. When nothing was pending it returns FALSE and the right-hand
    // side sleeps for 5 ms, so the condition is checked often without keeping a core busy. A
    // condition that is never true turns this into a fixed wait during which the main loop still
    // runs.
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(5ms), true);
    // Asked once more, so that a condition met during the last pass still counts after the
    // deadline.
    return condition();
}

// Runs an async function body in the page and gives its result as JSON, or "error: ...".
std::string run_js(WebKitWebView* view, const std::string& body)
{
    // Shared between this call and its callback: the callback fills in the text first and sets
    // `done` last, which ends the wait below.
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    // The callback has to be a plain function pointer, so the lambda captures nothing and gets the
    // outcome through the user data argument.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) {
                outcome->text = std::string("error: ") + error->message;
                g_error_free(error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                // A value with no JSON form, such as undefined, gives a null string here. A
                // JavaScript string keeps its quotes, which is why the tests compare with texts
                // like "\"tr\"".
                outcome->text = json != nullptr ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            outcome->done = true;
        },
        &outcome);
    // The callback is delivered by the main loop, so the wait has to run that loop; blocking the
    // thread would keep the answer from ever arriving.
    if (!spin_until([&] { return outcome.done; }))
        return "error: timed out";
    return outcome.text;
}

// Gives each test a window with a loaded page, on a store and web data of its own in a temporary
// folder. Tests talk to the page through run_js and to the commands through invoke; both run the
// main loop while they wait, so GTK and WebKit events are handled in the meantime.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto built = context_builder();
        ASSERT_TRUE(built.has_value()) << built.error().chain();
        config = std::move(built).value();
        auto store = Store::open_at((dir / "agent.db").string());
        ASSERT_TRUE(store.has_value());
        state = std::make_shared<AppState>();
        state->store = std::make_shared<SharedStore>(std::move(store).value());
        open_window(dir / "webview");
    }

    // Apart from SetUp so that a test can open a second window on the same web data, as
    // StorageOfThePageSurvivesANewWebView does. The autostart entry points into the temporary
    // folder, which keeps the tests out of the user's own autostart files.
    void open_window(const fs::path& web_data)
    {
        WindowOptions options;
        options.web_data_dir = web_data;
        BridgeServices services;
        services.dialogs = true;
        services.autostart.emplace("Vakri Printer", dir / "autostart" / "Vakri Printer.desktop", "/opt/vakri/vakri-print");
        // The handler reads `state` through `this` when a command arrives, so the fixture has to
        // outlive the window.
        window = std::make_unique<MainWindow>(config, std::move(options),
            [this](CommandCall call) { return command_dispatcher(std::move(call), CommandContext { state, nullptr }); },
            std::move(services));
        window->show_and_load();
        // Loading is asynchronous, so the page is polled until it reports itself ready. If it
        // never does, the failure message shows the page's own failure text, else the text of its
        // body, else 'no page'.
        ASSERT_TRUE(spin_until([&] { return run_js(view(), "return window.vakriTest?.ready === true;") == "true"; }))
            << run_js(view(), "return window.vakriTest?.failure ?? document.body?.innerText ?? 'no page';");
    }

    void TearDown() override
    {
        // The window goes first, while the state its handler uses is still there; the short spin
        // then lets events left over from the teardown run before the next test.
        window.reset();
        spin_until([] { return false; }, 50ms);
    }

    WebKitWebView* view() { return window->view(); }
    // Posts the command as the page would and gives the bridge's answer or "rejected: " with the
    // reason. `cmd` is quoted as a JSON string, while `args_json` is pasted in as it is and so
    // must be a valid expression.
    std::string invoke(const std::string& cmd, const std::string& args_json = "{}")
    {
        // The answer's own text, as the bridge gave it, so the member order shows.
        auto text = run_js(view(), "try { return await window.webkit.messageHandlers.vakri.postMessage(JSON.stringify({cmd: "
                + nlohmann::json(cmd).dump() + ", args: " + args_json + "})); } catch (e) { return 'rejected: ' + (e.message ?? e); }");
        // run_js wraps the answer in a second layer of JSON, and parsing takes just that layer
        // off: "\"null\"" becomes null as text. Parsing does not throw; anything that is not a
        // JSON string, such as "error: timed out", is passed on unchanged.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : text;
    }

    // Declared first and so destroyed last: the store and the web data inside it are released
    // before the folder object goes.
    test::TempDir dir;
    AppConfig config;
    std::shared_ptr<AppState> state;
    std::unique_ptr<MainWindow> window;
};

TEST_F(Window, ThePageAndItsFilesComeFromTheEmbeddedAssets)
{
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "vakri://localhost/index.html");
    auto index = run_js(view(), "return await (await fetch('/index.html')).text();");
    // The fetched text comes back as JSON, so the file is quoted the same way before the two are
    // compared.
    EXPECT_EQ(index, nlohmann::json(test::read_file(fs::path(VAKRI_TEST_PAGE_DIR) / "index.html")).dump());
    auto png = run_js(view(), "const r = await fetch('/vakri-logo-2x.png'); return [r.headers.get('content-type'), (await r.arrayBuffer()).byteLength];");
    EXPECT_EQ(png, nlohmann::json({ "image/png", fs::file_size(fs::path(VAKRI_TEST_PAGE_DIR) / "vakri-logo-2x.png") }).dump());
    // A response with an error status would still resolve and give 'served'; only a fetch that
    // fails outright gives 'refused'.
    EXPECT_EQ(run_js(view(), "return (await fetch('/no-such-file.js').then(() => 'served', () => 'refused'));"), "\"refused\"");
    // The natural width is known only once the image has been decoded, so this covers more than
    // the file being served.
    EXPECT_EQ(run_js(view(), "return document.querySelector('img').naturalWidth;"), "280");
}

TEST_F(Window, CommandsAnswerThroughTheBridge)
{
    // The answer is compared as text, which also pins the order of its members.
    EXPECT_EQ(invoke("get_settings"), R"({"code":"","paired":"","uuid":""})");
    // A command with nothing to return still answers, with the JSON text null.
    EXPECT_EQ(invoke("save_settings", R"({"key":"uuid","value":"0b6a3f9e"})"), "null");
    EXPECT_EQ(invoke("get_settings"), R"({"code":"","paired":"","uuid":"0b6a3f9e"})");
    EXPECT_EQ(invoke("get_dlq_stats"), R"({"count":0,"running":false})");
    EXPECT_EQ(invoke("plugin:app|version"), "\"1.0.9\"");
    EXPECT_EQ(invoke("plugin:autostart|is_enabled"), "true") << "the page switched it on when it loaded";
}

TEST_F(Window, RefusalsNameTheCallAndChangeNothing)
{
    // Each case gives a command, its arguments and the whole text of the refusal, so the wording
    // is part of what is tested. The first three show that names have to match exactly, down to
    // case and a trailing space; port 65536 is one above the highest that fits.
    struct Case { const char* cmd; const char* args; const char* answer; };
    for (auto c : {
             Case { "get_setting", "{}", "rejected: command get_setting not found" },
             Case { "Get_settings", "{}", "rejected: command Get_settings not found" },
             Case { "get_settings ", "{}", "rejected: command get_settings  not found" },
             Case { "plugin:log|log", R"({"level":1,"message":"x"})", "rejected: plugin:log|log not allowed: the page has no permission for it" },
             Case { "plugin:shell|open", R"({"path":"/bin/sh"})", "rejected: plugin:shell|open not allowed: the page has no permission for it" },
             Case { "save_settings", R"({"key":"uuid","value":5})", "rejected: invalid argument value of command save_settings: invalid type: an integer, expected a string" },
             Case { "save_settings", "null", "rejected: invalid argument key of command save_settings: the arguments are null, not a JSON object" },
             Case { "test_printer_connection", R"({"host":"127.0.0.1","port":65536})", "rejected: invalid argument port of command test_printer_connection: invalid value: 65536, expected an integer from 0 to 65535" },
             Case { "plugin:dialog|message", R"({"message":"x","kind":"fatal"})", "rejected: invalid argument kind of plugin:dialog|message: expected \"info\", \"warning\" or \"error\"" },
         })
        EXPECT_EQ(invoke(c.cmd, c.args), c.answer) << c.cmd;
    // Posted directly, because invoke builds a well-formed message and could not send this one.
    EXPECT_EQ(run_js(view(), "try { await window.webkit.messageHandlers.vakri.postMessage('{not json'); return 'resolved'; } catch (e) { return e.message; }"),
        "\"malformed bridge message: expected a JSON object with \\\"cmd\\\" and \\\"args\\\"\"");
    // The save_settings calls above were refused, so uuid must still be empty.
    EXPECT_EQ(invoke("get_settings"), R"({"code":"","paired":"","uuid":""})");
}

TEST_F(Window, ManyCallsAreEachAnsweredOnce)
{
    // All 40 calls are started before any is awaited. Promise.all keeps the order of the calls
    // whatever order the answers come in, so an answer given to the wrong call would show up in
    // the joined string.
    auto answers = run_js(view(), R"(
        const calls = [];
        for (let i = 0; i < 40; ++i)
            calls.push(window.vakriTest.invoke(i % 2 ? 'get_dlq_stats' : 'no_such', {}).then(r => 'ok', e => 'no'));
        return (await Promise.all(calls)).join(''); )");
    // Even calls use an unknown command and fail, odd ones succeed, so the text starts "nooknook"
    // and is 80 characters long.
    std::string expected;
    for (int i = 0; i < 40; ++i)
        expected += i % 2 ? "ok" : "no";
    EXPECT_EQ(answers, nlohmann::json(expected).dump());
}

TEST_F(Window, EventsReachTheListenersAsData)
{
    window->bridge()->emit("auth-error", "null");
    window->bridge()->emit("not-listened", "1");
    // A payload that would break out of a script string if it were pasted into one.
    window->bridge()->emit("auth-error", R"({"x":"'); window.hacked = true; ('"})");
    // Three events were sent but two are expected, since the page has no listener for
    // "not-listened".
    ASSERT_TRUE(spin_until([&] { return run_js(view(), "return window.vakriTest.events.length;") == "2"; }));
    EXPECT_EQ(run_js(view(), "return window.vakriTest.events;"), R"([["auth-error",null],["auth-error",{"x":"'); window.hacked = true; ('"}]])");
    // Had the payload been run as script, it would have set window.hacked.
    EXPECT_EQ(run_js(view(), "return window.hacked === undefined;"), "true");

    // Once every listener has gone, nothing more arrives.
    EXPECT_EQ(invoke("plugin:event|unlisten", R"({"event":"auth-error"})"), "null");
    window->bridge()->emit("auth-error", "null");
    // There is no signal for an event that does not come, so a fixed time is given for it to show
    // up.
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(run_js(view(), "return window.vakriTest.events.length;"), "2");
    // The space and the semicolon make this an invalid event name, and the refusal says which
    // argument is at fault.
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"auth error; x"})"),
        "rejected: invalid argument event of plugin:event|listen: not an event name");
}

// A minimal HTTP peer on loopback that counts the requests it gets.
class CountingServer {
public:
    // The address leaves the port at 0, so the system picks a free one and getsockname reads it
    // back. The socket listens before the thread starts, so the URL can be used as soon as the
    // constructor returns.
    CountingServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_fd, 16);
        m_thread = std::thread([this] {
            for (;;) {
                int peer = ::accept(m_fd, nullptr, nullptr);
                // This is how the loop ends: the destructor shuts the listening socket down and
                // the blocked accept fails.
                if (peer < 0)
                    return;
                // Counted on accept, before anything is read, so a bare connection counts as well.
                ++m_requests;
                // The script in the reply would call the bridge if a foreign page were ever
                // loaded.
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 80\r\n\r\n"
                                     "<script>window.webkit.messageHandlers.vakri.postMessage('{\"cmd\":\"x\"}')</script>";
                (void)::send(peer, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(peer);
            }
        });
    }
    // On Linux the shutdown wakes the thread out of accept. It has to come before the join, which
    // would otherwise wait forever.
    ~CountingServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    [[nodiscard]] int requests() const { return m_requests; }

private:
    int m_fd = -1;
    int m_port = 0;
    // Written by the server's thread and read by the test's, hence atomic.
    std::atomic<int> m_requests { 0 };
    std::thread m_thread;
};

TEST_F(Window, ForeignPagesAreNeverLoaded)
{
    CountingServer server;
    // Quoted as JSON, so it can be pasted into the scripts below as a string literal.
    auto url = nlohmann::json(server.url()).dump();
    struct Case { const char* how; std::function<void()> attempt; };
    // Four ways a page can reach another address: embedding it, opening a window, navigating, and
    // posting a form. The attempts run one after another in the same page, so each needs the page
    // to have survived the one before.
    const Case cases[] = {
        { "an iframe", [&] { run_js(view(), "const f = document.createElement('iframe'); f.src = " + url + "; document.body.appendChild(f); return null;"); } },
        { "window.open", [&] { EXPECT_EQ(run_js(view(), "return window.open(" + url + ") === null;"), "true"); } },
        { "a link", [&] { run_js(view(), "window.location.href = " + url + "; return null;"); } },
        { "a form", [&] { run_js(view(), "const f = document.createElement('form'); f.action = " + url + "; f.method = 'post'; document.body.appendChild(f); f.submit(); return null;"); } },
    };
    for (const auto& c : cases) {
        c.attempt();
        // Success means that nothing happens, so each attempt gets a fixed time in which a request
        // could arrive.
        spin_until([] { return false; }, 700ms);
        // The count is never reset, so it has to stay at 0 through all the attempts. The address
        // is checked too, since the view could leave the page without a request reaching the
        // server.
        EXPECT_EQ(server.requests(), 0) << c.how;
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "vakri://localhost/index.html") << c.how;
    }
    EXPECT_EQ(invoke("get_settings"), R"({"code":"","paired":"","uuid":""})") << "our page still works";
}

// Waits for a visible message box among all of GTK's top-level windows, and gives null if none
// shows up in time. Box and page both need the main loop, which spin_until keeps running.
GtkMessageDialog* open_message_dialog()
{
    GtkMessageDialog* found = nullptr;
    spin_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_MESSAGE_DIALOG(item->data);
        }
        // Frees only the list; the windows in it still belong to GTK.
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

std::string dialog_text(GtkMessageDialog* dialog)
{
    gchar* text = nullptr;
    // g_object_get hands out a copy of the string, so it is freed below.
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

TEST_F(Window, MessageBoxesAreNative)
{
    // The page's call stays open until the box is closed.
    run_js(view(), "window.box = window.vakriTest.invoke('plugin:dialog|message', {message: 'Printer <b>%s</b> offline', title: 'Vakri', kind: 'warning'}).then(r => ['ok', r]); return null;");
    auto* dialog = open_message_dialog();
    ASSERT_NE(dialog, nullptr);
    // The message holds markup and a printf placeholder on purpose: either would change the text
    // if it were interpreted on the way to the box.
    EXPECT_EQ(dialog_text(dialog), "Printer <b>%s</b> offline") << "the text is shown as it is";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Vakri");
    // Stands in for the user's click and is what lets the promise kept in window.box resolve.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_EQ(run_js(view(), "return await window.box;"), R"(["ok",null])");

    // open_message_dialog takes any visible box, so the first one is answered before this one is
    // asked for.
    run_js(view(), "window.asked = window.vakriTest.invoke('plugin:dialog|confirm', {message: 'Disconnect?'}); return null;");
    dialog = open_message_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(run_js(view(), "return await window.asked;"), "false");
}

TEST_F(Window, AlertAndConfirmOfThePageAreNative)
{
    // Not awaited: the page's script stops in confirm() until the box is answered.
    webkit_web_view_evaluate_javascript(view(), "window.confirmed = confirm('Forget the pairing?');", -1, nullptr, nullptr,
        nullptr, nullptr, nullptr);
    // The call above only starts the script, so the box has to be waited for here.
    auto* dialog = open_message_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog_text(dialog), "Forget the pairing?");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // window.confirmed is assigned only after confirm() returns, a little after the response, so
    // it is polled.
    ASSERT_TRUE(spin_until([&] { return run_js(view(), "return window.confirmed;") == "true"; }));
}

TEST_F(Window, TitleSizeAndMinimumOfTheWindow)
{
    EXPECT_STREQ(gtk_window_get_title(window->window()), "Vakri Printer");
    // The size settles through events from the X server, so it is polled and not read once.
    ASSERT_TRUE(spin_until([&] {
        int width = 0, height = 0;
        gtk_window_get_size(window->window(), &width, &height);
        return width == 800 && height == 600;
    }));
    // A second connection beside GTK's own, so the hints and the icon are read as another program
    // on the display gets them.
    test::XClient x;
    auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window->window())));
    auto minimum = x.minimum_size(xid);
    ASSERT_TRUE(minimum.has_value());
    EXPECT_EQ(*minimum, std::make_pair(800, 600));

    // The compiled-in icon, as the window manager reads it: width, height, then one ARGB item per pixel.
    auto icon = default_window_icon();
    // 32 by 32 pixels at 4 bytes each make 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    std::vector<unsigned long> expected { 32, 32 };
    // The icon is stored as R, G, B, A bytes, while the property wants alpha in the top byte: the
    // bytes 10 20 30 ff (hex) become 0xff102030.
    for (std::size_t at = 0; at < icon.rgba.size(); at += 4)
        expected.push_back(static_cast<unsigned long>(icon.rgba[at + 3]) << 24 | icon.rgba[at] << 16 | icon.rgba[at + 1] << 8 | icon.rgba[at + 2]);
    EXPECT_EQ(x.cardinals(xid, "_NET_WM_ICON"), expected);
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view())), FALSE);
    EXPECT_EQ(g_getenv("WEBKIT_INSPECTOR_SERVER"), nullptr) << "remote inspection stays closed";
}

// Searches the raw bytes, so a database file can be looked into without opening it as one.
bool file_holds(const fs::path& path, std::string_view text)
{
    return test::read_file(path).find(text) != std::string::npos;
}

TEST_F(Window, StorageOfThePageSurvivesANewWebView)
{
    EXPECT_EQ(run_js(view(), "localStorage.setItem('language', 'tr'); return localStorage.getItem('language');"), "\"tr\"");
    // The web process hands the write to the network process on its own, unordered with the
    // window's teardown, and the network process commits it a little later. Dropping the window
    // first races with both: the write is awaited on disk while its web view still lives.
    auto file = dir / "webview" / "data" / "localstorage" / "vakri_localhost_0.localstorage";
    // SQLite may still keep a fresh write in its "-wal" file, so the key counts as stored when it
    // is in either file.
    ASSERT_TRUE(spin_until([&] { return file_holds(file, "language") || file_holds(fs::path(file.string() + "-wal"), "language"); },
        LOADED_MACHINE_WAIT));
    // The old window is dropped before the new one opens on the same folder, so the value has to
    // come from disk and not from a view that is still running.
    window.reset();
    open_window(dir / "webview");
    EXPECT_EQ(run_js(view(), "return localStorage.getItem('language');"), "\"tr\"");
}

} // namespace
} // namespace vakri

// GoogleTest takes ownership of the environment, runs its SetUp before the first test and its
// TearDown after the last, so the tests share one X server.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new vakri::XEnvironment);
    return RUN_ALL_TESTS();
}
