#pragma once

// The ESC/POS stream of a document: the document is always treated as text.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vakri {

// Appends `bytes` read as UTF-8 to `out`: each invalid sequence (its longest valid-looking start)
// becomes one U+FFFD, and the twelve Turkish letters Ç Ö Ü ç ö ü Ğ ğ İ ı Ş ş become their ASCII
// letters. Every other character is kept as its UTF-8 bytes: no code page is selected.
void append_printer_text(std::string& out, std::string_view bytes);

// ESC @, the document's text, LF unless the text already ends with one, ESC d 6, GS V 0.
// Fails with "base64 decode" over the decoder's message.
[[nodiscard]] Result<std::string> build_escpos_stream(std::string_view base64);

} // namespace vakri
