/*
 * Turns source text into embedding values in two stages: the language's reader makes qv::Value
 * forms, then a recursive walk rebuilds each one as an embedding Value. The read functions stop
 * after the first stage, so a caller can walk the forms itself; parse runs both on the last form.
 * Reader failures leave as Error::edn.
 */
#include "embed/edn.hpp"

#include <utility>

#include "reader/error.hpp"
#include "reader/reader.hpp"

namespace qv::embed {
namespace {

// The reader bounds the nesting of what it reads, so this walk is bounded too.
Value convert(const qv::Value& form) {
  // Metadata is dropped at every level, since each nested element comes back through this call.
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: return Value::nil();
    case ValueTag::Bool: return Value::boolean(*v.as_bool());
    case ValueTag::Int: return Value::integer(*v.as_int());
    case ValueTag::Ratio: return Value::ratio(v.as_ratio()->numer, v.as_ratio()->denom);
    case ValueTag::Float: return Value::floating(*v.as_float());
    case ValueTag::String: return Value::string(*v.as_string());
    case ValueTag::Symbol: return Value::symbol(v.as_symbol()->name);
    case ValueTag::Keyword: return Value::keyword(v.as_keyword()->name);
    case ValueTag::List: {
      Value::Vec items;
      for (const qv::Value& e : *v.as_list()) items.push_back_inplace(convert(e));
      return Value::list(std::move(items));
    }
    case ValueTag::Vector: {
      Value::Vec items;
      for (const qv::Value& e : *v.as_vector()) items.push_back_inplace(convert(e));
      return Value::vector(std::move(items));
    }
    case ValueTag::Map: {
      Value::Map m;
      // Keys are converted before insertion, so :a/k and :b/k, distinct in the source map, both
      // arrive here as the keyword k.
      for (const auto& [key, val] : *v.as_map()) m.insert_inplace(convert(key), convert(val));
      return Value::map(std::move(m));
    }
    case ValueTag::Set: {
      Value::Set s;
      for (const qv::Value& e : *v.as_set()) s.insert_inplace(convert(e));
      return Value::set(std::move(s));
    }
    case ValueTag::Regex: return Value::regex(*v.as_regex());
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom:
    case ValueTag::Meta: return Value::opaque(std::string(v.type_name()));
  }
  // Reached only by a tag that no case above handles.
  return Value::nil();
}

}  // namespace

Value from_ast(const qv::Value& form) { return convert(form); }

namespace edn {

Result<std::vector<qv::Value>, Error> read_forms(std::string_view text, StepBudget* budget,
                                                 std::vector<qv::Value>& left) {
  Reader reader(text);
  reader.drop_spans();
  reader.set_budget(budget);
  auto forms = reader.read_all();
  if (!forms) {
    // The parts must be taken while the reader is still alive; otherwise they would be released
    // with it on return instead of where the caller chooses.
    left = reader.take_stopped_parts();
    return fail(Error::edn(forms.error().to_string()));
  }
  return std::move(*forms);
}

Result<std::optional<qv::Value>, Error> read_last_form(std::string_view text, StepBudget* budget) {
  Reader reader(text);
  reader.drop_spans();
  reader.set_budget(budget);
  // The whole text is read even though one form is wanted, so an error after a good form still
  // fails the call.
  auto forms = reader.read_all();
  if (!forms) return fail(Error::edn(forms.error().to_string()));
  if (forms->empty()) return std::optional<qv::Value>();
  return std::optional<qv::Value>(std::move(forms->back()));
}

Result<Value, Error> parse(std::string_view text) {
  auto form = read_last_form(text);
  if (!form) return fail(std::move(form.error()));
  // Tests the optional, not the form: a last form of nil or false still goes through from_ast, and
  // only a text without forms takes the other branch.
  return *form ? from_ast(**form) : Value::nil();
}

}  // namespace edn
}  // namespace qv::embed
