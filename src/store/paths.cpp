#include "store/paths.hpp"

#include "store/names.hpp"

namespace tarvel {

std::filesystem::path AC_ROOT;
// Built from the empty AC_ROOT at load: relative to the working directory until it is set.
std::filesystem::path CACHE_DIR = std::filesystem::path("tarvel") / "cache";

std::filesystem::path cars_folder(const std::filesystem::path& ac_root) {
  return ac_root / "content" / "cars";
}

std::filesystem::path car_skins_folder(const std::filesystem::path& ac_root,
                                       std::string_view car_id) {
  return cars_folder(ac_root) / path_from_utf8(car_id) / "skins";
}

std::filesystem::path outgoing_archive(const std::filesystem::path& ac_root,
                                       std::string_view car_id, std::string_view zip_name) {
  return car_skins_folder(ac_root, car_id) / "to_sync" / path_from_utf8(zip_name);
}

std::filesystem::path cache_folder(const std::filesystem::path& ac_root) {
  return ac_root / "tarvel" / "cache";
}

}  // namespace tarvel
