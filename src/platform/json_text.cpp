/*
 * Writes a boost::json value as text by walking it recursively and appending to one string. The
 * two functions for whole values differ only in the arguments they give write_value, where indent
 * 0 keeps everything on one line. Strings and object keys share one escaping routine, and doubles
 * go through json_number, which takes the shortest round-trip digits and lays them out by its own
 * rules.
 */
#include "platform/json_text.hpp"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "platform/text.hpp"

namespace tarvel {

namespace json = boost::json;

namespace {

// Takes one UTF-16 unit, so v must be at most 0xffff; higher bits would be dropped.
void append_u(std::string& out, unsigned v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  out += hex[(v >> 12) & 15];
  out += hex[(v >> 8) & 15];
  out += hex[(v >> 4) & 15];
  out += hex[v & 15];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char32_t c : utf8_decode(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x20 && c < 0x80) {
          out += static_cast<char>(c);
        } else if (c < 0x10000) {  // control characters and the rest of the first plane
          append_u(out, c);
        } else {
          const char32_t v = c - 0x10000;
          append_u(out, 0xd800 + (v >> 10));
          append_u(out, 0xdc00 + (v & 0x3ff));
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const json::value& v, int indent, std::string_view nl,
                 int depth);

// Called only with indent > 0, since the cast would turn a negative value into a huge count.
void write_newline(std::string& out, int indent, std::string_view nl, int depth) {
  out += nl;
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void write_value(std::string& out, const json::value& v, int indent, std::string_view nl,
                 int depth) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: out += json_number(v.get_double()); break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Leaves before any line break is written, so an empty array stays [] in the indented form
      // too.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) write_newline(out, indent, nl, depth + 1);
        write_value(out, item, indent, nl, depth + 1);
      }
      // The items sit at depth + 1; the closing bracket goes back to the depth of the line that
      // opened it.
      if (indent > 0) write_newline(out, indent, nl, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) write_newline(out, indent, nl, depth + 1);
        write_string(out, kv.key());
        out += ": ";
        write_value(out, kv.value(), indent, nl, depth + 1);
      }
      if (indent > 0) write_newline(out, indent, nl, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string json_number(double d) {
  // NaN and the infinities have no exponent for the parsing below, so they must leave first.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  // Dropping the point turns 1.5e-05 into the digits 15, with exp -5 read separately.
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  const int exp = std::stoi(std::string(sci.substr(epos + 1)));
  // Plain notation runs from 0.0001 (exp -4) up to exp 15; 1e+16 already takes the exponent form.
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // 1500 has digits 15 and int_len 4, so two zeros are added before the ending: 1500.0.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00015 has exp -4, so three zeros go between the point and 15.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 5 becomes 05, while 100 stays as it is.
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

std::string json_compact(const json::value& v) {
  std::string out;
  write_value(out, v, 0, {}, 0);
  return out;
}

std::string json_indented(const json::value& v, int indent, std::string_view newline) {
  std::string out;
  write_value(out, v, indent, newline, 0);
  return out;
}

}  // namespace tarvel
