#include "store/paths.hpp"

namespace tarvel {

std::filesystem::path AC_ROOT;
// Built from the empty AC_ROOT at load: relative to the working directory until it is set.
std::filesystem::path CACHE_DIR = std::filesystem::path("tarvel") / "cache";

}  // namespace tarvel
