#pragma once

#include <string>
#include <string_view>

namespace vakri {

// A text between double quotes with the escapes of the debug form.
[[nodiscard]] std::string debug_quoted(std::string_view text);

} // namespace vakri
