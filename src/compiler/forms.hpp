// Small readers of source forms shared by the form compilers. Every test on
// a form's kind looks through its Meta wrappers.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/span.hpp"
#include "reader/value.hpp"

namespace qv::forms {

// The span of a list's head element.
inline std::optional<Span> head_span(const List& l) {
  const Value* h = l.first();
  return h ? h->meta_span() : std::nullopt;
}

inline const Symbol* symbol_of(const Value& v) { return v.strip_meta().as_symbol(); }

// A symbol without namespace of that name.
inline bool is_plain_symbol(const Value& v, std::string_view name) {
  const Symbol* s = symbol_of(v);
  return s && !s->ns && s->name == name;
}

// A keyword without namespace of that name.
inline bool is_plain_keyword(const Value& v, std::string_view name) {
  const Keyword* k = v.strip_meta().as_keyword();
  return k && !k->ns && k->name == name;
}

// The elements of a list from position `from` on.
inline std::vector<Value> elements_from(const List& l, size_t from) {
  std::vector<Value> out;
  if (from >= l.len()) return out;
  out.reserve(l.len() - from);
  for (size_t i = from; i < l.len(); ++i) out.push_back(*l.get(i));
  return out;
}

inline std::vector<Value> elements_of(const Value::Vector& v) { return std::vector<Value>(v.begin(), v.end()); }

// Whether a list headed by a symbol of this name is a special form.
bool is_special_form(std::string_view name);

// "{}"-style filling of a template with texts, in order.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto it = parts.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != parts.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace qv::forms
