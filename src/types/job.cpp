/*
 * Formats a print destination as text by visiting the variant; the visitor must accept each
 * alternative of AliasDest, so adding one there without an overload here fails to compile.
 */
#include "types/job.hpp"

#include <fmt/format.h>

namespace vakri {

std::string debug_form(const AliasDest& dest)
{
    struct Visitor {
        std::string operator()(const Raw9100& raw) const
        {
            return fmt::format("Raw9100 {{ host: {}, port: {} }}", debug_quoted(raw.host), raw.port);
        }
        std::string operator()(const Queue& queue) const
        {
            return fmt::format("Queue {{ name: {} }}", debug_quoted(queue.name));
        }
    };
    return std::visit(Visitor {}, dest);
}

} // namespace vakri
