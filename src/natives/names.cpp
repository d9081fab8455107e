// Natives of names: symbols and keywords made from texts, and the name and
// namespace parts of a symbol's or keyword's text (split at its last "/").
#include <optional>
#include <string_view>

#include "natives/args.hpp"
#include "natives/strings.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The interned text of a symbol or keyword; nothing for any other value.
std::optional<std::string_view> name_text(const VM& vm, VMValue v) {
  if (!v.is_symbol() && !v.is_keyword()) return std::nullopt;
  return vm.interner.text(v.id());
}

}  // namespace

// (symbol s): the symbol whose text is s, "/" and all.
NativeResult native_symbol(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  return VMValue::symbol(vm.interner.intern(s->view()));
}

// (keyword s): the keyword whose text is s; a leading ":" stays.
NativeResult native_keyword(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  return VMValue::keyword(vm.interner.intern(s->view()));
}

// (name x): the text after the last "/" of a symbol or keyword (the whole
// text without one, or when it is "/"); a string is its own name.
NativeResult native_name(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (vm.string_of(args[0])) return args[0];
  auto text = name_text(vm, args[0]);
  if (!text) return type_error("name requires a symbol, keyword, or string");
  size_t slash = text->rfind('/');
  if (slash == std::string_view::npos || *text == "/") return vm.alloc_string(*text);
  return vm.alloc_string(text->substr(slash + 1));
}

// (namespace x): the text before the last "/" of a symbol or keyword, or nil
// when there is no "/" or it comes first.
NativeResult native_namespace(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  auto text = name_text(vm, args[0]);
  if (!text) return type_error("namespace requires a symbol or keyword");
  size_t slash = text->rfind('/');
  if (slash == std::string_view::npos || slash == 0) return VMValue::nil();
  return vm.alloc_string(text->substr(0, slash));
}

}  // namespace qv
