#pragma once

// The page end of the bridge, as data: how one message of the page is read, and whether the page
// that sent it may make the call it names. Pure functions: the GTK layer hands in the window's
// label and the address of the page it shows.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/command_dispatcher.hpp"
#include "config/app_config.hpp"

namespace vakri {

// One message: {"cmd": <name>, "args": <payload>}. A message without "args" carries null.
struct BridgeRequest {
    std::string cmd;
    CommandPayload args;
};

[[nodiscard]] Result<BridgeRequest> decode_bridge_message(std::string_view text);

enum class BridgeRoute {
    // One of the agent's own commands, or a name for the dispatcher to refuse.
    Command,
    // A granted shell service.
    Service,
};

// Refuses, with a text naming the call, a page outside `origins`, a window outside the grant, and
// a service outside the grant; everything else goes on to the dispatcher or to a service.
[[nodiscard]] Result<BridgeRoute> check_bridge_access(const PermissionConfig& permissions,
    const std::vector<std::string>& origins, std::string_view window_label, std::string_view page_uri,
    std::string_view cmd);

} // namespace vakri
