/*
 * Checks the SDP text the connection code writes and reads, and the certificate whose fingerprint
 * goes into it. A description is filled in as LocalSdp, turned into text by write_sdp and read by
 * parse_sdp into ParsedSdp; an answer takes its section list, data index and mid from the parsed
 * offer. Descriptions that cannot lead to a connection must throw instead of giving a partly
 * filled result. The certificate test writes a PEM file and runs the openssl command, so that
 * program has to be available.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "rtc/certificate.hpp"
#include "rtc/sdp.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel::rtc {
namespace {

TEST(RtcSdp, WrittenOfferReadsBack) {
  LocalSdp l;
  l.session_id = 42;
  l.ice_ufrag = "abcd";
  l.ice_pwd = "0123456789abcdefghijkl";
  l.fingerprint = "AB:CD:EF";
  l.setup = "actpass";
  l.max_message_size = 16 * 1024 * 1024;
  l.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  l.end_of_candidates = true;
  std::string text = write_sdp(l);
  // The text is checked directly as well as read back, because a mistake shared by writer and
  // parser would cancel out in the round trip.
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=group:BUNDLE 0\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=sctp-port:5000\r\n"), std::string::npos);

  // The mid and the SCTP port were not set above, so "0" and 5000 are the defaults of the writer.
  ParsedSdp p = parse_sdp(text);
  EXPECT_EQ(p.ice_ufrag, "abcd");
  EXPECT_EQ(p.ice_pwd, "0123456789abcdefghijkl");
  EXPECT_EQ(p.fingerprint_algorithm, "sha-256");
  EXPECT_EQ(p.fingerprint, "AB:CD:EF");
  EXPECT_EQ(p.setup, "actpass");
  EXPECT_EQ(p.mid, "0");
  EXPECT_EQ(p.sctp_port, 5000);
  EXPECT_EQ(p.max_message_size, 16u * 1024 * 1024);
  EXPECT_EQ(p.candidates, l.candidates);
  EXPECT_TRUE(p.end_of_candidates);
}

// A browser-like offer: media sections before the data section, session-level fingerprint,
// LF line ends, lower-case fingerprint hex and no max-message-size.
constexpr const char* kBrowserOffer =
    "v=0\n"
    "o=- 1 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:SHA-256 ab:cd\n"
    "a=group:BUNDLE a1 d1\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "a=mid:a1\n"
    "a=ice-ufrag:audio\n"
    "a=ice-pwd:audiopwdaudiopwdaudiopwd\n"
    "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\n"
    "a=mid:d1\n"
    "a=ice-ufrag:data\n"
    "a=ice-pwd:datapwddatapwddatapwdda\n"
    "a=setup:actpass\n"
    "a=sctp-port:5001\n"
    "a=candidate:1 1 udp 2113937151 192.168.1.2 50000 typ host\n"
    "a=candidate:2 1 udp 2113937151 abc.local 50001 typ host\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96\n"
    "a=mid:v1\n";

TEST(RtcSdp, BrowserOfferPicksTheDataSection) {
  ParsedSdp p = parse_sdp(kBrowserOffer);
  EXPECT_EQ(p.mid, "d1");
  // The audio section has credentials of its own, which must not be picked up. The fingerprint
  // stands only at session level and has to apply to the data section too.
  EXPECT_EQ(p.ice_ufrag, "data");
  EXPECT_EQ(p.fingerprint_algorithm, "sha-256");
  // Spelling is made uniform: "SHA-256 ab:cd" is read as "sha-256" and "AB:CD", so later
  // comparisons need not consider case.
  EXPECT_EQ(p.fingerprint, "AB:CD");
  EXPECT_EQ(p.sctp_port, 5001);
  EXPECT_FALSE(p.max_message_size.has_value());
  // The second candidate has a host name in place of an address; the parser keeps it all the same.
  EXPECT_EQ(p.candidates.size(), 2u);
  EXPECT_FALSE(p.end_of_candidates);
  ASSERT_EQ(p.media.size(), 3u);
  EXPECT_EQ(p.data_index, 1u);

  // The answer rejects the other sections in their order and bundles only the data one.
  LocalSdp l;
  l.ice_ufrag = "u";
  l.ice_pwd = "p";
  l.fingerprint = "00";
  l.setup = "active";
  // An answer must name the same sections in the same order as the offer, so these three values
  // are carried over from it.
  l.mid = p.mid;
  l.media = p.media;
  l.data_index = p.data_index;
  std::string answer = write_sdp(l);
  auto audio = answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n");
  auto data = answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
  auto video = answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n");
  // find returns npos, the largest value, when nothing matches. A missing audio or data section
  // therefore breaks the order by itself; only the last one needs its own check.
  EXPECT_TRUE(audio < data && data < video && video != std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE d1\r\n"), std::string::npos);
  EXPECT_EQ(parse_sdp(answer).mid, "d1");
}

// In this form the port stands in the m= line and in a=sctpmap, and there is no a=sctp-port.
TEST(RtcSdp, OlderSctpmapFormGivesThePort) {
  ParsedSdp p = parse_sdp(
      "v=0\r\nm=application 9 DTLS/SCTP 5002\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-1 01:02\r\na=sctpmap:5002 webrtc-datachannel 1024\r\n");
  EXPECT_EQ(p.sctp_port, 5002);
  EXPECT_EQ(p.fingerprint_algorithm, "sha-1");
}

TEST(RtcSdp, UnusableDescriptionsAreRefused) {
  // Complete credentials shared by most cases, so that each description has just the one defect
  // its name tells.
  const std::string creds = "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 01\r\n";
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"no sections", "v=0\r\n" + creds},
      {"media only", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + creds},
      {"data section rejected",
       "v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds},
      {"no credentials",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 01\r\n"},
      {"no fingerprint",
       "v=0\r\nm=application 9 UDP/DTLS/SCTP "
       "webrtc-datachannel\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"},
      {"bad max-message-size", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
                                   creds + "a=max-message-size:12x\r\n"},
      {"bad sctp-port", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds +
                            "a=sctp-port:70000\r\n"},
  };
  // The last two cases show that numbers are read strictly: "12x" is not taken as 12, and 70000 is
  // above the highest port, 65535.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_sdp(c.sdp), std::invalid_argument);
  }
}

TEST(RtcSdp, CandidateAttributeForms) {
  EXPECT_EQ(candidate_attribute("a=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n"),
            "candidate:1 1 udp 1 1.2.3.4 5 typ host");
  EXPECT_EQ(candidate_attribute(" candidate:x "), "candidate:x");
  // The end marker gives an empty text, the same result as for empty input.
  EXPECT_EQ(candidate_attribute("a=end-of-candidates"), "");
  EXPECT_EQ(candidate_attribute(""), "");
}

// The fingerprint we announce must be what an independent tool computes for the certificate.
TEST(RtcCertificate, FingerprintMatchesOpensslCommandLine) {
  auto cert = make_certificate();
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("rtc-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pem = dir / "cert.pem";
  {
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_X509(bio, cert->x509), 1);
    char* bytes = nullptr;
    // The pointer leads into the buffer of the BIO, so the bytes are copied into a string before
    // BIO_free releases them.
    const long n = BIO_get_mem_data(bio, &bytes);
    test::write_file(pem, std::string(bytes, static_cast<std::size_t>(n)));
    BIO_free(bio);
  }
  const auto r = test::run_command("openssl x509 -in " + test::shell_quote(pem.string()) +
                                   " -noout -fingerprint -sha256 -text");
  ASSERT_EQ(r.status, 0);
  const std::string& all = r.output;
  std::filesystem::remove_all(dir);
  EXPECT_NE(all.find("Fingerprint=" + cert->sha256_fingerprint), std::string::npos) << all;
  EXPECT_NE(all.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(all.find("ecdsa-with-SHA256"), std::string::npos);
  // 32 bytes with two hex digits and a colon each, less the colon after the last: 95 characters.
  EXPECT_EQ(cert->sha256_fingerprint.size(), 32u * 3 - 1);
  // One certificate per process.
  EXPECT_EQ(local_certificate(), local_certificate());
}

}  // namespace
}  // namespace tarvel::rtc
