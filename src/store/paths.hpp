// Program-wide folders of the simulator, and the layout of the folders the program uses below
// it. AC_ROOT and CACHE_DIR are set by the bridge when the plugin's simulator folder has been
// accepted and read by the store's time-to-live walks; touched only on the bridge's loop.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvel {

// The simulator folder; empty until accepted, so paths built from it are then relative to the
// working directory.
extern std::filesystem::path AC_ROOT;
// AC_ROOT/tarvel/cache.
extern std::filesystem::path CACHE_DIR;

// The layout below a simulator folder. Names are UTF-8 path parts the caller has checked.
// (ac_root)/content/cars
std::filesystem::path cars_folder(const std::filesystem::path& ac_root);
// (ac_root)/content/cars/(car_id)/skins: the player's own skins and the received ones.
std::filesystem::path car_skins_folder(const std::filesystem::path& ac_root,
                                       std::string_view car_id);
// (ac_root)/content/cars/(car_id)/skins/to_sync/(zip_name): an archive the player offers.
std::filesystem::path outgoing_archive(const std::filesystem::path& ac_root,
                                       std::string_view car_id, std::string_view zip_name);
// (ac_root)/tarvel/cache: received archives on their way to a skin folder.
std::filesystem::path cache_folder(const std::filesystem::path& ac_root);

}  // namespace tarvel
