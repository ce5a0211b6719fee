// Program-wide folders of the simulator. Set by the bridge when the plugin's simulator folder
// has been accepted; read by the store's time-to-live walks. Touched only on the bridge's loop.
#pragma once

#include <filesystem>

namespace tarvel {

// The simulator folder; empty until accepted, so paths built from it are then relative to the
// working directory.
extern std::filesystem::path AC_ROOT;
// AC_ROOT/tarvel/cache.
extern std::filesystem::path CACHE_DIR;

}  // namespace tarvel
