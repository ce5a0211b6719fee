// Starting a task that nobody waits for. An error ends only its own task: the completion
// handler prints it as one escaped diagnostic line and swallows it.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/diag.hpp"

namespace tarvel {

// Prints the error held by `e` (if any) as "[Bridge] Error en tarea: ...".
void report_task_error(std::exception_ptr e);

template <typename Executor, typename Awaitable>
void spawn_task(Executor&& ex, Awaitable&& task) {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(task),
                        [](std::exception_ptr e) {
                          if (e) report_task_error(e);
                        });
}

}  // namespace tarvel
