// Ending the whole process at once, without clean-up (quit entry, failed checks).
#pragma once

#include <functional>

namespace tarvel {

// Ends the process immediately with `status` (std::_Exit: no destructors, no atexit).
// Tests replace the action with set_end_process_handler; with a handler set, end_process
// calls it and returns.
void end_process(int status);

// Replaces what end_process does; an empty function restores the real exit.
void set_end_process_handler(std::function<void(int)> handler);

}  // namespace tarvel
