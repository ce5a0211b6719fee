// Ending the whole process at once, without clean-up (quit entry, failed checks).
#pragma once

#include <functional>

namespace tarvel {

// Ends the process immediately with `status`: no destructors, no atexit, and on Windows no DLL
// detach code either (TerminateProcess on the own process). The hook set with
// set_before_end_process runs first. Tests replace the exit itself with
// set_end_process_handler; with a handler set, end_process calls it and returns.
void end_process(int status);

// Replaces what end_process does; an empty function restores the real exit.
void set_end_process_handler(std::function<void(int)> handler);

// What must happen before any quick exit (the tray icon leaves the notification area, so no
// dead icon stays behind); an empty function clears it.
void set_before_end_process(std::function<void()> hook);

}  // namespace tarvel
