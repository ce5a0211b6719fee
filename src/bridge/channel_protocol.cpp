/*
 * Carries the skin exchange between two players over a data channel, both writing the JSON
 * messages and acting on received ones. An exchange runs in order: SKIN_OFFER is answered with
 * HAS_HASH, and an offer answered 0 is kept in pending_zip_meta; SKIN_META then arms one kept
 * offer in pending_next_zip, and the next binary message is installed under that armed record.
 * Both maps are keyed by the channel's player, so one player's messages cannot use another's
 * offers. Results meant for the plugin leave through queue_plugin_line.
 */
#include "bridge/channel_protocol.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/plugin_line.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "rtc/peer_connection.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/skin_store.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace json = boost::json;

namespace {

// Works in one pass from left to right and does not search the joined result again: removing
// ".zip" from "a.z.zipip" cuts the match at index 3 and leaves "a.zip".
void remove_all(std::string& text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(what, pos)) != std::string::npos; pos = hit + what.size())
    out.append(text, pos, hit - pos);
  out.append(text, pos);
  text = std::move(out);
}

// An absent value is written as an explicit null, so the key is still present in the message.
json::value text_or_null(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

const json::value* member(const json::object& obj, std::string_view key) {
  return obj.if_contains(key);
}

// A member as text when it is one.
std::optional<std::string> member_text(const json::object& obj, std::string_view key) {
  const json::value* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// How a received value is written into lines and log entries: text unchanged, numbers in
// decimal, missing or null as None, booleans as True and False.
std::string value_text(const json::value* v) {
  if (!v || v->is_null()) return "None";
  switch (v->kind()) {
    case json::kind::string: return std::string(v->get_string());
    case json::kind::bool_: return v->get_bool() ? "True" : "False";
    case json::kind::int64: return std::to_string(v->get_int64());
    case json::kind::uint64: return std::to_string(v->get_uint64());
    case json::kind::double_: return json_number(v->get_double());
    default: return json_compact(*v);
  }
}

// Missing, null, false, zero, "", [] and {} count as empty.
bool is_empty_value(const json::value* v) {
  if (!v) return true;
  switch (v->kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return !v->get_bool();
    case json::kind::int64: return v->get_int64() == 0;
    case json::kind::uint64: return v->get_uint64() == 0;
    case json::kind::double_: return v->get_double() == 0;
    case json::kind::string: return v->get_string().empty();
    case json::kind::array: return v->get_array().empty();
    case json::kind::object: return v->get_object().empty();
  }
  return false;
}

// True also guarantees that the member exists and is text, which callers rely on when they
// dereference it right afterwards.
bool is_safe_name_value(const json::value* v) {
  return v && v->is_string() && is_safe_path_name(v->get_string());
}

// Answers a player's offer with whether that archive is already installed, and keeps the offer
// when it is not. The checks run before any folder is read, and an offer that fails them gets no
// answer, so the offering side receives no HAS_HASH for it.
void handle_skin_offer(TarvelBridge& self, const std::string& pid, const json::object& obj) {
  const json::value* hash_v = member(obj, "HASH");
  // Only the channel's own player may offer, and only names that can become folders; a hash
  // that is neither text nor null could never match and could not be stored.
  if (!is_safe_name_value(member(obj, "CAR_ID")) || !is_safe_name_value(member(obj, "SKIN_ID")) ||
      !is_safe_name_value(member(obj, "FROM")) || member(obj, "FROM")->get_string() != pid ||
      (hash_v && !hash_v->is_null() && !hash_v->is_string()))
    return;
  // The three dereferences are valid because the checks above returned unless these members are
  // text.
  const std::string car = *member_text(obj, "CAR_ID");
  const std::string skin = *member_text(obj, "SKIN_ID");
  const std::string from = *member_text(obj, "FROM");
  // A missing HASH and a null one both become none here; the offer then always counts as not
  // installed, has = 0.
  const std::optional<std::string> hash = member_text(obj, "HASH");
  const std::string hash_text = hash ? *hash : "None";
  // The skin's name and its sender reach the plugin in the line that reports the install; one
  // that could never be written there is refused now, before its archive is asked for.
  if (!fits_plugin_line(skin) || !fits_plugin_line(from)) {
    report("[P2P]")
        .text("SKIN_OFFER de ")
        .outside(pid)
        .text(" descartado: valores no válidos para Lua")
        .line();
    return;
  }

  const std::filesystem::path folder = car_skins_folder(AC_ROOT, car);
  report("[P2P]")
      .text("SKIN_OFFER de ")
      .outside(from)
      .text(": skin=")
      .outside(skin)
      .text(" car=")
      .outside(car)
      .line();
  report("[P2P]").text("SKIN_OFFER hash=").outside(hash_text).line();
  report("[P2P]")
      .text("SKIN_OFFER recibido: sender=")
      .outside(from)
      .text(" skin=")
      .outside(skin)
      .text(" hash=")
      .outside(hash_text)
      .log_only();

  // The list is read from disk for each offer, so it includes skins installed since the last one.
  const std::vector<InstalledSkin> installed = load_installed_skins(folder, from);
  report("[P2P]")
      .text("SKIN_OFFER comprobada: sender=")
      .outside(from)
      .text(" skin=")
      .outside(skin)
      .text(" hash=")
      .outside(hash_text)
      .text(" instaladas=" + std::to_string(installed.size()))
      .log_only();
  for (const auto& s : installed)
    report("[P2P]")
        .text("Instalada de ")
        .outside(from)
        .text(": ")
        .outside(s.skin_name)
        .text(" hash=")
        .outside(s.zip_hash.value_or("None"))
        .line();

  const int has = hash && exists_skin_with_hash(installed, *hash) ? 1 : 0;
  report("[P2P]")
      .text("HAS_HASH calculado: sender=")
      .outside(from)
      .text(" skin=")
      .outside(skin)
      .text(" has=" + std::to_string(has))
      .log_only();

  const std::string answer = write_has_hash(skin, has, from);
  // from equals pid after the checks, so the answer goes back to the player whose channel brought
  // the offer. The link may have left the map by now, hence the test for both peer and channel.
  const auto peer = self.peers.find(from);
  if (peer && peer->data_channel) {
    try {
      peer->data_channel->send(std::string_view(answer));
    } catch (const std::exception& e) {
      report("[P2P]")
          .text("No se pudo enviar HAS_HASH a ")
          .outside(from)
          .text(": ")
          .outside(e.what())
          .line();
      // The player was not told HAS 0, so no offer is kept for an archive that was not asked for.
      return;
    }
    report("[P2P]").text("HAS_HASH enviado a ").outside(from).text(": ").outside(answer).line();
    report("[P2P]")
        .text("HAS_HASH enviado: target=")
        .outside(from)
        .text(" skin=")
        .outside(skin)
        .text(" has=" + std::to_string(has))
        .log_only();
  } else {
    report("[P2P]").text("Sin DataChannel para responder HAS_HASH a ").outside(from).line();
  }

  if (has == 0) {
    auto& kept = self.pending_zip_meta[from];
    // Offers are appended without looking for an equal one, so the same skin offered twice takes
    // two places. The list stays in order of arrival, which both the trimming below and the search
    // in handle_skin_meta depend on.
    kept.push_back(SkinOfferRecord{car, skin, 0, hash});
    // Bounds the memory one player can take up. The newest record is at the back and the oldest
    // goes first; the log line must come before the erase because it reads front().
    while (kept.size() > MAX_KEPT_OFFERS_PER_PLAYER) {
      report("[P2P]")
          .text("Demasiadas ofertas pendientes de ")
          .outside(from)
          .text(", se descarta ")
          .outside(kept.front().skin_id)
          .line();
      kept.erase(kept.begin());
    }
  }
}

// Passes a player's answer on to the plugin. PID is the offerer named in the message, while TARGET
// is the player who answered, taken from the channel and not from the message. Values of any JSON
// kind become text first, so HAS 1 is passed on as "1", true as "True" and a missing one as
// "None".
void handle_has_hash(const std::string& pid, const json::object& obj) {
  const std::string skin = value_text(member(obj, "SKIN_ID"));
  const std::string has = value_text(member(obj, "HAS"));
  const std::string offerer = value_text(member(obj, "PID"));
  if (!fits_plugin_line(skin) || !fits_plugin_line(has) || !fits_plugin_line(offerer)) {
    report("[P2P]")
        .text("HAS_HASH de ")
        .outside(pid)
        .text(" descartado: valores no válidos para Lua")
        .line();
    return;
  }
  // The writer may still refuse the line; nothing is logged as passed on in that case.
  if (!queue_plugin_line({{"TYPE", "HAS_HASH"},
                          {"PID", offerer},
                          {"TARGET", pid},
                          {"SKIN_ID", skin},
                          {"HAS", has}}))
    return;
  report("[P2P]")
      .text("HAS_HASH de ")
      .outside(pid)
      .text(" reenviado a Lua: skin=")
      .outside(skin)
      .text(" has=")
      .outside(has)
      .line();
  report("[P2P]")
      .text("HAS_HASH reenviado a Lua: sender=")
      .outside(offerer)
      .text(" target=")
      .outside(pid)
      .text(" skin=")
      .outside(skin)
      .text(" has=")
      .outside(has)
      .log_only();
}

// Arms the kept offer that the next archive from this player belongs to. The message picks the
// offer by skin name alone; the car folder and hash used later come from the offer, and CAR_ID
// here is only checked and logged.
void handle_skin_meta(TarvelBridge& self, const std::string& pid, const json::object& obj) {
  // A refused metadata message also disarms the player's earlier one, so the archive that
  // follows it is never installed under an older offer's car and skin.
  const auto refuse = [&](Report& why) {
    why.line();
    self.pending_next_zip.erase(pid);
  };
  const auto refused = [&] {
    return report("[P2P]").text("SKIN_META de ").outside(pid).text(" rechazado: ");
  };
  const json::value* car_v = member(obj, "CAR_ID");
  const json::value* skin_v = member(obj, "SKIN_ID");
  const json::value* size_v = member(obj, "SIZE");
  if (!is_safe_name_value(car_v) || !is_safe_name_value(skin_v)) {
    refuse(refused().text("CAR_ID o SKIN_ID vacío o no válido"));
    return;
  }
  // SIZE is only ever shown, never compared, so a value of another kind arms the record too;
  // it is kept as 0 then.
  std::int64_t size = 0;
  // A whole number beyond the int64 range, such as 9223372036854775808, is parsed as another kind
  // and leaves size at 0, as does 1.5.
  if (size_v && size_v->is_int64()) size = size_v->get_int64();
  const std::string car(car_v->get_string());
  const std::string skin(skin_v->get_string());

  const auto kept = self.pending_zip_meta.find(pid);
  // With no kept offer there is no hash or car to install under, so metadata alone cannot start an
  // install.
  if (kept == self.pending_zip_meta.end() || kept->second.empty()) {
    refuse(refused().text("ninguna SKIN_OFFER lo precede"));
    return;
  }
  // Names are compared without their archive suffixes: an offer for "red.zip" is matched by
  // metadata that says "red".
  const std::string form = pairing_form(skin);
  for (auto& record : kept->second) {
    if (pairing_form(record.skin_id) != form) continue;
    record.size = size;
    // Arming copies the record, and the kept offer stays in the list until the archive arrives. A
    // second SKIN_META before then replaces the armed record, so the last one counts. With several
    // offers of the same form, the oldest is taken.
    self.pending_next_zip[pid] = record;
    report("[P2P]")
        .text("SKIN_META de ")
        .outside(pid)
        .text(": car=")
        .outside(car)
        .text(" skin=")
        .outside(skin)
        .text(" size=" + std::to_string(size))
        .line();
    return;
  }
  refuse(refused().text("ninguna oferta para ").outside(skin));
}

// Tells the plugin that a player changed skin. The player id comes from the channel, so a message
// cannot announce a change for someone else.
void handle_live_skin_change(const std::string& pid, const json::object& obj) {
  const json::value* skin_v = member(obj, "SKIN_ID");
  const std::string skin = value_text(skin_v);
  if (!fits_plugin_line(skin)) {
    report("[P2P]")
        .text("LIVE_SKIN_CHANGE de ")
        .outside(pid)
        .text(" descartado: valor no válido para Lua")
        .line();
    return;
  }
  report("[P2P]").text("LIVE_SKIN_CHANGE de ").outside(pid).text(": ").outside(skin).line();
  report("[P2P]")
      .text("LIVE_SKIN_CHANGE recibido: sender=")
      .outside(pid)
      .text(" skin=")
      .outside(skin)
      .log_only();
  // The test uses the JSON value and not the text, because null has already become "None" in skin
  // and would no longer look empty. Such a change is logged but not queued.
  if (is_empty_value(skin_v)) return;
  queue_plugin_line({{"TYPE", "LIVE_SKIN_CHANGE"}, {"PID", pid}, {"SKIN_ID", skin}});
}

// The support-log entry that ends the handling of an archive: `what` names the outcome.
void log_zip_outcome(const char* what, const std::string& pid, const SkinOfferRecord& record) {
  report("[P2P]")
      .text(what)
      .outside(pid)
      .text(" car=")
      .outside(record.car_id)
      .text(" skin=")
      .outside(record.skin_id)
      .log_only();
}

// Installs an archive. Binary messages carry no name of their own, so the car, skin and hash come
// from the record armed by the preceding SKIN_META; without one the bytes are dropped.
void handle_archive(TarvelBridge& self, const std::string& pid,
                    const std::vector<std::byte>& bytes) {
  const auto armed = self.pending_next_zip.find(pid);
  if (armed == self.pending_next_zip.end()) {
    report("[P2P]")
        .text("Binario de ")
        .outside(pid)
        .text(" sin SKIN_META previo: se descarta (" + std::to_string(bytes.size()) + " bytes)")
        .line();
    return;
  }
  // The record is taken out before the install, so one SKIN_META covers one archive even when the
  // install fails or throws. A second binary message finds nothing armed.
  const SkinOfferRecord record = std::move(armed->second);
  self.pending_next_zip.erase(armed);

  if (const auto kept = self.pending_zip_meta.find(pid); kept != self.pending_zip_meta.end()) {
    auto& list = kept->second;
    const std::string form = pairing_form(record.skin_id);
    // Removes just the first offer of this form, the same search order handle_skin_meta uses. If
    // the same skin was offered twice, the other record stays for a later SKIN_META. The break is
    // needed because erase invalidates the iterator.
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (pairing_form(it->skin_id) == form) {
        list.erase(it);
        break;
      }
    }
    // list refers into the map entry erased here and must not be used afterwards.
    if (list.empty()) self.pending_zip_meta.erase(kept);
  }

  report("[P2P]")
      .text("ZIP de ")
      .outside(pid)
      .text(": car=")
      .outside(record.car_id)
      .text(" skin=")
      .outside(record.skin_id)
      .text(" bytes=" + std::to_string(bytes.size()) + " SIZE=" + std::to_string(record.size))
      .line();
  report("[P2P]")
      .text("ZIP recibido: sender=")
      .outside(pid)
      .text(" car=")
      .outside(record.car_id)
      .text(" skin=")
      .outside(record.skin_id)
      .text(" size=" + std::to_string(bytes.size()))
      .log_only();

  // A view over the received bytes without a copy; it is valid only as long as bytes, which
  // outlives this call.
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto installed =
      handle_zip_bytes(record.car_id, record.skin_id, data, record.hash.value_or(""), pid, AC_ROOT);
  if (!installed) {
    log_zip_outcome("ZIP instalación fallida: sender=", pid, record);
    return;
  }
  // The store may return a name it installed earlier; the writer refuses one that does not fit.
  if (!queue_plugin_line({{"TYPE", "SKIN_APPLY"}, {"PID", pid}, {"SKIN_ID", *installed}})) return;
  log_zip_outcome("ZIP instalado: sender=", pid, record);
}

// Parses one text message and hands it to the handler for its TYPE. The error code form of parse
// reports bad syntax without throwing, so such text gets its own log line. A missing, non-text or
// unknown TYPE is ignored without a line.
void handle_text(TarvelBridge& self, const std::string& pid, const std::string& text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec) {
    report("[P2P]").text("Mensaje no JSON de ").outside(pid).text(": ").outside(text).line();
    return;
  }
  if (!parsed.is_object()) {
    report("[P2P]").text("Mensaje de ").outside(pid).text(" no es un objeto JSON").line();
    return;
  }
  const json::object& obj = parsed.get_object();
  const std::optional<std::string> type = member_text(obj, "TYPE");
  if (!type) return;
  if (*type == "SKIN_OFFER")
    handle_skin_offer(self, pid, obj);
  else if (*type == "HAS_HASH")
    handle_has_hash(pid, obj);
  else if (*type == "SKIN_META")
    handle_skin_meta(self, pid, obj);
  else if (*type == "LIVE_SKIN_CHANGE")
    handle_live_skin_change(pid, obj);
}

}  // namespace

// Suffixes are removed wherever they occur and with exact case: "red.zip" and "red.7z" both become
// "red", "a.zip.b" becomes "a.b", and "red.ZIP" stays as it is. The result is for comparing names;
// records keep the name as it was offered.
std::string pairing_form(std::string_view skin_name) {
  std::string name(skin_name);
  for (std::string_view suffix : {".zip", ".rar", ".7z"}) remove_all(name, suffix);
  return name;
}

// Unlike pairing_form this removes ".zip" alone, so "red.zip" becomes "red" but "red.rar" is
// unchanged. The receiver still pairs either one, since it reduces both sides with pairing_form.
std::string skin_meta_name(std::string_view skin_zip) {
  std::string name(skin_zip);
  remove_all(name, ".zip");
  return name;
}

// A hash of none is written as null, which handle_skin_offer accepts and answers with HAS 0. A
// from of none is also written as null, but there the receiver drops the offer, as FROM must be
// its player's id.
std::string write_skin_offer(std::string_view car_id, std::string_view skin_id,
                             const std::optional<std::string>& hash,
                             const std::optional<std::string>& from) {
  return json_compact(json::object{{"TYPE", "SKIN_OFFER"},
                                   {"CAR_ID", car_id},
                                   {"SKIN_ID", skin_id},
                                   {"HASH", text_or_null(hash)},
                                   {"FROM", text_or_null(from)}});
}

// pid is the player who made the offer, not the one answering; the receiver learns who answers
// from the channel itself.
std::string write_has_hash(std::string_view skin_id, int has, std::string_view pid) {
  return json_compact(
      json::object{{"TYPE", "HAS_HASH"}, {"SKIN_ID", skin_id}, {"HAS", has}, {"PID", pid}});
}

std::string write_skin_meta(std::string_view car_id, std::string_view skin_id, std::uint64_t size) {
  return json_compact(json::object{
      {"TYPE", "SKIN_META"}, {"CAR_ID", car_id}, {"SKIN_ID", skin_id}, {"SIZE", size}});
}

// With none, SKIN_ID is null; the receiving side logs it and queues nothing for its plugin.
std::string write_live_skin_change(const std::optional<std::string>& skin_id) {
  return json_compact(
      json::object{{"TYPE", "LIVE_SKIN_CHANGE"}, {"SKIN_ID", text_or_null(skin_id)}});
}

// Both parameters are taken by value because the coroutine may start after the caller's objects
// are gone; the handlers below borrow them from its frame.
boost::asio::awaitable<void> TarvelBridge::handle_webrtc_message(std::string pid,
                                                                 ChannelMessage msg) {
  try {
    // The block applies to text and binary messages alike and comes before any parsing, so a
    // blocked player can neither leave an offer behind nor arm a record.
    if (is_valid_steamid(pid) && BLACKLIST_IDS.contains(pid)) {
      report("[P2P]").text("Mensaje ignorado de ").outside(pid).text(": jugador bloqueado").line();
      co_return;
    }
    if (const auto* text = std::get_if<std::string>(&msg))
      handle_text(*this, pid, *text);
    else if (const auto* bytes = std::get_if<std::vector<std::byte>>(&msg))
      handle_archive(*this, pid, *bytes);
  } catch (const std::exception& e) {
    // Whatever was done before the error stays; the next message is handled as usual.
    report("[P2P]")
        .text("Error procesando mensaje de ")
        .outside(pid)
        .text(": ")
        .outside(e.what())
        .line();
  }
}

}  // namespace tarvel
