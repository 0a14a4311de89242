#pragma once

// The narrow door from the core to the desktop shell: the core never includes a GTK or WebKit
// header, and reaches the page only through this interface.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vakri {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to every listener of the page. Callable from any thread; never waits for
    // the page.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

} // namespace vakri
