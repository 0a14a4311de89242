#pragma once

#include "shell/shell.hpp"

namespace vakri {

// Runs once on the main thread when the main loop is ready and the window "main" exists: spawns
// the update task, makes the data directory owner-only, opens the job store and hands the application state to the
// shell. Its failures are fatal stops ("app data dir", "db open").
void setup_hook(Shell& shell);

// A second launch of the program: the running window takes the focus; the launch's arguments and
// working directory have no effect. Runs on the single-instance listening thread.
void on_second_instance(Shell& shell, SecondLaunch launch);

} // namespace vakri
