/*
 * Takes script messages from the page, answers each through a promise, and sends events the other
 * way. A message enters at on_message and goes to handle, which wraps the reply in a PendingReply,
 * decodes the text and checks access before anything runs. Service calls then go to serve; the
 * others go to the dispatch function with a responder that may answer later and from another
 * thread. Listen and unlisten calls keep the counts in m_listeners, and emit reads them to decide
 * whether an event is sent at all.
 */
#include "shell/bridge.hpp"

#include <gtk/gtk.h>

#include "base/log_format.hpp"
#include "commands/bridge_access.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_thread.hpp"

namespace vakri {

namespace {

// One message's promise. Settled once, on the main thread; one that is dropped unsettled is
// rejected rather than left to resolve as undefined. Its last reference is always released on
// the main thread, since it holds WebKit objects.
class PendingReply {
public:
    // Both objects are only lent for the length of the signal, while the answer may come much
    // later, so each gets a reference of its own. The reply is not a GObject and needs its own ref
    // and unref functions.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(retain(context)) { }

    ~PendingReply()
    {
        // This must come before the unref below, because settle still uses the reply.
        if (!m_settled)
            settle({ false, "the call ended without an answer" });
        webkit_script_message_reply_unref(m_reply);
    }

    void settle(const CommandAnswer& answer)
    {
        // The first answer wins and later ones are ignored. The flag needs no lock because
        // settling happens on one thread.
        if (std::exchange(m_settled, true))
            return;
        if (answer.ok) {
            GObjectPtr<JSCValue> value(jsc_value_new_string(m_context.get(), answer.text.c_str()));
            webkit_script_message_reply_return_value(m_reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(m_reply, answer.text.c_str());
        }
    }

private:
    WebKitScriptMessageReply* m_reply;
    GObjectPtr<JSCContext> m_context;
    bool m_settled = false;
};

using PendingHandle = std::shared_ptr<PendingReply>;

PendingHandle make_pending(WebKitScriptMessageReply* reply, JSCContext* context)
{
    // The last handle may be dropped on a worker thread, so the deleter does not delete but posts
    // the deletion to the main loop. The destructor, with its WebKit calls, then runs there.
    return PendingHandle(new PendingReply(reply, context), [](PendingReply* pending) { post([pending] { delete pending; }); });
}

// A responder whose answer, from whatever thread, reaches the page through the main loop.
CommandResponder responder_for(const PendingHandle& pending)
{
    // The captured handle keeps the promise open for as long as the responder or a posted answer
    // exists.
    return CommandResponder([pending](CommandAnswer answer) {
        post([pending, answer = std::move(answer)] { pending->settle(answer); });
    });
}

bool valid_event_name(const std::string& name)
{
    // Accepts 1 to 128 characters: "tab:1/moved" passes, "a b" does not. The parameter is unsigned
    // because isalnum is undefined for negative values.
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/';
    });
}

Result<std::string> text_argument(const nlohmann::json& args, const std::string& cmd, const char* key, bool required)
{
    // Arguments that are not an object, and a key set to null, both count as a missing key. An
    // optional one then gives an empty string, so callers cannot tell it from an empty value that
    // was sent.
    auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end() || found->is_null()) {
        if (required)
            return Error::formatted("invalid argument {} of {}: the key is missing", key, cmd);
        return std::string();
    }
    if (!found->is_string())
        return Error::formatted("invalid argument {} of {}: expected a string", key, cmd);
    return found->get<std::string>();
}

struct DialogRequest {
    GtkMessageType type = GTK_MESSAGE_INFO;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    std::string title;
    std::string message;
};

Result<DialogRequest> dialog_request(const std::string& cmd, const nlohmann::json& args, const AppConfig& config)
{
    // For example, "plugin:dialog|ask" with kind "warning" and no title gives a warning box with
    // Yes and No under the product's name. An unknown kind is an error, so no box appears for it.
    DialogRequest request;
    request.message = TRY(text_argument(args, cmd, "message", true));
    request.title = TRY(text_argument(args, cmd, "title", false));
    if (request.title.empty())
        request.title = config.product_name;
    auto kind = TRY(text_argument(args, cmd, "kind", false));
    if (kind == "warning")
        request.type = GTK_MESSAGE_WARNING;
    else if (kind == "error")
        request.type = GTK_MESSAGE_ERROR;
    else if (!kind.empty() && kind != "info")
        return Error::formatted("invalid argument kind of {}: expected \"info\", \"warning\" or \"error\"", cmd);
    if (cmd == "plugin:dialog|ask")
        request.buttons = GTK_BUTTONS_YES_NO;
    else if (cmd == "plugin:dialog|confirm")
        request.buttons = GTK_BUTTONS_OK_CANCEL;
    return request;
}

// Shows a message box beside the page and answers when it is closed: null for a plain message,
// whether the user agreed for ask and confirm.
void show_dialog(GtkWindow* parent, const DialogRequest& request, bool answers_choice, CommandResponder responder)
{
    // The message is passed as an argument of "%s", so percent signs in the page's text are shown
    // and not read as formats.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), request.type,
        request.buttons, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    struct Context {
        CommandResponder responder;
        bool answers_choice;
    };
    // The dialog outlives this function, so its context lives on the heap. The signal connection
    // owns it and frees it through the destroy callback, also when the dialog goes away with its
    // parent and no response came.
    auto* context = new Context { std::move(responder), answers_choice };
    g_signal_connect_data(dialog, "response",
        G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto* context = static_cast<Context*>(data);
            // Closing the box without a button gives another response code, which counts as not
            // agreed.
            bool agreed = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
            context->responder.resolve(context->answers_choice ? nlohmann::json(agreed) : nlohmann::json(nullptr));
            // Destroying the dialog drops the connection and with it the context, so the answer
            // has to be given first.
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        context,
        +[](gpointer data, GClosure*) {
            auto* context = static_cast<Context*>(data);
            delete context;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

} // namespace

Bridge::Bridge(WebKitWebView* view, const AppConfig& config, Dispatch dispatch, BridgeServices services)
    : m_view(view), m_config(config), m_dispatch(std::move(dispatch)), m_services(std::move(services))
{
    auto* manager = webkit_web_view_get_user_content_manager(view);
    // Connected before the name is registered, so no message can arrive without a receiver. The
    // part after "::" must match the registered name.
    m_handler = g_signal_connect(manager, "script-message-with-reply-received::vakri", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vakri", nullptr);
}

Bridge::~Bridge()
{
    auto* manager = webkit_web_view_get_user_content_manager(m_view);
    // The connection carries a raw pointer to this bridge, so it must not outlast it.
    g_signal_handler_disconnect(manager, m_handler);
    webkit_user_content_manager_unregister_script_message_handler(manager, "vakri");
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
{
    static_cast<Bridge*>(self)->handle(value, reply);
    // TRUE tells WebKit that the reply is taken care of, even if the answer is still to come.
    return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply)
{
    // Made before any check, so that each early return below has a promise to reject.
    auto pending = make_pending(reply, jsc_value_get_context(value));
    // A string is taken as it is and other values are turned into JSON. A value with no JSON form
    // gives null, which is decoded as empty text.
    g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    auto request = decode_bridge_message(text != nullptr ? text : "");
    if (request.is_error()) {
        pending->settle({ false, request.error().message() });
        return;
    }
    // The native side cannot tell which frame posted; foreign frames are kept out of the page
    // instead (the window's navigation policy), so the main frame's address decides.
    const char* uri = webkit_web_view_get_uri(m_view);
    auto route = check_bridge_access(m_config.permissions, m_config.page_origins(), m_config.window.label,
        uri != nullptr ? uri : "", request->cmd);
    if (route.is_error()) {
        pending->settle({ false, route.error().message() });
        return;
    }
    if (*route == BridgeRoute::Service) {
        // Arguments that are not JSON are passed on as a JSON null, so a required key is then
        // reported as missing.
        const auto* args = std::get_if<nlohmann::json>(&request->args);
        serve(request->cmd, args != nullptr ? *args : nlohmann::json(), responder_for(pending));
        return;
    }
    // Copied because the request's own name is moved into the call, and the error text below still
    // needs it.
    auto name = request->cmd;
    if (!m_dispatch(CommandCall { std::move(request->cmd), std::move(request->args), responder_for(pending) }))
        pending->settle({ false, fmt::format("command {} not found", name) });
}

void Bridge::serve(const std::string& cmd, const nlohmann::json& args, CommandResponder responder)
{
    // Holds the responder by reference, so it must not be used once the responder has been moved
    // to show_dialog.
    auto answer = [&](Result<nlohmann::json> outcome) {
        if (outcome.is_error())
            responder.reject(outcome.error().message());
        else
            responder.resolve(outcome.value());
    };
    if (cmd == "plugin:app|version")
        return answer(nlohmann::json(m_config.version));

    if (cmd.starts_with("plugin:autostart|")) {
        if (!m_services.autostart)
            return answer(Error::formatted("{} is not available", cmd));
        if (cmd == "plugin:autostart|is_enabled") {
            auto enabled = m_services.autostart->is_enabled();
            return answer(enabled.is_error() ? Result<nlohmann::json>(std::move(enabled).error()) : nlohmann::json(*enabled));
        }
        auto changed = cmd == "plugin:autostart|enable" ? m_services.autostart->enable() : m_services.autostart->disable();
        // The log gets the whole error chain, the page only the message.
        if (changed.is_error()) {
            main_log().error("start at login: {}", changed.error().chain());
            return answer(std::move(changed).error());
        }
        return answer(nlohmann::json(nullptr));
    }

    if (cmd.starts_with("plugin:dialog|")) {
        if (!m_services.dialogs)
            return answer(Error::formatted("{} is not available", cmd));
        auto request = dialog_request(cmd, args, m_config);
        if (request.is_error())
            return answer(std::move(request).error());
        auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(m_view)));
        // The topmost widget need not be a window; if it is not, the dialog is shown without a
        // parent.
        show_dialog(gtk_widget_is_toplevel(GTK_WIDGET(parent)) ? parent : nullptr, *request, cmd != "plugin:dialog|message",
            std::move(responder));
        return;
    }

    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
        auto event = text_argument(args, cmd, "event", true);
        if (event.is_error())
            return answer(std::move(event).error());
        if (!valid_event_name(*event))
            return answer(Error::formatted("invalid argument event of {}: not an event name", cmd));
        if (cmd == "plugin:event|listen") {
            // Counts listeners per event: after two listens and one unlisten the count is 1 and
            // events still go out. At zero the name is erased, since emit tests only for its
            // presence. Unlistening an unknown name changes nothing and still succeeds.
            ++m_listeners[*event];
        } else if (auto found = m_listeners.find(*event); found != m_listeners.end() && --found->second <= 0) {
            m_listeners.erase(found);
        }
        return answer(nlohmann::json(nullptr));
    }
    answer(Error::formatted("{} is not available", cmd));
}

void Bridge::emit(const std::string& event, const std::string& payload_json)
{
    // Events without a listener are dropped here. So is a payload that is not valid UTF-8 or holds
    // a zero byte, since a GVariant string can carry neither.
    if (!m_listeners.contains(event) || !g_utf8_validate(payload_json.c_str(), static_cast<gssize>(payload_json.size()), nullptr))
        return;
    // WebKit binds the dictionary's keys as the names event and payload, so the script text stays
    // constant. The typeof test keeps a page without the function from raising an error.
    static constexpr const char* BODY = "if (typeof window.__vakriEvent === 'function') window.__vakriEvent(event, payload);";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(m_view, BODY, -1, g_variant_dict_end(&arguments), nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
            g_autoptr(GError) error = nullptr;
            // The returned value is owned here and must be released; a failed call is ignored.
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(value);
        },
        nullptr);
}

} // namespace vakri
