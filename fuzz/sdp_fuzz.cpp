// Session descriptions from the remote side. Properties: a bad description is refused with
// std::invalid_argument only; one that is read names a data section among its m-lines; and
// the answer written for it (our values, its m-lines echoed) reads back with the same m-lines
// and the same data section.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rtc/sdp.hpp"

using namespace tarvel;
using namespace tarvel::rtc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)candidate_attribute(text);
  ParsedSdp remote;
  try {
    remote = parse_sdp(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (remote.data_index >= remote.media.size()) fuzz::fail("the data section is no m-line");
  if (remote.media[remote.data_index].media != "application")
    fuzz::fail("the data section is not application");

  LocalSdp answer;
  answer.session_id = 42;
  answer.ice_ufrag = "Fz9q";
  answer.ice_pwd = "0123456789abcdefghijkl";
  answer.fingerprint =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  answer.setup = "active";
  answer.mid = remote.mid;
  answer.sctp_port = 5000;
  answer.media = remote.media;
  answer.data_index = remote.data_index;
  const std::string written = write_sdp(answer);
  ParsedSdp back;
  try {
    back = parse_sdp(written);
  } catch (const std::invalid_argument& e) {
    fuzz::fail("our answer does not read:", e.what());
  }
  if (back.media.size() != remote.media.size()) fuzz::fail("the answer's m-lines differ:", written);
  if (back.data_index != remote.data_index) fuzz::fail("the answer's data section moved:", written);
  if (back.ice_ufrag != answer.ice_ufrag || back.fingerprint != answer.fingerprint)
    fuzz::fail("the answer's values changed:", written);
  return 0;
}
