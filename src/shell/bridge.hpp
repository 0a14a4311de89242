#pragma once

// The native end of the page bridge: the "vakri" script message handler. Each message names a
// call; the page gets one promise per message, which this end settles exactly once, on the main
// thread: resolved with the JSON text of the result, or rejected with the error text. Events go
// to the page's window.__vakriEvent as arguments, never as script text.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "commands/command_dispatcher.hpp"
#include "config/app_config.hpp"
#include "shell/autostart.hpp"

namespace vakri {

// The shell services that the page may reach; an absent one answers that it is not available.
struct BridgeServices {
    std::optional<Autostart> autostart;
    bool dialogs = false;
};

class Bridge {
public:
    using Dispatch = std::function<bool(CommandCall)>;

    // Registers the handler on `view`'s content manager. Main thread; `view` outlives the bridge.
    Bridge(WebKitWebView* view, const AppConfig& config, Dispatch dispatch, BridgeServices services);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Calls the page's listeners of `event` with the payload's JSON text. Main thread.
    void emit(const std::string& event, const std::string& payload_json);

    // A new page forgets the listeners of the old one.
    void page_changed() { m_listeners.clear(); }

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    void handle(JSCValue* value, WebKitScriptMessageReply* reply);
    void serve(const std::string& cmd, const nlohmann::json& args, CommandResponder responder);

    WebKitWebView* m_view;
    const AppConfig& m_config;
    Dispatch m_dispatch;
    BridgeServices m_services;
    std::map<std::string, int> m_listeners;
    gulong m_handler = 0;
};

} // namespace vakri
