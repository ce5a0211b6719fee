/*
 * Runs send_zip against peers whose data channel records what it is given. Each test compares the
 * metadata in sent_text, the archive in sent_binary and the support log, whose entries show how
 * far a send got. An archive is first written to the player's to_sync folder, then a send either
 * runs to its end through the fixture or is spawned beside others on one loop. The result also
 * depends on the transfer limit, the blacklist, the bridge's peers and one lock per target, so
 * tests set up the ones they need before sending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/channel_protocol.hpp"
#include "bridge/send_zip.hpp"
#include "peer/channel_test_support.hpp"
#include "platform/task.hpp"

using namespace tarvel;
using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Takes the length from size(), so zero bytes inside the string are kept.
std::vector<std::byte> bytes_of(const std::string& s) {
  const auto* first = reinterpret_cast<const std::byte*>(s.data());
  return {first, first + s.size()};
}

class SendZip : public BridgeFixture {
 protected:
  void TearDown() override {
    // The limit is program-wide: left set, it would block archives in a later test. Zero switches
    // it off.
    MAX_MB_PER_TRANSFER = 0;
    BridgeFixture::TearDown();
  }

  // Puts an archive into the player's outgoing folder.
  std::string outgoing(const std::string& name, std::string data = "PK archive bytes",
                       const std::string& car = "car") {
    const fs::path folder = skins(car) / "to_sync";
    fs::create_directories(folder);
    write_file(folder / name, data);
    // Handed back so that a test can compare the sent bytes and the logged size with what was
    // written.
    return data;
  }

  void send(const std::string& car, const std::string& skin, const std::string& target) {
    // An exception thrown inside the coroutine comes out of this call, which the Folder.zip test
    // depends on.
    run(send_zip(car, skin, target, bridge));
  }
};

TEST(SkinMetaName, RemovesEveryZipInExactlyThatCase) {
  EXPECT_EQ(skin_meta_name("Blue.zip"), "Blue");
  // Both occurrences go, not just the ending: "my" + ".skin".
  EXPECT_EQ(skin_meta_name("my.zip.skin.zip"), "my.skin");
  // Only the lower-case ending matches, so ".ZIP" stays in the name.
  EXPECT_EQ(skin_meta_name("Blue.ZIP.zip"), "Blue.ZIP");
}

TEST_F(SendZip, SendsMetaThenTheWholeArchive) {
  const auto peer = add_peer(B);
  const std::string data = outgoing("my.zip.skin.zip");
  send("car", "my.zip.skin.zip", B);
  const std::string size = std::to_string(data.size());
  // The metadata carries the shortened name, my.skin, while the log entries below keep the full
  // file name.
  EXPECT_EQ(peer->data_channel->sent_text,
            Lines{R"({"TYPE": "SKIN_META", "CAR_ID": "car", "SKIN_ID": "my.skin", "SIZE": )" +
                  size + "}"});
  EXPECT_EQ(peer->data_channel->sent_binary, std::vector<std::vector<std::byte>>{bytes_of(data)});
  EXPECT_EQ(log_entries(),
            (Lines{
                "Enviando ZIP: target=" + B + " car=car skin=my.zip.skin.zip size=" + size,
                "ZIP enviado: target=" + B + " skin=my.zip.skin.zip size=" + size,
            }));
  // The lock's entry stays in the map after the send, released. Its presence is asserted first
  // because indexing a map creates a missing entry, which would be unlocked too.
  ASSERT_TRUE(bridge.zip_send_locks.contains(B));
  EXPECT_FALSE(bridge.zip_send_locks[B].locked());
}

TEST_F(SendZip, ChecksRunInOrderAndEachLogsItsEntry) {
  enum class Link { none, no_channel, open };
  struct Case {
    std::string car, skin;
    bool file;
    double limit;
    bool blacklisted;
    Link link;
    Lines entries;
  };
  // 2097153 bytes, one over a limit of 2 MB, which the log still rounds to 2.00MB.
  const std::string big(2 * 1048576 + 1, 'x');
  const Lines nothing;
  // The rows that fail an early check would fail later ones too, so the single entry shows which
  // check comes first: name, file, size, blacklist, channel. Big.zip, for instance, is also
  // blacklisted and has no peer, yet only its size is logged. The three bad names end the send
  // with no entry at all.
  const std::vector<Case> cases = {
      {"..", "Blue.zip", true, 0, true, Link::none, nothing},
      {"car", R"(a\b.zip)", true, 0, true, Link::none, nothing},
      {"car", "CON.zip", true, 0, true, Link::none, nothing},
      {"car",
       "Missing.zip",
       false,
       0,
       true,
       Link::none,
       {"ZIP no encontrado: target=" + B + " skin=Missing.zip"}},
      {"car",
       "Big.zip",
       true,
       2,
       true,
       Link::none,
       {"ZIP bloqueado por tamaño: target=" + B + " skin=Big.zip size=2.00MB"}},
      {"car", "Blue.zip", true, 0, true, Link::none, {"Peer bloqueado por seguridad: target=" + B}},
      {"car",
       "Blue.zip",
       true,
       0,
       false,
       Link::none,
       {"ZIP no enviado: target=" + B + " sin DataChannel"}},
      {"car",
       "Blue.zip",
       true,
       0,
       false,
       Link::no_channel,
       {"ZIP no enviado: target=" + B + " sin DataChannel"}},
  };
  outgoing("Blue.zip");
  outgoing("Big.zip", big);
  outgoing(R"(a\b.zip)");
  outgoing("CON.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.car + " " + c.skin);
    bridge.peers.clear();
    BLACKLIST_IDS.clear();
    if (c.blacklisted) BLACKLIST_IDS.insert(B);
    // A peer that is in the map without a channel ends in the same entry as no peer at all.
    if (c.link == Link::no_channel) add_peer(B, "");
    MAX_MB_PER_TRANSFER = c.limit;
    // The log keeps growing from row to row, so only the entries after this count belong to the
    // current one.
    const std::size_t before = log_entries().size();
    send(c.car, c.skin, B);
    const Lines all = log_entries();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.entries);
  }
}

TEST_F(SendZip, SizeLimitIsInclusiveAndZeroMeansNone) {
  const auto peer = add_peer(B);
  // 5242880 bytes, exactly the limit of 5 and still allowed; the next archive is one byte longer
  // and is blocked.
  outgoing("Five.zip", std::string(5 * 1048576, 'x'));
  outgoing("Over.zip", std::string(5 * 1048576 + 1, 'x'));
  MAX_MB_PER_TRANSFER = 5;
  send("car", "Five.zip", B);
  send("car", "Over.zip", B);
  MAX_MB_PER_TRANSFER = 0;
  send("car", "Over.zip", B);
  ASSERT_EQ(peer->data_channel->sent_binary.size(), 2u);
  EXPECT_EQ(peer->data_channel->sent_binary[0].size(), 5u * 1048576);
  EXPECT_EQ(peer->data_channel->sent_binary[1].size(), 5u * 1048576 + 1);
  const Lines entries = log_entries();
  // Two entries for Five, one for the blocked Over, and two for Over once the limit is 0.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2], "ZIP bloqueado por tamaño: target=" + B + " skin=Over.zip size=5.00MB");
}

TEST_F(SendZip, ClosedChannelLogsTheMetaErrorAndSendsNoArchive) {
  // The channel exists, so the send passes the channel check and logs its start; it fails only
  // when the metadata is sent, and the archive is then not tried.
  const auto peer = add_peer(B, "closed");
  const std::string data = outgoing("Blue.zip");
  send("car", "Blue.zip", B);
  EXPECT_TRUE(peer->data_channel->sent_binary.empty());
  const Lines entries = log_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Enviando ZIP: target=" + B +
                            " car=car skin=Blue.zip size=" + std::to_string(data.size()));
  // The reason's wording is left open; the entry must only have some text after the prefix.
  const std::string prefix = "Error enviando SKIN_META: target=" + B + " error=";
  EXPECT_TRUE(entries[1].starts_with(prefix) && entries[1].size() > prefix.size()) << entries[1];
}

TEST_F(SendZip, SendsToOneTargetTakeTurnsAndOtherTargetsDoNotWait) {
  const auto peer_b = add_peer(B);
  const auto peer_c = add_peer(C);
  const std::string one = outgoing("One.zip", "first archive");
  const std::string two = outgoing("Two.zip", "second archive");
  // All three are queued before the loop runs. The two sends to B share a lock and the one to C
  // has its own, so Two may start only after One has ended, whereas C may start in between.
  spawn_task(ioc, send_zip("car", "One.zip", B, bridge));
  spawn_task(ioc, send_zip("car", "Two.zip", B, bridge));
  spawn_task(ioc, send_zip("car", "One.zip", C, bridge));
  ioc.run();

  EXPECT_EQ(peer_b->data_channel->sent_text.size(), 2u);
  EXPECT_NE(peer_b->data_channel->sent_text[0].find(R"("SKIN_ID": "One")"), std::string::npos);
  EXPECT_NE(peer_b->data_channel->sent_text[1].find(R"("SKIN_ID": "Two")"), std::string::npos);
  EXPECT_EQ(peer_b->data_channel->sent_binary,
            (std::vector<std::vector<std::byte>>{bytes_of(one), bytes_of(two)}));
  EXPECT_EQ(peer_c->data_channel->sent_binary.size(), 1u);

  const Lines entries = log_entries();
  // Gives an entry's position in the log, or entries.size() when it is absent, so that the order
  // of events can be compared as numbers.
  const auto at = [&](const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) - entries.begin();
  };
  const auto b1_start = at("Enviando ZIP: target=" + B + " car=car skin=One.zip size=13");
  const auto b1_end = at("ZIP enviado: target=" + B + " skin=One.zip size=13");
  const auto b2_start = at("Enviando ZIP: target=" + B + " car=car skin=Two.zip size=14");
  const auto c_start = at("Enviando ZIP: target=" + C + " car=car skin=One.zip size=13");
  // A start and an end entry for each of the three sends.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_LT(b1_end, b2_start);   // the second send to B waited for the first
  EXPECT_LT(c_start, b2_start);  // C did not wait behind B's queue
  EXPECT_LT(b1_start, c_start);
}

TEST_F(SendZip, EachArchiveWaitsForTheChannelToDrainAndGivesUpWhenItCloses) {
  const auto peer = add_peer(B);
  auto& channel = *peer->data_channel;
  channel.buffer_sends = true;  // a receiver that stops reading: nothing ever leaves the buffer
  // Twice the bound, so one archive alone leaves the channel too full for the next.
  const std::size_t archive = 2 * MAX_SEND_BUFFERED_BYTES;
  for (const char* name : {"One.zip", "Two.zip", "Three.zip"})
    outgoing(name, std::string(archive, 'x'));
  for (const char* name : {"One.zip", "Two.zip", "Three.zip"})
    spawn_task(ioc, send_zip("car", name, B, bridge));
  // A send logs its start once it holds the lock and before it waits for the channel to drain, so
  // this entry without a new archive in sent_binary means that it is waiting.
  const auto waiting = [&](const std::string& skin) {
    const Lines entries = log_entries();
    return std::find(entries.begin(), entries.end(),
                     "Enviando ZIP: target=" + B + " car=car skin=" + skin +
                         " size=" + std::to_string(archive)) != entries.end();
  };
  const auto run_until = [&](const std::function<bool()>& done) {
    // At most 2000 rounds of 5 ms, about ten seconds, so a send that gets stuck fails the test
    // instead of hanging it.
    for (int i = 0; i < 2000 && !done(); ++i) ioc.run_one_for(std::chrono::milliseconds(5));
    return done();
  };

  // One finds an empty buffer and goes out whole; Two then gets the lock and stops at the full
  // buffer.
  ASSERT_TRUE(run_until([&] { return channel.sent_binary.size() == 1 && waiting("Two.zip"); }));
  for (int i = 0; i < 10; ++i) ioc.run_one_for(SEND_DRAIN_POLL);  // Two keeps waiting
  EXPECT_EQ(channel.sent_binary.size(), 1u);
  EXPECT_EQ(channel.sent_text.size(), 1u);  // no metadata ahead of an archive that waits
  // The wait limits what is buffered before an archive, not after it: up to the bound, plus one
  // whole archive, plus 100 bytes of room for metadata.
  EXPECT_LE(channel.buffered_amount, MAX_SEND_BUFFERED_BYTES + archive + 100);

  channel.buffered_amount = MAX_SEND_BUFFERED_BYTES - 1;  // drained below the bound
  // Two's archive fills the buffer again, so Three now waits in its place.
  ASSERT_TRUE(run_until([&] { return channel.sent_binary.size() == 2 && waiting("Three.zip"); }));

  // Closing must end Three's wait as well, since this buffer will never drain. Three then fails on
  // its metadata and frees the lock.
  channel.ready_state = "closed";
  ASSERT_TRUE(run_until([&] { return !bridge.zip_send_locks[B].locked(); }));
  EXPECT_EQ(channel.sent_binary.size(), 2u);
  EXPECT_EQ(channel.sent_text.size(), 2u);
  const Lines entries = log_entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(entries.back().starts_with("Error enviando SKIN_META: target=" + B + " error="))
      << entries.back();
}

TEST_F(SendZip, ArchiveOverTheReceiversMessageLimitIsRefusedBeforeItsMetadata) {
  const auto peer = add_peer(B);
  // The limit is inclusive: ten bytes pass and eleven are refused. Eleven goes first, so Ten also
  // shows that a refusal leaves the channel and the lock usable.
  peer->data_channel->max_message_size = 10;
  outgoing("Ten.zip", std::string(10, 'x'));
  outgoing("Eleven.zip", std::string(11, 'x'));
  send("car", "Eleven.zip", B);
  send("car", "Ten.zip", B);
  EXPECT_EQ(peer->data_channel->sent_text.size(),
            1u);  // only Ten's metadata: nobody armed for Eleven
  ASSERT_EQ(peer->data_channel->sent_binary.size(), 1u);
  EXPECT_EQ(peer->data_channel->sent_binary[0].size(), 10u);
  const Lines entries = log_entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1],
            "ERROR enviando ZIP: target=" + B +
                " skin=Eleven.zip error=message of 11 bytes exceeds the remote maximum of 10");
}

TEST_F(SendZip, UnreadableArchiveEndsTheSendAndFreesTheLock) {
  const auto peer = add_peer(B);
  // A folder with an archive's name passes the check for a missing file but cannot be read as one,
  // so the send throws before it logs anything.
  fs::create_directories(skins("car") / "to_sync" / "Folder.zip");
  EXPECT_THROW(send("car", "Folder.zip", B), fs::filesystem_error);
  EXPECT_TRUE(log_entries().empty());
  EXPECT_FALSE(bridge.zip_send_locks[B].locked());

  outgoing("Blue.zip");
  // A second send to the same target would never get its turn if the exception had left the lock
  // held.
  send("car", "Blue.zip", B);
  EXPECT_EQ(peer->data_channel->sent_binary.size(), 1u);
}

}  // namespace
