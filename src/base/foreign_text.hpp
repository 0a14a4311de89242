#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vakri {

// Texts that a server or an archive chose (a version, an address, a server's message) can be of
// any size; quoted whole in an error, a megabyte of them would become a megabyte log line at every
// start.
inline constexpr std::size_t FOREIGN_TEXT_LIMIT = 200;

// `text` when it has at most FOREIGN_TEXT_LIMIT characters; otherwise its first ones followed by
// an ellipsis. Counts UTF-8 characters and never splits one.
[[nodiscard]] std::string cut_foreign_text(std::string_view text);

// Appends `text` to `out` with its control bytes written as escapes: a line feed as "\n", a
// carriage return as "\r", every other byte below 0x20 and 0x7F as "\xNN". A text from outside
// (a host, a job's field, a reply's body) can then never start a line of its own in the log.
// Everything else, backslashes and UTF-8 included, is appended as it is.
void append_without_controls(std::string& out, std::string_view text);

} // namespace vakri
