/*
 * Checks the program's version against a remote text, then brings the bridge up and keeps its loop
 * running. start_bridge spawns TarvelBridge::start and runs the loop on the calling thread. start
 * decodes both addresses, blocks on the version check and awaits the blacklist attempt before it
 * spawns the local API, so no request is served while the sets are still being filled.
 */
#include "bridge/bridge_start.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/signaling.hpp"
#include "platform/diag.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "support/support_log.hpp"

namespace asio = boost::asio;

namespace tarvel {

void check_version(const Settings& settings) {
  std::string remote;
  bool out_of_date = false;
  try {
    // The changing query value gives a later run a different address, so a cached reply to an
    // earlier one does not match.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    HttpOptions options;
    options.timeout = settings.version_timeout;
    const HttpResponse r =
        http_get_blocking(settings.version_url + "?t=" + std::to_string(now), options);
    if (r.status == 200) {
      // Whatever was served is the remote version: bytes that do not decode cannot be ours,
      // so they count as a different version rather than as a failed request.
      std::string text;
      try {
        text = decode_body_text(r.body, content_type_charset(r.content_type));
      } catch (const HttpError&) {
        text = utf8_replace_invalid(r.body);
      }
      remote = trim_unicode(text);
      // Any difference counts, newer or older: "0.1" followed by a line feed trims to a match,
      // while "0.10" or an empty body does not.
      out_of_date = remote != APP_VERSION;
    }
  } catch (const std::exception& e) {
    diag(std::string("[Bridge] Error comprobando versión: ") + escape_for_line(e.what()));
    support_log(std::string("Error comprobando versión: ") + e.what());
    return;
  }
  if (!out_of_date) return;
  diag("[Bridge] Versión desactualizada: remota " + escape_for_line(remote) + ", local " +
       std::string(APP_VERSION));
  support_log("Versión desactualizada: remoto=" + remote + " local=" + std::string(APP_VERSION));
  end_process(0);
}

asio::awaitable<void> TarvelBridge::start() {
  // Decoded once, before anything reads them.
  load_signaling_base(settings.signaling_url_b64);
  load_blacklist_url(settings.blacklist_url_b64);
  check_version(settings);
  co_await fetch_blacklist();
  spawn_task(executor, start_http_server());
  run_cleanup();
  diag(
      "[Bridge] Esperando el Steam ID del plugin antes de conectar con el servidor de "
      "señalización");
  asio::steady_timer wait(executor);
  // This wait must not end: when start finishes, its completion handler stops the loop and with it
  // every other task.
  for (;;) {
    wait.expires_after(std::chrono::seconds(1));
    co_await wait.async_wait(asio::use_awaitable);
  }
}

void start_bridge(TarvelBridge& self, asio::io_context& loop) {
  // Capturing loop by reference is sound because the handler runs inside loop.run() below, while
  // the caller's loop still exists.
  asio::co_spawn(loop, self.start(), [&loop](std::exception_ptr e) {
    if (e) report_task_error(e);
    loop.stop();
  });
  loop.run();
  // Whatever is still pending is dropped with the loop's handlers; the loop is not reused.
  loop.stop();
}

}  // namespace tarvel
