/*
 * Turns the page's message text into a request, then decides whether the page may make that call
 * and where it goes. The checks run from page to window to service, and the first that fails
 * supplies the error text.
 */
#include "commands/bridge_access.hpp"

#include <algorithm>

namespace vakri {

Result<BridgeRequest> decode_bridge_message(std::string_view text)
{
    // With exceptions turned off by the `false`, bad JSON comes back as a discarded value.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return Error::from("malformed bridge message: expected a JSON object with \"cmd\" and \"args\"");
    auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string())
        return Error::from("malformed bridge message: \"cmd\" must be a string");
    // Arguments of any JSON type pass here; whether they form an object is tested when a command
    // takes one by name.
    BridgeRequest request { cmd->get<std::string>(), nlohmann::json(nullptr) };
    if (auto args = json.find("args"); args != json.end())
        request.args = std::move(*args);
    return request;
}

Result<BridgeRoute> check_bridge_access(const PermissionConfig& permissions,
    const std::vector<std::string>& origins, std::string_view window_label, std::string_view page_uri,
    std::string_view cmd)
{
    auto page = parse_url(page_uri);
    // An address that does not parse counts as a foreign page, and an empty `origins` refuses
    // every page.
    bool own_page = page.has_value() && std::find(origins.begin(), origins.end(), page->origin()) != origins.end();
    if (!own_page)
        return Error::formatted("{} not allowed: the calling page is not one of the agent's own", cmd);
    if (std::find(permissions.windows.begin(), permissions.windows.end(), window_label) == permissions.windows.end())
        return Error::formatted("{} not allowed in window {}", cmd, window_label);
    // A name without the prefix never meets the service list, so "get_settings" passes without
    // being listed there.
    if (!cmd.starts_with("plugin:"))
        return BridgeRoute::Command;
    if (std::find(permissions.services.begin(), permissions.services.end(), cmd) == permissions.services.end())
        return Error::formatted("{} not allowed: the page has no permission for it", cmd);
    return BridgeRoute::Service;
}

} // namespace vakri
