#include "store/names.hpp"

#include "platform/zip_reader.hpp"

namespace tarvel {

bool is_folder_safe_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != "." &&
         name != "..";
}

bool is_portable_name_part(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
    if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return false;
  return !is_windows_device_name(name);
}

bool is_safe_path_name(std::string_view name) {
  return is_folder_safe_name(name) && is_portable_name_part(name);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const auto u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace tarvel
