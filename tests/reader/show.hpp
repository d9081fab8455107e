// Test helper: a compact, deterministic text of a source value, for
// comparing read forms with expectations. Map entries and set elements are
// sorted by their text so that iteration order does not matter. With
// `metas`, every Meta wrapper shows as a leading '^'.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reader/reader.hpp"
#include "reader/value.hpp"

namespace qv::test {

inline std::string show_float(double d) {
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

template <class Name>
std::string show_name(const Name& n) {
  return n.ns ? n.ns->str() + "/" + n.name.str() : n.name.str();
}

std::string show(const Value& v, bool metas = false);

template <class Seq>
std::string show_seq(const Seq& items, bool metas, const char* open, const char* close) {
  std::string out = open;
  bool first = true;
  for (const Value& x : items) {
    if (!first) out += ' ';
    first = false;
    out += show(x, metas);
  }
  return out + close;
}

inline std::string show_sorted(std::vector<std::string> parts, const char* open, const char* sep, const char* close) {
  std::sort(parts.begin(), parts.end());
  std::string out = open;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out + close;
}

inline std::string show(const Value& v, bool metas) {
  switch (v.tag()) {
    case ValueTag::Nil: return "nil";
    case ValueTag::Bool: return *v.as_bool() ? "true" : "false";
    case ValueTag::Int: return std::to_string(*v.as_int());
    case ValueTag::Ratio: return std::to_string(v.as_ratio()->numer) + "/" + std::to_string(v.as_ratio()->denom);
    case ValueTag::Float: return show_float(*v.as_float());
    case ValueTag::String: {
      std::string out = "\"";
      for (char c : v.as_string()->view()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
      }
      return out + "\"";
    }
    case ValueTag::Symbol: return show_name(*v.as_symbol());
    case ValueTag::Keyword: return ":" + show_name(*v.as_keyword());
    case ValueTag::List: return show_seq(v.as_list()->iter(), metas, "(", ")");
    case ValueTag::Vector: return show_seq(*v.as_vector(), metas, "[", "]");
    case ValueTag::Map: {
      std::vector<std::string> parts;
      for (const auto& [k, x] : *v.as_map()) parts.push_back(show(k, metas) + " " + show(x, metas));
      return show_sorted(std::move(parts), "{", ", ", "}");
    }
    case ValueTag::Set: {
      std::vector<std::string> parts;
      for (const Value& x : *v.as_set()) parts.push_back(show(x, metas));
      return show_sorted(std::move(parts), "#{", " ", "}");
    }
    case ValueTag::Meta: return (metas ? "^" : "") + show(v.as_meta()->value(), metas);
    case ValueTag::Regex: return "#\"" + (*v.as_regex())->pattern() + "\"";
    default: return "<" + std::string(v.type_name()) + ">";
  }
}

// The forms of a text joined by spaces, or "ERR: " and the error's display.
inline std::string read_show(std::string_view text, bool metas = false) {
  auto forms = reader::read_str(text);
  if (!forms) return "ERR: " + forms.error().to_string();
  std::string out;
  for (size_t i = 0; i < forms->size(); ++i) out += (i ? " " : "") + show((*forms)[i], metas);
  return out;
}

// The single form of a text (the test fails when there is not exactly one).
inline Value read_one(std::string_view text) {
  auto forms = reader::read_str(text);
  if (!forms || forms->size() != 1) return Value::symbol("<read_one failed>");
  return (*forms)[0];
}

}  // namespace qv::test
