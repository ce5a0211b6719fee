#include "store/paths.hpp"

namespace tarvel {

std::filesystem::path AC_ROOT;
std::filesystem::path CACHE_DIR;

}  // namespace tarvel
