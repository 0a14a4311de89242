/*
 * Puts a WebKitGTK view into a GTK top-level window, keeps it on the application's own pages and
 * tracks the window's geometry so that it can be saved and restored. The constructor makes the web
 * context, the window and then the view with its bridge, and applies a saved state; show_and_load
 * afterwards starts the page. Signal handlers keep the last ordinary geometry and the maximized
 * and fullscreen flags, which current_state joins for saving. Destroying the window ends in the
 * "destroy" handler, which drops the bridge and clears the window and view pointers.
 */
#include "shell/window.hpp"

#include <gdk/gdkkeysyms.h>

#include "base/log_format.hpp"
#include "shell/assets.hpp"
#include "shell/build_settings.hpp"

namespace vakri {

namespace {

constexpr const char* ASSET_SCHEME = "vakri";

// The result goes straight back to GTK from the key handler in create_view, so true swallows the
// key before the view can zoom.
bool is_zoom_key(const GdkEventKey* event)
{
    // Only Control is tested, so other modifiers may be held too: Control+Shift+equal, which many
    // layouts report as plus, still counts.
    if ((event->state & GDK_CONTROL_MASK) == 0)
        return false;
    switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_underscore:
    case GDK_KEY_0: case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
        return true;
    default:
        return false;
    }
}

// Only our own pages may be shown, in the window and in any frame of it: every navigation and
// every new window to another address is ignored, so no foreign page can post to the bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // Other decisions, such as those on a response, are left to WebKit's default handling: FALSE
    // means "not handled here".
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    const auto& config = *static_cast<const AppConfig*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = parse_url(uri != nullptr ? uri : "");
    auto origins = config.page_origins();
    // An address that does not parse has no origin to compare and so counts as foreign.
    bool own = url.has_value() && std::find(origins.begin(), origins.end(), url->origin()) != origins.end();
    // A new window is refused even for one of our own origins; a navigation only when its origin
    // is not in the list. TRUE tells WebKit that the decision has been made.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Shows the page's alert and confirm boxes as GTK message boxes titled like the window. The
// handler returns at once, so the dialog is kept alive by a reference that belongs to the signal
// connection; its release function also runs when the box is destroyed along with its parent and
// no response ever comes.
gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer)
{
    if (VAKRI_AUTOMATION_BUILD)
        return FALSE; // the driver answers dialogs itself
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and the question before leaving a page stay with WebKit's own dialogs.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    // The page's message goes through "%s", so a percent sign in it is shown as text and not read
    // as a format.
    GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
    // Answered when the box is closed, without a nested main loop: the page waits, the shell does not.
    g_signal_connect_data(box, "response",
        G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
            auto* dialog = static_cast<WebKitScriptDialog*>(data);
            // Anything but OK counts as "no", including closing the box by its frame, which GTK
            // reports as a different response.
            if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
            // Closing the dialog is what lets the page go on, so the answer has to be set before
            // it. The box goes last, because destroying it also gives up the connection's
            // reference to the dialog.
            webkit_script_dialog_close(dialog);
            gtk_widget_destroy(GTK_WIDGET(box));
        }),
        webkit_script_dialog_ref(dialog), +[](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
        GConnectFlags(0));
    gtk_widget_show(box);
    return TRUE;
}

// Test builds only: WebKitGTK 4.1 takes no extra roots, only exact certificates per host, so the
// loopback server's own certificate is what is allowed.
void trust_test_certificates(WebKitWebContext* context)
{
    for (const char* file : { VAKRI_TEST_CA_FILE_TEXT, VAKRI_TEST_WEB_CERT_FILE_TEXT }) {
        if (file[0] == '\0')
            continue;
        // Declared inside the loop, so each file starts with a null error and a file that fails
        // does not stop the next one.
        g_autoptr(GError) error = nullptr;
        GList* certificates = g_tls_certificate_list_new_from_file(file, &error);
        if (error != nullptr) {
            main_log().error("test certificate {}: {}", file, error->message);
            continue;
        }
        // A readable file without certificates gives an empty list and no error, and then nothing
        // is allowed.
        for (GList* item = certificates; item != nullptr; item = item->next) {
            for (const char* host : { "127.0.0.1", "localhost" })
                webkit_web_context_allow_tls_certificate_for_host(context, G_TLS_CERTIFICATE(item->data), host);
        }
        g_list_free_full(certificates, g_object_unref);
    }
}

} // namespace

MainWindow::MainWindow(const AppConfig& config, WindowOptions options, Bridge::Dispatch dispatch, BridgeServices services)
    : m_config(config), m_options(std::move(options)), m_dispatch(std::move(dispatch)), m_services(std::move(services))
{
    // These would open the page to remote inspection whatever the settings say.
    if (!VAKRI_AUTOMATION_BUILD) {
        // Removed before the web context is created below, since WebKitGTK looks at them while it
        // sets one up.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    GObjectPtr<WebKitWebsiteDataManager> data;
    // Without a directory the site data lives in memory only and is gone when the process ends.
    if (!m_options.web_data_dir.empty()) {
        auto base = (m_options.web_data_dir / "data").string();
        auto cache = (m_options.web_data_dir / "cache").string();
        data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
            cache.c_str(), nullptr));
    } else {
        data.reset(webkit_website_data_manager_new_ephemeral());
    }
    m_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered before any page is loaded, so the first request for the scheme already finds its
    // handler.
    webkit_web_context_register_uri_scheme(m_context.get(), ASSET_SCHEME, serve_scheme, this, nullptr);
    trust_test_certificates(m_context.get());
    if (VAKRI_AUTOMATION_BUILD) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "vakri-print");
                webkit_application_info_set_version(info, 1, 0, 9);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // The driver gets the view that already exists instead of a new one. The pointer
                // is read when the signal fires, so it does not matter that create_view has not
                // run yet at this point.
                g_signal_connect(session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                        return static_cast<MainWindow*>(self)->m_view;
                    }),
                    self);
            }),
            this);
    }

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, m_config.window.title.c_str());
    gtk_window_set_default_size(m_window, m_config.window.width, m_config.window.height);
    gtk_window_set_resizable(m_window, m_config.window.resizable);
    gtk_window_set_decorated(m_window, m_config.window.decorations);
    gtk_window_set_accept_focus(m_window, m_config.window.focus);
    GdkGeometry minimum {};
    minimum.min_width = m_config.window.min_width;
    minimum.min_height = m_config.window.min_height;
    gtk_window_set_geometry_hints(m_window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // A starting value until a configure event or a restored state replaces it.
    m_normal = WindowState { 0, 0, m_config.window.width, m_config.window.height };
    auto icon = default_window_icon();
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
        icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_icon(m_window, pixbuf.get());

    // Needs both the context and the window made above.
    create_view();

    g_signal_connect(m_window, "configure-event",
        G_CALLBACK(+[](GtkWindow* window, GdkEventConfigure*, gpointer self) -> gboolean {
            auto& me = *static_cast<MainWindow*>(self);
            // A maximized or fullscreen size must not overwrite the ordinary one: a 900x700 window
            // that is maximized to 1920x1080 keeps 900x700 here, and that is what gets saved.
            if (!me.m_maximized && !me.m_fullscreen) {
                gtk_window_get_position(window, &me.m_normal.x, &me.m_normal.y);
                gtk_window_get_size(window, &me.m_normal.width, &me.m_normal.height);
            }
            return FALSE;
        }),
        this);
    g_signal_connect(m_window, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
            auto& me = *static_cast<MainWindow*>(self);
            me.m_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            me.m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            return FALSE;
        }),
        this);
    g_signal_connect(m_window, "delete-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            // Saved while the window still exists, because its visibility and decoration are read
            // from the widget. FALSE then lets GTK destroy it, which leads to the handler below.
            static_cast<MainWindow*>(self)->save_once();
            return FALSE;
        }),
        this);
    g_signal_connect(m_window, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) {
            auto& me = *static_cast<MainWindow*>(self);
            // The bridge was built on the view, so it goes first. The cleared pointers keep
            // close_now and the destructor from destroying the window a second time.
            me.m_bridge.reset();
            me.m_window = nullptr;
            me.m_view = nullptr;
            if (me.m_destroyed)
                me.m_destroyed();
        }),
        this);

    // Comes after the configured defaults, so the saved size and decoration win over them.
    if (m_options.restore)
        apply(*m_options.restore);
}

// Closing can pass through here by more than one route; the flag is set on the first save, so a
// later call does not write the state again.
void MainWindow::save_once()
{
    if (m_options.save && !std::exchange(m_saved, true))
        m_options.save(current_state());
}

// Destroying a widget directly sends no "delete-event", so the state has to be saved here. Once
// the window is gone, a call does nothing.
void MainWindow::close_now()
{
    if (m_window == nullptr)
        return;
    // A window that never reached the screen has no state worth keeping.
    if (gtk_widget_get_realized(GTK_WIDGET(m_window)))
        save_once();
    gtk_widget_destroy(GTK_WIDGET(m_window));
}

// The signal handlers hold a plain pointer to this object, so the window must not outlive it. The
// "destroy" handler runs inside this call, while the members still exist, and still calls
// m_destroyed; the state is not saved on this route.
MainWindow::~MainWindow()
{
    if (m_window != nullptr)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

const std::string& MainWindow::label() const
{
    return m_config.window.label;
}

// Runs once, from the constructor: the services are moved into the bridge and are not there for a
// second call.
void MainWindow::create_view()
{
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager",
        content.get(), "is-controlled-by-automation", VAKRI_AUTOMATION_BUILD ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, m_config.window.inspector);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Applies to windows a script opens without a user action; those that follow a click are
    // refused in decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Software rendering: the page is a form, and the GPU path roughly doubles the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The window takes ownership of the new view, so the view goes when the window is destroyed.
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    m_bridge = std::make_unique<Bridge>(m_view, m_config, m_dispatch, std::move(m_services));

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(decide_policy), const_cast<AppConfig*>(&m_config));
    if (m_options.native_script_dialogs)
        g_signal_connect(m_view, "script-dialog", G_CALLBACK(script_dialog), nullptr);
    g_signal_connect(m_view, "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            auto& me = *static_cast<MainWindow*>(self);
            // "Committed" is the point where the new document has replaced the old one. The bridge
            // is tested because it is dropped when the window is destroyed.
            if (event == WEBKIT_LOAD_COMMITTED && me.m_bridge)
                me.m_bridge->page_changed();
        }),
        this);
    // Both handlers run before the view's own, and TRUE ends the event there: a wheel turn with
    // Control held is swallowed, a plain one still scrolls.
    if (!m_config.window.zoom_shortcuts) {
        g_signal_connect(m_view, "key-press-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean { return is_zoom_key(event); }), nullptr);
        g_signal_connect(m_view, "scroll-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer) -> gboolean {
                return (event->state & GDK_CONTROL_MASK) != 0;
            }),
            nullptr);
    }
    if (VAKRI_AUTOMATION_BUILD) {
        // The driver closes the view, and the window has to go with it. This route sends no
        // "delete-event", so no state is saved.
        g_signal_connect(m_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
            auto& me = *static_cast<MainWindow*>(self);
            if (me.m_window != nullptr)
                gtk_widget_destroy(GTK_WIDGET(me.m_window));
        }),
            this);
    }
}

// Needs a live window and is meant for one not yet shown, as the default size only matters until
// then. The visible flag is not handled here but in show_and_load.
void MainWindow::apply(const WindowState& state)
{
    // A saved size below the configured minimum is raised to it: a saved width of 300 with a
    // minimum of 640 gives 640.
    int width = std::max(state.width, m_config.window.min_width);
    int height = std::max(state.height, m_config.window.min_height);
    gtk_window_set_default_size(m_window, width, height);
    gtk_window_move(m_window, state.x, state.y);
    gtk_window_set_decorated(m_window, state.decorated);
    // Recorded before maximizing, so a window that stays maximized for the whole run still saves
    // the ordinary size it was restored with.
    m_normal = WindowState { state.x, state.y, width, height };
    if (state.maximized)
        gtk_window_maximize(m_window);
    if (state.fullscreen)
        gtk_window_fullscreen(m_window);
}

void MainWindow::show_and_load()
{
    webkit_web_view_load_uri(m_view, m_config.start_url().c_str());
    // Showing the window does not show its children, so the view is shown on its own.
    gtk_widget_show(GTK_WIDGET(m_view));
    if (!m_options.restore || m_options.restore->visible)
        gtk_widget_show(GTK_WIDGET(m_window));
    if (m_config.window.focus)
        gtk_window_present(m_window);
}

WindowState MainWindow::current_state() const
{
    // Position and size come from the tracked ordinary geometry and not from the live window.
    // Visible and decorated read as false once the window is gone, which is why saving happens
    // before it is destroyed.
    WindowState state = m_normal;
    state.maximized = m_maximized;
    state.fullscreen = m_fullscreen;
    state.visible = m_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(m_window));
    state.decorated = m_window != nullptr && gtk_window_get_decorated(m_window);
    return state;
}

void MainWindow::serve_scheme(WebKitURISchemeRequest* request, gpointer)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = load_asset(path != nullptr ? path : "");
    // There are two ways to fail, no asset at all and an asset that could not be loaded. Only the
    // second is logged; the page gets "not found" for both.
    if (!asset || asset->is_error()) {
        if (asset)
            main_log().error("{}", asset->error().chain());
        g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // WebKit may read the stream after this function has returned, so the bytes move into a heap
    // string that is deleted with the last reference to the GBytes. Only the bytes are moved out,
    // so the asset's type can still be used below.
    auto* served = new std::string(std::move(asset->value().bytes));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(served->data(), served->size(),
        [](gpointer data) { delete static_cast<std::string*>(data); }, served);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->value().mime_type.c_str());
    // Also as a header, so fetch() of the page sees the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->value().mime_type.c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

} // namespace vakri
