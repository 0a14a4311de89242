#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

// Decodes standard base64 (A-Z, a-z, 0-9, "+", "/") and accepts only its canonical form: padded
// with "=" to a multiple of four characters, no bits set past the last byte, and no other
// character at all, line breaks and blanks included. An empty text is no bytes.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

} // namespace vakri
