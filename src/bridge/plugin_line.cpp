/*
 * Reads and writes the one-line "KEY=VALUE;KEY=VALUE" texts exchanged with the plugin.
 * read_plugin_line checks and logs incoming bytes before parse_plugin_line splits them into a map;
 * make_plugin_line goes the other way and relies on fits_plugin_line to refuse values that would
 * break the format.
 */
#include "bridge/plugin_line.hpp"

#include <stdexcept>

#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/text.hpp"

namespace tarvel {

std::optional<std::string> PluginLine::get(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

PluginLine parse_plugin_line(std::string_view text) {
  PluginLine line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c"; a piece without "=" is
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string_view::npos)
      line.values.insert_or_assign(trim_unicode(piece.substr(0, eq)),
                                   trim_unicode(piece.substr(eq + 1)));
    start = end + 1;
  }
  return line;
}

PluginLine read_plugin_line(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw std::invalid_argument("plugin line is not valid UTF-8");
  report("[Bridge]").text("Mensaje de Lua: ").outside(bytes).line();
  return parse_plugin_line(bytes);
}

bool fits_plugin_line(std::string_view value) {
  return value.find_first_of(";\n\r") == std::string_view::npos;
}

std::optional<std::string> make_plugin_line(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pieces) {
  std::string out;
  for (const auto& [key, value] : pieces) {
    if (!fits_plugin_line(value)) {
      report("[Bridge]")
          .text("Línea para Lua descartada: ")
          .text(key)
          .text(" con ';' o salto de línea: ")
          .outside(value)
          .line();
      // One bad value drops the whole line, since a ";" inside it would be read back as the start
      // of another piece.
      return std::nullopt;
    }
    if (!out.empty()) out += ';';
    out.append(key);
    out += '=';
    out.append(value);
  }
  return out;
}

}  // namespace tarvel
