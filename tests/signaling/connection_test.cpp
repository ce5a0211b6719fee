// The signaling connection against the service fixture over loopback: address form, connect
// gate, connect, heartbeat, send, reconnect, readiness.
#include "bridge/signaling.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/ws_client.hpp"
#include "signaling/signaling_support.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

const std::string ME = "76561198000000001";
const std::string OTHER = "76561198000000002";
const std::string ROOM = "1.2.3.4:9600";
const std::string BANNED = "TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED";

// The scheme turns from https to wss and from http to ws. Letters, digits and "-._~" stay as they
// are, while other bytes become upper-case percent codes, one for each UTF-8 byte: é is C3 A9,
// hence "%C3%A9".
TEST(WsAddress, Form) {
  struct Case {
    std::string base, id, room, url;
  } cases[] = {
      {"https://sig.example.com", ME, ROOM,
       "wss://sig.example.com/connect?playerId=" + ME + "&room=1.2.3.4%3A9600"},
      {"http://127.0.0.1:8080", ME, "a b/c",
       "ws://127.0.0.1:8080/connect?playerId=" + ME + "&room=a%20b%2Fc"},
      {"https://h", "7", "caf\xc3\xa9", "wss://h/connect?playerId=7&room=caf%C3%A9"},
      {"https://h", "7", "Az09-._~", "wss://h/connect?playerId=7&room=Az09-._~"},
      // The id cannot add query parameters of its own.
      {"https://h", "1&room=X", "R", "wss://h/connect?playerId=1%26room%3DX&room=R"},
  };
  for (const auto& c : cases) {
    set_signaling_base(c.base);
    EXPECT_EQ(build_ws_url(c.id, c.room), c.url);
  }
  set_signaling_base("https://h");
  // Leaving out the room gives "Lobby".
  EXPECT_EQ(build_ws_url("7"), "wss://h/connect?playerId=7&room=Lobby");
  EXPECT_EQ(DO_BASE, "https://h");
  EXPECT_EQ(_u, "aHR0cHM6Ly9o");
  // The base address is process-wide, so the default goes back for later tests.
  load_signaling_base(default_settings().signaling_url_b64);
}

// The order is numeric, not textual: as strings "10" would come before "9". The pair of 20 and 21
// digits lies beyond 64 bits, so a conversion to a built-in integer would not do. Signs and
// leading zeros are read as in numbers, and text that is no number throws.
TEST(OfferRule, ComparesNumbersOfAnySize) {
  EXPECT_TRUE(id_less("9", "10"));
  EXPECT_FALSE(id_less("10", "9"));
  EXPECT_TRUE(id_less(ME, OTHER));
  EXPECT_FALSE(id_less(OTHER, ME));
  EXPECT_FALSE(id_less(ME, ME));
  EXPECT_TRUE(id_less("99999999999999999999", "100000000000000000000"));
  EXPECT_TRUE(id_less("-5", "3"));
  EXPECT_TRUE(id_less("007", "8"));
  EXPECT_THROW(id_less("abc", "1"), std::invalid_argument);
  EXPECT_THROW(id_less("1", ""), std::invalid_argument);
}

// Runs a bridge against an in-process signaling service. Members are destroyed in reverse order,
// so the rig and its bridge go before the service they talk to, and the log capture goes last. The
// base address is set in the constructor body because it needs the running fixture's port.
class Connection : public ::testing::Test {
 protected:
  Connection() { set_signaling_base(fixture.base_url()); }
  ~Connection() override { load_signaling_base(default_settings().signaling_url_b64); }

  // The defaults fill all three values that the connect gate needs; a test passes nullopt or an
  // empty string to leave one out.
  void set_all(std::optional<std::string> id = ME, std::optional<std::string> room = ROOM,
               std::optional<std::string> name = "Server") {
    rig->bridge->my_id = std::move(id);
    rig->bridge->room = std::move(room);
    rig->bridge->server_name = std::move(name);
  }
  // This just queues the gate on the rig's loop; nothing of it runs until run_until, run_for or
  // run_one drives that loop.
  void gate() { rig->spawn(try_connect_after_all_data(*rig->bridge)); }
  // An open socket with no attempt under way; it says nothing about the welcome, which is what
  // welcomed() waits for.
  bool connected() {
    return rig->run_until([&] { return rig->bridge->ws && !rig->bridge->connecting; });
  }
  bool welcomed() {
    return rig->run_until([&] { return rig->bridge->can_start_rtc(); });
  }
  int heartbeats(const std::string& pid) {
    int n = 0;
    // Compares the whole frame, so the space after the colon is part of what is checked.
    for (auto& m : fixture.received(pid)) n += m == R"({"type": "heartbeat"})";
    return n;
  }

  SupportLogCapture log;
  SignalingFixture fixture;
  std::unique_ptr<BridgeRig> rig = std::make_unique<BridgeRig>();
};

TEST_F(Connection, IncompleteGateOnlyLogsWhatIsMissing) {
  struct Case {
    std::optional<std::string> id, room, name;
    std::string entry;
  } cases[] = {
      {ME, std::nullopt, "S", "CONNECT CHECK incompleto: id=True room=False name=True"},
      {std::nullopt, std::nullopt, std::nullopt,
       "CONNECT CHECK incompleto: id=False room=False name=False"},
      {"", ROOM, "S", "CONNECT CHECK incompleto: id=False room=True name=True"},
      {ME, ROOM, "", "CONNECT CHECK incompleto: id=True room=True name=False"},
  };
  Strings expected;
  for (const auto& c : cases) {
    set_all(c.id, c.room, c.name);
    gate();
    // Nothing here signals the end of the gate, so the loop is driven for a fixed time.
    rig->run_for(20ms);
    expected.push_back(c.entry);
  }
  // An empty string counts as missing, just like an unset value, and is logged as False.
  EXPECT_EQ(log.entries(), expected);
  EXPECT_EQ(fixture.connect_targets().size(), 0u);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

TEST_F(Connection, BlacklistHitsAnswerOncePerGateRunAndNeverConnect) {
  struct Case {
    const char* what;
    std::set<std::string>* set;
    std::string entry;
    std::string room = ROOM;
  } cases[] = {
      {"own id without the Steam ID form", &BLACKLIST_IDS, "12345"},
      {"server name", &BLACKLIST_NAMES, "Server"},
      {"room", &BLACKLIST_ROOMS, ROOM},
      {"room address", &BLACKLIST_IPS, "1.2.3.4"},
      {"room without a colon, whole", &BLACKLIST_IPS, "lobby", "lobby"},
  };
  for (const auto& c : cases) {
    // Clears the answer queue along with the sets; lines left from the previous case would break
    // the exact comparison below.
    reset_program_values();
    c.set->insert(c.entry);
    // For the id set the entry itself becomes the bridge's own id; in the other cases the id stays
    // ME, so a hit can come from the set under test alone.
    set_all(c.set == &BLACKLIST_IDS ? c.entry : ME, c.room);
    rig->bridge->blocked_by_room = true;  // the tests run while barred, too
    gate();
    gate();
    rig->run_for(30ms);
    EXPECT_EQ(LUA_RECV_QUEUE, (Strings{BANNED, BANNED})) << c.what;
    rig->bridge->blocked_by_room = false;
  }
  // Two hits in one run still give one line.
  reset_program_values();
  BLACKLIST_IDS.insert(ME);
  BLACKLIST_NAMES.insert("Server");
  set_all();
  gate();
  rig->run_for(30ms);
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{BANNED});
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fixture.connect_targets().size(), 0u);
}

TEST_F(Connection, TwoGateRunsGiveOneConnectThenHeartbeatAndWelcome) {
  Settings s = BridgeRig::test_settings();
  s.keepalive_interval = 1h;  // only the first heartbeat, which goes out at once
  // Assigning straight away would build the new rig while the old one still existed; the reset
  // ends the old one first.
  rig.reset();
  rig = std::make_unique<BridgeRig>(s);
  set_all();
  gate();
  gate();
  ASSERT_TRUE(welcomed());
  ASSERT_TRUE(rig->run_until([&] { return heartbeats(ME) == 1; }));
  // Extra time in which a second heartbeat or a second connection would show up.
  rig->run_for(50ms);
  EXPECT_EQ(heartbeats(ME), 1);
  EXPECT_EQ(fixture.accepted_count(), 1);
  EXPECT_EQ(fixture.connect_targets(), Strings{"/connect?playerId=" + ME + "&room=1.2.3.4%3A9600"});
  const std::string url = "ws://127.0.0.1:" + std::to_string(fixture.port()) +
                          "/connect?playerId=" + ME + "&room=1.2.3.4%3A9600";
  // Both runs pass the checks and log their start before the connection stands, yet a single
  // connected line follows: the second run finds the attempt under way and leaves it alone.
  EXPECT_EQ(log.entries(), (Strings{"-----", "Iniciando conexión de señalización: room=" + ROOM,
                                    "-----", "Iniciando conexión de señalización: room=" + ROOM,
                                    "WebSocket conectado: " + url}));
  EXPECT_EQ(LUA_RECV_QUEUE, Strings{"TYPE=SERVER_WELCOME;STATUS=OK"});

  // With a socket open the gate writes nothing to the support log.
  gate();
  rig->run_for(30ms);
  // Still the five lines listed above.
  EXPECT_EQ(log.entries().size(), 5u);
  EXPECT_EQ(fixture.accepted_count(), 1);
}

TEST_F(Connection, HeartbeatRepeatsAtTheInterval) {
  set_all();
  gate();
  ASSERT_TRUE(connected());
  EXPECT_TRUE(rig->run_until([&] { return heartbeats(ME) >= 3; }));
}

TEST_F(Connection, ReadinessThroughItsStates) {
  // The test sends the welcome by hand, so the state "open but not welcomed" lasts long enough to
  // be checked.
  fixture.set_auto_welcome(false);
  TarvelBridge& b = *rig->bridge;
  EXPECT_FALSE(b.can_start_rtc());
  set_all();
  gate();
  // One handler at a time, to catch the attempt while it runs.
  while (!b.connecting && !b.ws) rig->ioc.run_one();
  EXPECT_TRUE(b.connecting);
  EXPECT_FALSE(b.can_start_rtc());  // during the connect
  ASSERT_TRUE(connected());
  EXPECT_FALSE(b.can_start_rtc());  // open, not welcomed
  // The client may see the upgrade before the service has filed the socket; a welcome sent
  // earlier would be lost.
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 1; }));
  fixture.send_welcome(ME);
  ASSERT_TRUE(welcomed());
  // From here the flags are flipped one at a time while the others stay good, which shows that
  // each of them alone is enough to block readiness.
  b.received_welcome = false;  // as before a move
  EXPECT_FALSE(b.can_start_rtc());
  b.received_welcome = true;
  b.connecting = true;
  EXPECT_FALSE(b.can_start_rtc());
  b.connecting = false;
  // A copy of the pointer, since the bridge lets go of its own once the socket has closed.
  auto socket = b.ws;
  b.blocked_by_room = true;  // no reconnect after the close below
  fixture.drop(ME);
  ASSERT_TRUE(rig->run_until([&] { return socket->closed(); }));
  EXPECT_FALSE(b.can_start_rtc());
}

TEST_F(Connection, ReconnectsAfterTheServiceDropsTheSocket) {
  set_all();
  gate();
  ASSERT_TRUE(welcomed());
  fixture.drop(ME);
  // A count of 2 rules out the first socket, which could otherwise still satisfy can_start_rtc()
  // before the drop is noticed.
  ASSERT_TRUE(rig->run_until(
      [&] { return fixture.accepted_count() == 2 && rig->bridge->can_start_rtc(); }));
  Strings entries = log.entries();
  const Strings closing = {"WebSocket cerrado", "WebSocket ClientSession cerrada"};
  // Searches for the two lines next to each other and in this order, wherever they are in the log.
  EXPECT_NE(std::search(entries.begin(), entries.end(), closing.begin(), closing.end()),
            entries.end());
  EXPECT_EQ(log.entries_starting("WebSocket conectado: ").size(), 2u);
}

TEST_F(Connection, NoReconnectWhileBarredOrWithAValueCleared) {
  for (int variant = 0; variant < 2; ++variant) {
    // A service per variant starts accepted_count() at zero, so the expected 1 holds in both
    // rounds.
    SignalingFixture own;
    set_signaling_base(own.base_url());
    rig.reset();
    rig = std::make_unique<BridgeRig>();
    set_all();
    gate();
    ASSERT_TRUE(welcomed());
    if (variant == 0) {
      // The rejection has to be processed before the drop below; otherwise the listener could end
      // while the bridge is not yet barred, and reconnect.
      own.reject(ME, "banned_room");
      ASSERT_TRUE(rig->run_until([&] { return rig->bridge->blocked_by_room; }));
    } else {
      rig->bridge->server_name.reset();
    }
    own.drop(ME);
    ASSERT_TRUE(rig->run_until([&] { return !rig->bridge->ws; }));
    // Four times the delay, so a reconnect that was wrongly scheduled would have happened by now.
    rig->run_for(BridgeRig::test_settings().reconnect_delay * 4);
    EXPECT_EQ(own.accepted_count(), 1) << variant;
    EXPECT_FALSE(rig->bridge->ws_session) << variant;
  }
}

// A failed handshake leaves no socket, session or flag behind, and no timer that tries again. The
// bridge stays idle until something runs the gate, which the last lines do by hand.
TEST_F(Connection, FailedConnectIsLoggedClosedAtOnceAndNotRetried) {
  fixture.set_refuse_handshakes(true);
  set_all();
  gate();
  ASSERT_TRUE(rig->run_until(
      [&] { return !log.entries_starting("Error conectando WebSocket: ").empty(); }));
  // Long enough for a retry to show up in connect_targets().
  rig->run_for(BridgeRig::test_settings().reconnect_delay * 4);
  TarvelBridge& b = *rig->bridge;
  EXPECT_FALSE(b.ws);
  EXPECT_FALSE(b.ws_session);
  EXPECT_FALSE(b.connecting);
  EXPECT_FALSE(b.received_welcome);
  EXPECT_EQ(fixture.connect_targets().size(), 1u);
  // The next gate run tries again.
  fixture.set_refuse_handshakes(false);
  gate();
  EXPECT_TRUE(welcomed());
}

TEST_F(Connection, SendWritesTheExactTextFormOrDropsSilently) {
  TarvelBridge& b = *rig->bridge;
  json::object payload{{"type", "signal"},
                       {"target", OTHER},
                       {"signal", json::object{{"type", "offer"}, {"sdp", "v=0\r\ncaf\xc3\xa9"}}}};
  // No socket: nothing happens, no error.
  auto fut = asio::co_spawn(rig->ioc, b.send_ws(payload), asio::use_future);
  // The loop runs on this same thread, so calling get() before the future is ready would block for
  // good. Once ready, get() rethrows whatever the coroutine threw, which is what the next check
  // relies on.
  ASSERT_TRUE(rig->run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
  EXPECT_NO_THROW(fut.get());

  set_all();
  gate();
  ASSERT_TRUE(welcomed());
  auto sent = asio::co_spawn(rig->ioc, b.send_ws(payload), asio::use_future);
  ASSERT_TRUE(rig->run_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
  EXPECT_NO_THROW(sent.get());
  ASSERT_TRUE(fixture.wait_for([&] {
    // Heartbeats arrive on the same socket, so the frame has to be looked for among others.
    for (auto& m : fixture.received(ME))
      if (m.find("signal") != std::string::npos) return true;
    return false;
  }));
  Strings got = fixture.received(ME);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      R"({"type": "signal", "target": ")" + OTHER +
                          R"(", "signal": {"type": "offer", "sdp": "v=0\r\ncaf\u00e9"}})"),
            got.end());

  // A socket that reports itself closed: dropped as well.
  b.blocked_by_room = true;
  auto socket = b.ws;
  fixture.drop(ME);
  ASSERT_TRUE(rig->run_until([&] { return socket->closed(); }));
  // The bridge may have dropped its pointer by now. Putting the closed socket back makes send_ws
  // meet that case and not the missing socket tested at the start.
  b.ws = socket;
  auto late = asio::co_spawn(rig->ioc, b.send_ws(payload), asio::use_future);
  ASSERT_TRUE(rig->run_until([&] { return late.wait_for(0s) == std::future_status::ready; }));
  EXPECT_NO_THROW(late.get());
}

TEST_F(Connection, ListenerGoesOnAfterABadFrame) {
  set_all();
  gate();
  ASSERT_TRUE(welcomed());
  // The first frame does not parse and the second parses to an array. Frames keep their order, so
  // the log line from the third proves that the listener got past both.
  fixture.send(ME, "not json");
  fixture.send(ME, R"(["not", "an", "object"])");
  fixture.send(ME, R"({"type": "sync_reject", "reason": "after"})");
  EXPECT_TRUE(rig->run_until([&] { return !log.entries_starting("Sync Reject: after").empty(); }));
  EXPECT_TRUE(rig->bridge->can_start_rtc());
}

// The service sends its close frame but keeps TCP open: the socket counts as closed at once,
// so nothing waits on it and the bridge reconnects; a room report meanwhile goes through.
TEST_F(Connection, ServiceCloseThatKeepsTheConnectionOpenStallsNothing) {
  TarvelBridge& b = *rig->bridge;
  set_all();
  gate();
  ASSERT_TRUE(welcomed());
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.open_count() == 1; }));
  // Held here so its state can still be read after the bridge has moved on to a new socket.
  auto first = b.ws;
  fixture.close_and_hold(ME, 4000);
  ASSERT_TRUE(rig->run_until([&] { return first->closed(); }));
  // Without a welcome of its own the new socket must come from the listener's end.
  ASSERT_TRUE(rig->run_until([&] { return fixture.accepted_count() == 2 && b.can_start_rtc(); }));
  EXPECT_EQ(first->close_code(), 4000);
  // A close sent by the service is an ordinary end: the code is kept and no error is recorded.
  EXPECT_FALSE(first->last_error());
  ASSERT_TRUE(rig->run_until([&] { return fixture.open_count() == 1; }));  // the held one was cut

  // Again, now with a room report (and a heartbeat due) while the closing handshake waits.
  auto second = b.ws;
  fixture.close_and_hold(ME, 4000);
  // Waits until the client has seen the close frame, so the room report below meets a socket that
  // is already closed.
  ASSERT_TRUE(rig->run_until([&] { return second->closed(); }));
  bool answered = false;
  rig->spawn([](TarvelBridge& br, bool& done) -> asio::awaitable<void> {
    co_await br.handle_lua_message("TYPE=SET_ROOM;ROOM=5.6.7.8:9600");
    done = true;
  }(b, answered));
  ASSERT_TRUE(rig->run_until([&] { return answered; }));
  EXPECT_EQ(log.entries_starting("Error enviando MOVE: ").size(), 1u);  // failed at once
  // The failed MOVE does not lose the room: the third connection carries the new one in its
  // address, as the next check shows.
  ASSERT_TRUE(rig->run_until([&] { return fixture.accepted_count() == 3 && b.can_start_rtc(); }));
  EXPECT_EQ(fixture.connect_targets().back(), "/connect?playerId=" + ME + "&room=5.6.7.8%3A9600");
  ASSERT_TRUE(rig->run_until([&] { return fixture.open_count() == 1; }));
  EXPECT_EQ(fixture.room_of(ME), "5.6.7.8:9600");
}

// A room reported while the handshake for the previous one runs: the service ends up seeing
// the newest room, and nothing of the older one reaches the plugin.
TEST_F(Connection, RoomChangedDuringTheHandshakeWins) {
  const std::string NEWER = "5.6.7.8:9600";
  struct Case {
    const char* what;
    bool barred;
  } cases[] = {{"a free room", false}, {"a barred room", true}};
  for (const auto& c : cases) {
    SignalingFixture own;
    // The delay opens a window between the service receiving the request and the client getting
    // its answer; the room report has to fall into it.
    own.set_handshake_delay(300ms);
    set_signaling_base(own.base_url());
    rig.reset();
    rig = std::make_unique<BridgeRig>();
    if (c.barred) BLACKLIST_ROOMS.insert(NEWER);
    TarvelBridge& b = *rig->bridge;
    set_all();
    gate();
    // The request for the old room is now with the service, so the report below arrives during the
    // handshake.
    ASSERT_TRUE(rig->run_until([&] { return own.request_count() == 1; })) << c.what;
    bool answered = false;
    rig->spawn([](TarvelBridge& br, std::string room, bool& done) -> asio::awaitable<void> {
      co_await br.handle_lua_message("TYPE=SET_ROOM;ROOM=" + room);
      done = true;
    }(b, NEWER, answered));
    // Waits for both ends: the report has been handled, and the attempt it ran into is over.
    ASSERT_TRUE(rig->run_until([&] { return answered && !b.connecting; })) << c.what;
    // In the barred case the bridge keeps no socket, the service sees the one just opened go away,
    // and the plugin gets the ban line and no welcome.
    if (c.barred) {
      EXPECT_FALSE(b.ws) << c.what;
      EXPECT_TRUE(rig->run_until([&] { return own.open_count() == 0; })) << c.what;
      EXPECT_EQ(LUA_RECV_QUEUE, Strings{BANNED}) << c.what;
      continue;
    }
    ASSERT_TRUE(welcomed()) << c.what;
    EXPECT_EQ(own.room_of(ME), NEWER);
    // The old room is still asked for, since that request was already out, and a second connect
    // follows for the new one.
    EXPECT_EQ(own.connect_targets(), (Strings{"/connect?playerId=" + ME + "&room=1.2.3.4%3A9600",
                                              "/connect?playerId=" + ME + "&room=5.6.7.8%3A9600"}));
    ASSERT_TRUE(rig->run_until([&] { return own.open_count() == 1; }));
    // A single welcome and a single connected line: the socket for the older room is thrown away
    // before either is produced for it.
    EXPECT_EQ(LUA_RECV_QUEUE, Strings{"TYPE=SERVER_WELCOME;STATUS=OK"});
    EXPECT_EQ(log.entries_starting("WebSocket conectado: ").size(), 1u);
  }
}

// The connect that a room report found running fails: that report must not be lost with it.
TEST_F(Connection, FailedHandshakeForALeftRoomStillConnectsToTheNewOne) {
  const std::string NEWER = "5.6.7.8:9600";
  fixture.set_refuse_handshakes(true);
  // Keeps the doomed handshake pending for 300 ms, so the room report can arrive before it fails.
  fixture.set_handshake_delay(300ms);
  TarvelBridge& b = *rig->bridge;
  set_all();
  gate();
  ASSERT_TRUE(rig->run_until([&] { return fixture.request_count() == 1; }));
  fixture.set_refuse_handshakes(false);  // read by the fixture before its delay
  bool answered = false;
  rig->spawn([](TarvelBridge& br, std::string room, bool& done) -> asio::awaitable<void> {
    co_await br.handle_lua_message("TYPE=SET_ROOM;ROOM=" + room);
    done = true;
  }(b, NEWER, answered));
  ASSERT_TRUE(rig->run_until([&] { return answered; }));
  ASSERT_TRUE(welcomed());
  // Exactly one failure, that of the old room; the connect it was holding up then succeeds without
  // another gate call from the test.
  EXPECT_EQ(log.entries_starting("Error conectando WebSocket: ").size(), 1u);
  EXPECT_EQ(fixture.room_of(ME), NEWER);
  EXPECT_EQ(fixture.connect_targets().back(), "/connect?playerId=" + ME + "&room=5.6.7.8%3A9600");
}

// A listener or heartbeat of an older socket must leave the newer one alone.
TEST_F(Connection, OldListenerAndHeartbeatLeaveANewerSocketAlone) {
  Settings s = BridgeRig::test_settings();
  s.keepalive_interval = 1h;  // the current socket's own heartbeats must not blur the count
  rig.reset();
  rig = std::make_unique<BridgeRig>(s);
  TarvelBridge& b = *rig->bridge;
  set_all();
  gate();
  ASSERT_TRUE(welcomed());
  // Its first heartbeat has reached the service before anything else happens.
  ASSERT_TRUE(rig->run_until([&] { return heartbeats(ME) == 1; }));
  // Copies to compare with after the old tasks have ended.
  auto current = b.ws;
  auto current_session = b.ws_session;

  // An older socket of another session, already closed.
  auto old_session = std::make_shared<WsSession>();
  // Connects under the id "old", so the service files its frames apart from those of ME.
  auto fut =
      asio::co_spawn(rig->ioc, old_session->connect(build_ws_url("old", "R")), asio::use_future);
  ASSERT_TRUE(rig->run_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
  auto old = fut.get();
  b.blocked_by_room = true;  // keep the old listener from starting the gate
  bool done = false;
  rig->spawn([](TarvelBridge& br, std::shared_ptr<WsConnection> s, std::shared_ptr<WsSession> ss,
                bool& d) -> asio::awaitable<void> {
    // Closing first lets the heartbeat and the listener run to their end on a dead socket. They
    // are awaited in turn, so `done` means that both have returned and finished any clean-up.
    co_await s->close();
    co_await br.keepalive(s);
    co_await br.ws_listener(s, ss);
    d = true;
  }(b, old, old_session, done));
  ASSERT_TRUE(rig->run_until([&] { return done; }));
  // The same socket and session as before: the old listener compares before it clears, and closes
  // just the session handed to it.
  EXPECT_EQ(b.ws, current);
  EXPECT_EQ(b.ws_session, current_session);
  EXPECT_FALSE(current->closed());
  EXPECT_TRUE(old_session->closed());
  // A frame sent after the old tasks ended arrives after anything they might have sent.
  const std::string probe = R"({"type": "probe"})";
  // Frames on one socket keep their order, so once the probe has arrived, a stray heartbeat sent
  // earlier on the current socket would be there too.
  rig->spawn(b.send_ws(json::object{{"type", "probe"}}));
  ASSERT_TRUE(rig->run_until([&] {
    Strings got = fixture.received(ME);
    return std::find(got.begin(), got.end(), probe) != got.end();
  }));
  // Still the first heartbeat alone; with the interval at an hour, a second could come only from
  // the old task using the current socket.
  EXPECT_EQ(heartbeats(ME), 1);
  EXPECT_TRUE(fixture.received("old").empty());
}

}  // namespace
