// The received-archive path: the check, then the install into the car's skins folder.
// Input: car id, skin name and sender id on the first three lines, the archive bytes after.
// Property: an install writes only inside <root>/content/cars/<car>/skins/<sender>_<skin> and
// the cache folder; a refusal writes nothing there at all.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "store/archive_check.hpp"
#include "store/names.hpp"
#include "store/skin_store.hpp"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

std::string_view take_line(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == in.npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view car = take_line(in);
  const std::string_view skin = take_line(in);
  const std::string_view sender = take_line(in);
  const std::string_view zip = in;

  const bool passed = validate_zip_bytes(zip);
  if (validate_zip_bytes(zip) != passed) fuzz::fail("the archive check changed its mind");

  const fs::path root = fuzz::scratch_root() / "sim";
  fs::remove_all(root);
  fs::create_directories(root);
  const auto installed = handle_zip_bytes(car, skin, zip, {}, sender, root);
  if (installed && !passed) fuzz::fail("installed an archive the check refuses");

  std::vector<fs::path> allowed{root / "tarvel" / "cache"};
  if (installed) {
    const fs::path skins = root / "content" / "cars" / path_from_utf8(car) / "skins";
    allowed.push_back(skins / path_from_utf8(std::string(sender) + "_" + clean_skin_id(skin)));
    // The name returned is the installed folder's, whichever way it came about.
    if (!fs::is_directory(skins / path_from_utf8(std::string(sender) + "_" + *installed)))
      fuzz::fail("no folder for the skin reported installed:", *installed);
  }
  fuzz::expect_only_inside(root, allowed);
  return 0;
}
