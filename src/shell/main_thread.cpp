#include "shell/main_thread.hpp"

#include <glib.h>

namespace vakri {

void post(std::function<void()> work)
{
    auto* heap = new std::function<void()>(std::move(work));
    // An idle source, not g_main_context_invoke: that one would run at once when called on the
    // main thread, inside whatever handler is running there.
    g_idle_add_full(G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace vakri
