#pragma once

// The one way onto the GTK main thread: GTK and WebKit are touched nowhere else.

#include <functional>

namespace vakri {

// Runs `work` on the main loop's thread, soon and in the order of posting. Callable from any
// thread; never waits. Work posted after the loop has ended is dropped.
void post(std::function<void()> work);

} // namespace vakri
