/*
 * Checks how the bridge handles what a peer sends over its channel, from a skin offer to the
 * installed folder. An offer is answered and kept in pending_zip_meta, metadata arms one kept
 * offer in pending_next_zip, and the archive that follows uses up the armed record and is
 * installed. The tests deliver texts and bytes under a player id, then look at four places: the
 * texts sent back, the two pending maps, the plugin's queue and the support log. Many expectations
 * rest on the number of log entries, as an answered offer writes four.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/channel_protocol.hpp"
#include "bridge/report.hpp"
#include "peer/channel_test_support.hpp"
#include "store/zip_maker.hpp"

using namespace tarvel;
using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The hash is pasted in as raw JSON, so callers pass its quotes themselves and can also pass null
// or a number. Car and skin go in unescaped as well, which lets a case carry a JSON escape.
std::string offer(const std::string& car, const std::string& skin, const std::string& hash_json,
                  const std::string& from = A) {
  return R"({"TYPE": "SKIN_OFFER", "CAR_ID": ")" + car + R"(", "SKIN_ID": ")" + skin +
         R"(", "HASH": )" + hash_json + R"(, "FROM": ")" + from + R"("})";
}

std::string meta(const std::string& car, const std::string& skin, int size = 10) {
  return R"({"TYPE": "SKIN_META", "CAR_ID": ")" + car + R"(", "SKIN_ID": ")" + skin +
         R"(", "SIZE": )" + std::to_string(size) + "}";
}

const std::string SKIN_ZIP = make_zip_files({{"skin.ini", "[SKIN]\n"}, {"livery.png", "png"}});

// Returns the whole metadata text rather than the hash alone; callers search it for the value they
// expect.
std::string stored_hash(const fs::path& folder) { return read_file(folder / "tarvel.json"); }

// Player A has a Peer with a data channel from the start. B has none unless a test adds it, though
// messages can still be delivered under B's id.
class Channel : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    peer_a = add_peer(A);
  }

  // Records an installed skin of `sender` as the store would list it.
  void installed(const std::string& car, const std::string& sender, const std::string& name,
                 const std::string& hash) {
    // Sender and skin name joined by "_" is the folder form that a delivered archive is installed
    // under too.
    const fs::path folder = skins(car) / (sender + "_" + name);
    fs::create_directories(folder);
    write_file(folder / "tarvel.json", R"({"skin_id": ")" + name +
                                           R"(", "zip_md5": "", "zip_hash": ")" + hash +
                                           R"(", "installed_at": 1, "version": 2})");
  }

  std::shared_ptr<Peer> peer_a;
};

TEST_F(Channel, OfferIsAnsweredAndKeptWithItsEntries) {
  deliver(A, offer("car1", "Blue.zip", R"("h1")"));
  EXPECT_EQ(
      peer_a->data_channel->sent_text,
      Lines{R"({"TYPE": "HAS_HASH", "SKIN_ID": "Blue.zip", "HAS": 0, "PID": ")" + A + R"("})"});
  ASSERT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  const SkinOfferRecord& kept = bridge.pending_zip_meta[A][0];
  EXPECT_EQ(kept.car_id, "car1");
  EXPECT_EQ(kept.skin_id, "Blue.zip");
  // An offer carries no size, so the record holds 0 until metadata supplies one.
  EXPECT_EQ(kept.size, 0);
  EXPECT_EQ(kept.hash, "h1");
  // These four steps come in this order for an answered offer. Other tests use the count to see
  // how far the handling went: three entries mean nothing was sent.
  EXPECT_EQ(log_entries(),
            (Lines{
                "SKIN_OFFER recibido: sender=" + A + " skin=Blue.zip hash=h1",
                "SKIN_OFFER comprobada: sender=" + A + " skin=Blue.zip hash=h1 instaladas=0",
                "HAS_HASH calculado: sender=" + A + " skin=Blue.zip has=0",
                "HAS_HASH enviado: target=" + A + " skin=Blue.zip has=0",
            }));
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

// The first offer matches the hash of A's "Other" and gets HAS 1 despite its different name. The
// second matches only B's folder and the third has no hash, so both get HAS 0.
TEST_F(Channel, HashDecidesWhatIsInstalledWhateverTheName) {
  installed("car1", A, "Other", "h1");
  installed("car1", B, "Blue", "h2");  // another sender's skin does not count

  deliver(A, offer("car1", "Blue", R"("h1")"));
  deliver(A, offer("car1", "Blue", R"("h2")"));
  deliver(A, offer("car1", "Blue", "null"));

  const auto& sent = peer_a->data_channel->sent_text;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find(R"("HAS": 1)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("HAS": 0)"), std::string::npos);
  EXPECT_NE(sent[2].find(R"("HAS": 0)"), std::string::npos);
  // The offer answered with HAS 1 is not kept, as no archive will follow it; the other two remain
  // in order of arrival.
  ASSERT_EQ(bridge.pending_zip_meta[A].size(), 2u);
  EXPECT_EQ(bridge.pending_zip_meta[A][0].hash, "h2");
  EXPECT_EQ(bridge.pending_zip_meta[A][1].hash, std::nullopt);

  const Lines entries = log_entries();
  // Three offers of four entries each: indexes 1 and 2 belong to the first offer and 8 opens the
  // third.
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[1], "SKIN_OFFER comprobada: sender=" + A + " skin=Blue hash=h1 instaladas=1");
  EXPECT_EQ(entries[2], "HAS_HASH calculado: sender=" + A + " skin=Blue has=1");
  EXPECT_EQ(entries[8], "SKIN_OFFER recibido: sender=" + A + " skin=Blue hash=None");
}

TEST_F(Channel, OffersNotFromTheChannelOrWithUnsafeNamesAreIgnored) {
  // Each case spoils one thing: the sender is wrong or missing, a name is unfit as a folder name,
  // or a value has the wrong kind. "CON" is a reserved device name on Windows, and a trailing dot
  // is dropped there.
  const Lines cases = {
      offer("car1", "Blue", R"("h1")", B),  // another player's id
      R"({"TYPE": "SKIN_OFFER", "CAR_ID": "car1", "SKIN_ID": "Blue", "HASH": "h1"})",
      offer("..", "Blue", R"("h1")"),
      offer("a/b", "Blue", R"("h1")"),
      offer(R"(a\\b)", "Blue", R"("h1")"),
      offer("a:b", "Blue", R"("h1")"),
      offer("car1", "", R"("h1")"),
      offer("car1", "CON", R"("h1")"),
      offer("car1", "Blue.", R"("h1")"),
      offer("car1", R"(Bl\nue)", R"("h1")"),
      offer("car1", "Blue", "5"),
      R"({"TYPE": "SKIN_OFFER", "CAR_ID": 7, "SKIN_ID": "Blue", "HASH": "h1", "FROM": ")" + A +
          R"("})",
  };
  for (const auto& text : cases) deliver(A, text);
  EXPECT_TRUE(peer_a->data_channel->sent_text.empty());
  EXPECT_TRUE(bridge.pending_zip_meta.empty());
  // Not even the "recibido" entry is written, so the refusal comes before any logging.
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(Channel, TextsThatAreNoKnownMessageChangeNothing) {
  // With this offer kept, the lower-case "skin_meta" below would arm it if message types were
  // matched without regard to case.
  bridge.pending_zip_meta[A].push_back({"car1", "Blue", 0, "h1"});
  for (const std::string text :
       {"not json", R"([1, 2])", "{}", R"({"TYPE": 5})",
        R"({"TYPE": "skin_meta", "CAR_ID": "car1", "SKIN_ID": "Blue"})", R"({"TYPE": "PING"})"})
    deliver(A, text);
  EXPECT_TRUE(bridge.pending_next_zip.empty());
  EXPECT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(Channel, HasHashIsForwardedAsReceived) {
  // PID is taken from the message, while TARGET is the player whose channel delivered it. Missing
  // and null values are both written as None, and true as True.
  deliver(B, R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1", "HAS": 0, "PID": ")" + A + R"("})");
  deliver(B, R"({"TYPE": "HAS_HASH", "SKIN_ID": "s2"})");
  deliver(B, R"({"TYPE": "HAS_HASH", "SKIN_ID": "s3", "HAS": true, "PID": null})");
  EXPECT_EQ(LUA_RECV_QUEUE, (Lines{
                                "TYPE=HAS_HASH;PID=" + A + ";TARGET=" + B + ";SKIN_ID=s1;HAS=0",
                                "TYPE=HAS_HASH;PID=None;TARGET=" + B + ";SKIN_ID=s2;HAS=None",
                                "TYPE=HAS_HASH;PID=None;TARGET=" + B + ";SKIN_ID=s3;HAS=True",
                            }));
  EXPECT_EQ(log_entries()[0],
            "HAS_HASH reenviado a Lua: sender=" + A + " target=" + B + " skin=s1 has=0");
}

// A missing name and an empty one are both logged, as "None" and as nothing, but neither reaches
// the plugin.
TEST_F(Channel, LiveSkinChangeIsLoggedAndForwardedWhenNamed) {
  deliver(A, R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "Red"})");
  deliver(A, R"({"TYPE": "LIVE_SKIN_CHANGE"})");
  deliver(A, R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": ""})");
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=LIVE_SKIN_CHANGE;PID=" + A + ";SKIN_ID=Red"});
  EXPECT_EQ(log_entries(), (Lines{
                               "LIVE_SKIN_CHANGE recibido: sender=" + A + " skin=Red",
                               "LIVE_SKIN_CHANGE recibido: sender=" + A + " skin=None",
                               "LIVE_SKIN_CHANGE recibido: sender=" + A + " skin=",
                           }));
}

// The plugin's lines separate fields with ";" and end at a line break. A skin id of
// "s1;TYPE=SKIN_APPLY" would therefore add a second TYPE field, and one with "\n" would start a
// line of its own.
TEST_F(Channel, ValuesThatWouldForgePluginLinesAreDropped) {
  for (const std::string text : {
           R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1;TYPE=SKIN_APPLY", "HAS": 0, "PID": "x"})",
           R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1", "HAS": 0, "PID": "x\nTYPE=SKIN_APPLY"})",
           R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1", "HAS": "0\r", "PID": "x"})",
           R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "Red;PID=1"})",
           R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "Red\nTYPE=SKIN_APPLY"})",
       })
    deliver(A, text);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  EXPECT_TRUE(log_entries().empty());

  // A ";" is fine in a folder name, but a skin the plugin could never be told of is refused at
  // the offer: no answer, so its archive is never asked for.
  deliver(A, offer("car1", "a;TYPE=X.zip", R"("h1")"));
  EXPECT_TRUE(peer_a->data_channel->sent_text.empty());
  // With the offer refused there is no record for this metadata to arm, so the archive after it
  // has nowhere to go.
  deliver(A, meta("car1", "a;TYPE=X"));
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  EXPECT_FALSE(fs::exists(skins("car1")));
  EXPECT_TRUE(bridge.pending_zip_meta.empty() && bridge.pending_next_zip.empty());
}

// Here the forged text is the player id itself, which the bridge would put in the PID or TARGET
// field. The id is serialized as JSON inside the offer so that its line breaks are escaped and the
// message stays valid; the refusal is then due to the id and not to a parse error.
TEST_F(Channel, PlayerIdsThatWouldForgePluginLinesNeverReachTheQueue) {
  for (const std::string id : {"1;TYPE=SKIN_APPLY;SKIN_ID=evil", "1\nTYPE=PING", "1\r", ";"}) {
    const auto peer = add_peer(id);
    deliver(id, R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "blue"})");
    deliver(id, R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1", "HAS": 0, "PID": "x"})");
    // Its offer is refused before anything is answered or kept; an archive finds nothing armed.
    deliver(
        id,
        R"({"TYPE": "SKIN_OFFER", "CAR_ID": "car1", "SKIN_ID": "Blue", "HASH": "h1", "FROM": )" +
            boost::json::serialize(boost::json::value(id)) + "}");
    deliver(id, meta("car1", "Blue"));
    deliver_bytes(id, SKIN_ZIP);
    EXPECT_TRUE(peer->data_channel->sent_text.empty()) << id;
    EXPECT_TRUE(LUA_RECV_QUEUE.empty()) << id;
    EXPECT_TRUE(bridge.pending_zip_meta.empty() && bridge.pending_next_zip.empty()) << id;
    EXPECT_FALSE(fs::exists(skins("car1"))) << id;
  }
}

TEST_F(Channel, WhatAPeerSentIsEchoedOnlyInPart) {
  // 16 << 20 is 16,777,216 bytes, which would print as twice that many if echoed whole.
  const std::string flood(16 << 20, '\n');  // not JSON; every byte would escape to two
  testing::internal::CaptureStdout();
  deliver(A, flood);
  deliver(A, R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": ")" + std::string(1 << 20, 'r') + R"("})");
  const std::string out = testing::internal::GetCapturedStdout();
  // The bound covers the output of both messages together, leaving room for the prefixes and for
  // escaped bytes.
  EXPECT_LT(out.size(), 8 * MAX_ECHO_BYTES) << out.substr(0, 200);
  EXPECT_NE(
      out.find("[P2P] LIVE_SKIN_CHANGE de " + A + ": " + std::string(MAX_ECHO_BYTES, 'r') + "…\n"),
      std::string::npos);
}

// Dropping the armed record touches pending_next_zip alone. The archive that comes afterwards is
// discarded even though its offer is still kept, because only metadata can arm it again.
TEST_F(Channel, ArmedRecordIsDroppedWithItsPlayer) {
  deliver(A, offer("car1", "Blue", R"("h1")"));
  deliver(A, meta("car1", "Blue"));
  ASSERT_TRUE(bridge.pending_next_zip.contains(A));
  bridge.drop_armed_record(A);
  bridge.drop_armed_record(B);  // nothing armed: nothing happens
  EXPECT_FALSE(bridge.pending_next_zip.contains(A));
  EXPECT_EQ(bridge.pending_zip_meta[A].size(), 1u);  // the kept offer stays for a new metadata
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_FALSE(fs::exists(skins("car1") / (A + "_Blue")));
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

TEST_F(Channel, ArchiveAfterMetaIsInstalledForTheOffersCar) {
  deliver(A, offer("car1", "Blue.zip", R"("h1")"));
  // Another car and a wrong size in the metadata change nothing, whatever kind the size is.
  for (const std::string size : {"\"big\"", "1.5", "null"}) {
    deliver(A,
            R"({"TYPE": "SKIN_META", "CAR_ID": "car1", "SKIN_ID": "Blue", "SIZE": )" + size + "}");
    EXPECT_TRUE(bridge.pending_next_zip.contains(A)) << size;
    // Disarmed by hand so that the next round shows its own metadata arming the record, not a
    // leftover.
    bridge.pending_next_zip.erase(A);
  }
  // The record takes its size from the metadata but keeps the car of the offer, so the archive
  // goes to "car1" and no folder for "other" appears.
  deliver(A, meta("other", "Blue", 999));
  ASSERT_EQ(bridge.pending_next_zip.count(A), 1u);
  EXPECT_EQ(bridge.pending_next_zip[A].size, 999);

  deliver_bytes(A, SKIN_ZIP);
  // The plugin and the folder get the name without ".zip", while the log entries below keep the
  // name as offered.
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SKIN_APPLY;PID=" + A + ";SKIN_ID=Blue"});
  const fs::path folder = skins("car1") / (A + "_Blue");
  EXPECT_TRUE(fs::exists(folder / "skin.ini"));
  EXPECT_NE(stored_hash(folder).find(R"("zip_hash": "h1")"), std::string::npos);
  EXPECT_FALSE(fs::exists(skins("other")));
  EXPECT_TRUE(bridge.pending_zip_meta.empty() && bridge.pending_next_zip.empty());

  const Lines entries = log_entries();
  // Four entries from the offer and two from the archive; metadata writes none.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4], "ZIP recibido: sender=" + A +
                            " car=car1 skin=Blue.zip size=" + std::to_string(SKIN_ZIP.size()));
  EXPECT_EQ(entries[5], "ZIP instalado: sender=" + A + " car=car1 skin=Blue.zip");
}

// Two offers with the same name are told apart by age. Metadata arms the first, "h1", and
// installing removes just that one, which leaves "h2" for a later round.
TEST_F(Channel, RepeatedOfferIsKeptTwiceAndTheOlderIsUsedFirst) {
  deliver(A, offer("car1", "Blue.zip", R"("h1")"));
  deliver(A, offer("car1", "Blue.zip", R"("h2")"));
  ASSERT_EQ(bridge.pending_zip_meta[A].size(), 2u);
  deliver(A, meta("car1", "Blue"));
  EXPECT_EQ(bridge.pending_next_zip[A].hash, "h1");
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_NE(stored_hash(skins("car1") / (A + "_Blue")).find("h1"), std::string::npos);
  ASSERT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_EQ(bridge.pending_zip_meta[A][0].hash, "h2");
}

TEST(PairingForm, RemovesEveryArchiveSuffixInItsOwnCase) {
  // Suffixes are removed anywhere in the name, not just at its end, and in lower case only. In
  // "x.zi.zipp" taking out ".zip" joins "x.zi" and "p" into a new ".zip", which stays because the
  // text is not scanned again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Blue.zip", "Blue"},  {"my.rar.skin", "my.skin"}, {"Blue.ZIP", "Blue.ZIP"},
      {"a.zip.rar.7z", "a"}, {"x.zi.zipp", "x.zip"},  // one pass, left to right
      {".7z", ""},
  };
  for (const auto& [name, form] : cases) EXPECT_EQ(pairing_form(name), form) << name;
}

TEST_F(Channel, MetaPairsByPairingFormOnly) {
  deliver(A, offer("car1", "Blue.zip", R"("h1")"));
  deliver(A, offer("car1", "Red.ZIP", R"("h2")"));
  deliver(A, offer("car1", "my.rar.skin", R"("h3")"));

  // "Red.ZIP" keeps its upper-case suffix in the pairing form, so it does not equal "Red" and
  // nothing is armed.
  deliver(A, meta("car1", "Red"));
  EXPECT_FALSE(bridge.pending_next_zip.contains(A));
  deliver(A, meta("car1", "my.skin"));
  EXPECT_EQ(bridge.pending_next_zip[A].hash, "h3");
  // Arming "Blue" replaces the record armed just before; a player has one armed record at a time.
  deliver(A, meta("car1", "Blue"));
  EXPECT_EQ(bridge.pending_next_zip[A].hash, "h1");
}

TEST_F(Channel, SecondMetaReplacesTheArmedRecord) {
  deliver(A, offer("car1", "Red", R"("h1")"));
  deliver(A, offer("car2", "Blue", R"("h2")"));
  deliver(A, meta("car1", "Red"));
  deliver(A, meta("car2", "Blue"));
  // The single archive goes to the last record armed, car2's "Blue". The offer for "Red" loses its
  // armed place but is still kept, so new metadata could arm it.
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SKIN_APPLY;PID=" + A + ";SKIN_ID=Blue"});
  EXPECT_NE(stored_hash(skins("car2") / (A + "_Blue")).find("h2"), std::string::npos);
  EXPECT_FALSE(fs::exists(skins("car1")));
  ASSERT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_EQ(bridge.pending_zip_meta[A][0].skin_id, "Red");
}

TEST_F(Channel, RefusedMetaDisarmsSoTheNextArchiveIsDropped) {
  // In turn: no car, an empty skin name, a skin id that is a number, a skin never offered, and a
  // car name unfit as a folder. The car has to be present and usable even though the offer's car
  // is the one installed to.
  const Lines refused = {
      R"({"TYPE": "SKIN_META", "SKIN_ID": "Blue", "SIZE": 1})",
      meta("car1", ""),
      R"({"TYPE": "SKIN_META", "CAR_ID": "car1", "SKIN_ID": 5})",
      meta("car1", "Green"),
      meta("..", "Blue"),
  };
  deliver(A, offer("car1", "Blue", R"("h1")"));
  for (const auto& text : refused) {
    // Armed afresh in each round, so that each refused text is shown to clear the record by
    // itself. Were the old record left armed, the next archive would be installed under a skin it
    // was not announced for.
    deliver(A, meta("car1", "Blue"));
    ASSERT_TRUE(bridge.pending_next_zip.contains(A));
    deliver(A, text);
    EXPECT_FALSE(bridge.pending_next_zip.contains(A)) << text;
  }
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_FALSE(fs::exists(skins("car1")));
  EXPECT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_EQ(log_entries().size(), 4u);  // the offer's own entries only

  // No offers kept from this player at all.
  add_peer(B);
  deliver(B, meta("car1", "Blue"));
  EXPECT_FALSE(bridge.pending_next_zip.contains(B));
}

// Zero bytes still count as the announced archive: both maps are emptied, the failure is logged
// and the plugin is told nothing. A retry needs a new offer.
TEST_F(Channel, EmptyArchiveConsumesItsRecordAndFails) {
  deliver(A, offer("car1", "Blue", R"("h1")"));
  deliver(A, meta("car1", "Blue"));
  deliver_bytes(A, "");
  EXPECT_TRUE(bridge.pending_zip_meta.empty() && bridge.pending_next_zip.empty());
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  const Lines entries = log_entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4], "ZIP recibido: sender=" + A + " car=car1 skin=Blue size=0");
  EXPECT_EQ(entries[5], "ZIP instalación fallida: sender=" + A + " car=car1 skin=Blue");
}

TEST_F(Channel, BlacklistedSenderIsIgnoredForEveryKind) {
  BLACKLIST_IDS.insert(A);
  // Both maps are filled directly, since a blacklisted player's own messages cannot fill them. If
  // the sender were not ignored, the metadata for "Red" would disarm the record and the archive
  // would use it up.
  bridge.pending_zip_meta[A].push_back({"car1", "Blue", 0, "h1"});
  bridge.pending_next_zip[A] = {"car1", "Blue", 0, "h1"};
  for (const std::string& text :
       Lines{offer("car1", "Red", R"("h2")"), meta("car1", "Red"),
             R"({"TYPE": "HAS_HASH", "SKIN_ID": "s1", "HAS": 0, "PID": "x"})",
             R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "Red"})"})
    deliver(A, text);
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_TRUE(peer_a->data_channel->sent_text.empty());
  EXPECT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_EQ(bridge.pending_next_zip.count(A), 1u);
  EXPECT_FALSE(fs::exists(skins("car1")));
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  EXPECT_TRUE(log_entries().empty());

  // An id that is not a well-formed Steam ID is never looked up.
  BLACKLIST_IDS.insert("123");
  deliver("123", R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "Red"})");
  // The id is in the blacklist set, yet its message is forwarded, which shows that the set was not
  // consulted.
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=LIVE_SKIN_CHANGE;PID=123;SKIN_ID=Red"});
}

// A kept offer is not enough to accept bytes. The archive is dropped without a "ZIP recibido"
// entry, so the four entries are the offer's.
TEST_F(Channel, ArchiveWithoutMetaIsDropped) {
  deliver(A, offer("car1", "Blue", R"("h1")"));
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_FALSE(fs::exists(skins("car1")));
  EXPECT_EQ(bridge.pending_zip_meta[A].size(), 1u);
  EXPECT_EQ(log_entries().size(), 4u);
}

TEST_F(Channel, AnswerThatCannotBeSentKeepsNothing) {
  // A closed channel makes the answer fail, and the offer is then forgotten, because the other
  // side never learned that its archive is wanted.
  peer_a->data_channel->ready_state = "closed";
  deliver(A, offer("car1", "Blue", R"("h1")"));
  EXPECT_TRUE(bridge.pending_zip_meta.empty());
  EXPECT_EQ(log_entries().size(), 3u);  // no "HAS_HASH enviado"

  // No Peer to answer through: nothing is sent, but the offer is still kept.
  deliver(B, offer("car1", "Blue", R"("h1")", B));
  EXPECT_EQ(bridge.pending_zip_meta[B].size(), 1u);
  // Three more entries for B, again without the one for a sent answer.
  EXPECT_EQ(log_entries().size(), 6u);
}

TEST_F(Channel, StoreErrorsEndTheHandlingOfThatMessageOnly) {
  // Unreadable metadata of an installed skin: the offer gets no answer and is not kept.
  fs::create_directories(skins("car1") / (A + "_Old"));
  write_file(skins("car1") / (A + "_Old") / "tarvel.json", "{not json");
  deliver(A, offer("car1", "Blue", R"("h1")"));
  EXPECT_TRUE(peer_a->data_channel->sent_text.empty());
  EXPECT_TRUE(bridge.pending_zip_meta.empty());
  // One entry shows that handling stopped while the installed skins were being looked up, before
  // any result was logged.
  EXPECT_EQ(log_entries().size(), 1u);

  // The store cannot make its cache folder: the record is used up, nothing is reported.
  deliver(A, offer("car2", "Blue", R"("h1")"));
  deliver(A, meta("car2", "Blue"));
  // A plain file under this name keeps a folder from being made there. It is put in place after
  // the offer and metadata, so that the archive is the step that fails.
  write_file(root / "tarvel", "a file where the cache folder should be");
  deliver_bytes(A, SKIN_ZIP);
  EXPECT_TRUE(bridge.pending_zip_meta.empty() && bridge.pending_next_zip.empty());
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  const Lines entries = log_entries();
  // One entry from the failed offer, four from the one for car2 and one for the archive's arrival.
  // Neither success nor failure of the install is logged.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(entries[5].starts_with("ZIP recibido: ")) << entries[5];
}

TEST_F(Channel, KeptOffersPerPlayerAreBounded) {
  // The loop runs to the limit inclusive, sending one offer too many. The oldest, "s0", is pushed
  // out, leaving "s1" up to the number of the limit.
  for (std::size_t i = 0; i <= MAX_KEPT_OFFERS_PER_PLAYER; ++i)
    deliver(A, offer("car1", "s" + std::to_string(i), "null"));
  const auto& kept = bridge.pending_zip_meta[A];
  ASSERT_EQ(kept.size(), MAX_KEPT_OFFERS_PER_PLAYER);
  EXPECT_EQ(kept.front().skin_id, "s1");
  EXPECT_EQ(kept.back().skin_id, "s" + std::to_string(MAX_KEPT_OFFERS_PER_PLAYER));
}

TEST(ChannelWriters, WriteTheExactTextForms) {
  EXPECT_EQ(
      write_skin_offer("car", "Blué", std::nullopt, std::string("7")),
      R"({"TYPE": "SKIN_OFFER", "CAR_ID": "car", "SKIN_ID": "Blu\u00e9", "HASH": null, "FROM": "7"})");
  EXPECT_EQ(write_skin_meta("car", "Blue", 5242880),
            R"({"TYPE": "SKIN_META", "CAR_ID": "car", "SKIN_ID": "Blue", "SIZE": 5242880})");
  EXPECT_EQ(write_live_skin_change(std::nullopt),
            R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": null})");
}

}  // namespace
