/*
 * Rethrows the held exception to reach its message, then prints it escaped; a null pointer prints
 * nothing.
 */
#include "platform/task.hpp"

#include <stdexcept>

namespace tarvel {

void report_task_error(std::exception_ptr e) {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown error";
  }
  diag("[Bridge] Error en tarea: " + escape_for_line(what));
}

}  // namespace tarvel
