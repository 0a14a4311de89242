#pragma once

// The log of GLib, GTK and WebKitGTK goes through the logging service, in the program's line
// format, with the message's log domain ("Gtk", "GLib-GIO") as the target.

namespace vakri {

// Hands every later GLib log message to the logging service: warnings as WARN, criticals and
// errors as ERROR, messages and infos as INFO; debug messages are dropped. Installs once per
// process; later calls do nothing. GLib still ends the process after an error.
void route_glib_log();

} // namespace vakri
