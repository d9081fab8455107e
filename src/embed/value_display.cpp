// The text form of a Value, the one that agent-mode text output shows.
#include <cmath>

#include "base/text.hpp"
#include "embed/value.hpp"

namespace qv::embed {
namespace {

// A whole finite number gets ".0" ("1.0", "-0.0", "1000000000000000000000.0").
void write_float(std::string& out, double d) {
  out += text::format_double(d);
  if (d - std::trunc(d) == 0) out += ".0";
}

template <class Range, class Write>
void write_joined(std::string& out, const Range& r, const char* sep, Write write) {
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += sep;
    first = false;
    write(e);
  }
}

}  // namespace

void Value::write_to(std::string& out) const {
  switch (kind()) {
    case Kind::Nil: out += "nil"; return;
    case Kind::Bool: out += as_bool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(as_int()); return;
    case Kind::Float: write_float(out, as_float()); return;
    case Kind::Ratio:
      out += std::to_string(as_ratio().numer);
      out += '/';
      out += std::to_string(as_ratio().denom);
      return;
    case Kind::String:
      out += '"';
      out += text().view();
      out += '"';
      return;
    case Kind::Keyword:
      out += ':';
      out += text().view();
      return;
    case Kind::Symbol: out += text().view(); return;
    case Kind::List:
    case Kind::Vector:
      out += kind() == Kind::List ? '(' : '[';
      write_joined(out, items(), " ", [&](const Value& e) { e.write_to(out); });
      out += kind() == Kind::List ? ')' : ']';
      return;
    case Kind::Map:
      out += '{';
      write_joined(out, as_map(), ", ", [&](const auto& entry) {
        entry.first.write_to(out);
        out += ' ';
        entry.second.write_to(out);
      });
      out += '}';
      return;
    case Kind::Set:
      out += "#{";
      write_joined(out, as_set(), " ", [&](const Value& e) { e.write_to(out); });
      out += '}';
      return;
    case Kind::Regex:
      out += "#\"";
      out += as_regex()->pattern();
      out += '"';
      return;
    case Kind::Opaque:
      out += "#<";
      out += opaque_name();
      out += '>';
      return;
  }
}

std::string Value::to_string() const {
  std::string out;
  write_to(out);
  return out;
}

}  // namespace qv::embed
