// Expressions: source values, variable references, collection literals, the
// dispatch of list forms, calls, and the special forms if, do, let, def,
// quote, assert, and, or, loop and recur.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"
#include "compiler/try.hpp"
#include "heap/native_rows.hpp"

namespace qv {

namespace {

// None has no row in kSpecialForms; it is only the stand-by value compile_list_with_span switches
// on when the head is no special form. A new form needs an enumerator here, a row in the table and
// a case in that switch.
enum class SpecialForm : uint8_t {
  None, If, Do, Let, Fn, Def, Defn, Defmacro, Quote, SyntaxQuote, Unquote, UnquoteSplicing, Assert, Loop,
  Recur, And, Or, WithHandler, Perform, Effect, MacroexpandOne, Macroexpand, Defdata, Match,
};

struct SpecialFormName {
  std::string_view name;
  SpecialForm form;
};

// The size is written out: more rows than 23 do not compile, while fewer would leave rows with an
// empty name and the form None at the end.
constexpr std::array<SpecialFormName, 23> kSpecialForms = {{
    {"if", SpecialForm::If},
    {"do", SpecialForm::Do},
    {"let", SpecialForm::Let},
    {"fn", SpecialForm::Fn},
    {"def", SpecialForm::Def},
    {"defn", SpecialForm::Defn},
    {"defmacro", SpecialForm::Defmacro},
    {"quote", SpecialForm::Quote},
    {"syntax-quote", SpecialForm::SyntaxQuote},
    {"unquote", SpecialForm::Unquote},
    {"unquote-splicing", SpecialForm::UnquoteSplicing},
    {"assert", SpecialForm::Assert},
    {"loop", SpecialForm::Loop},
    {"recur", SpecialForm::Recur},
    {"and", SpecialForm::And},
    {"or", SpecialForm::Or},
    {"with-handler", SpecialForm::WithHandler},
    {"perform", SpecialForm::Perform},
    {"effect", SpecialForm::Effect},
    {"macroexpand-1", SpecialForm::MacroexpandOne},
    {"macroexpand", SpecialForm::Macroexpand},
    {"defdata", SpecialForm::Defdata},
    {"match", SpecialForm::Match},
}};

// Gives nothing for an ordinary name. The match is on the exact text, without interning, so it can
// be asked before any name has an id.
std::optional<SpecialForm> special_form(std::string_view name) {
  for (const SpecialFormName& s : kSpecialForms) {
    if (s.name == name) return s.form;
  }
  return std::nullopt;
}

// An operator that compiles to instructions for some operand counts.
struct OperatorRow {
  std::string_view name;
  // Both bounds are inclusive and count operands without the head.
  size_t min_args, max_args;  // max 0: no upper bound
  OpCode op;
  // Whether compile_operator records the source span before each instruction it emits for this
  // row.
  bool span;
};

// A name may have several rows, told apart by operand count: (- a) takes the Neg row and (- a b)
// the Sub row. A count outside the rows, such as (+ a) or (< a b c), matches none and is compiled
// as a native or ordinary call instead.
constexpr std::array<OperatorRow, 14> kOperators = {{
    {"+", 2, 0, OpCode::Add, true},
    {"-", 1, 1, OpCode::Neg, true},
    {"-", 2, 0, OpCode::Sub, true},
    {"*", 2, 0, OpCode::Mul, true},
    {"/", 2, 0, OpCode::Div, true},
    {"<", 2, 2, OpCode::Lt, true},
    {"<=", 2, 2, OpCode::Le, true},
    {">", 2, 2, OpCode::Gt, true},
    {">=", 2, 2, OpCode::Ge, true},
    {"=", 2, 2, OpCode::Eq, false},
    {"not=", 2, 2, OpCode::Ne, false},
    {"rem", 2, 2, OpCode::Rem, true},
    {"mod", 2, 2, OpCode::Rem, true},
    {"not", 1, 1, OpCode::Not, false},
}};

// The first row that fits wins, so rows of one name must not overlap in their counts. For "<" with
// 3 operands the upper bound 2 rules the row out and the result is null; "+" with 3 passes,
// because its bound of 0 is not checked. The pointer refers to the static table and stays valid.
const OperatorRow* operator_row(std::string_view name, size_t argc) {
  for (const OperatorRow& r : kOperators) {
    if (r.name == name && argc >= r.min_args && (r.max_args == 0 || argc <= r.max_args)) return &r;
  }
  return nullptr;
}

// Both counts are of values, without the word recur itself.
[[gnu::noinline]] ErrorBox recur_arity_error(size_t expected, size_t got, const std::optional<Span>& span) {
  return syntax_error(
      forms::fill("recur arity mismatch: expected {}, got {}", {std::to_string(expected), std::to_string(got)}), span);
}

[[gnu::noinline]] ErrorBox too_many_args(const std::optional<Span>& span) {
  return syntax_error("too many arguments (max 255)", span);
}

}  // namespace

// Asks the same table the dispatch uses, so callers elsewhere agree with it on which names are
// special.
bool forms::is_special_form(std::string_view name) { return special_form(name).has_value(); }

// ---------------------------------------------------------------------------
// Source values
//
// The functions on the path of nested forms keep small frames: errors and
// leaf work are built by helpers that are not active while the recursion
// goes deeper, because the frame sizes bound how deep a form can nest.
// ---------------------------------------------------------------------------

ErrorBox head_error(std::string_view msg, const List& list) { return syntax_error(msg, forms::head_span(list)); }

namespace {

[[gnu::noinline]] ErrorBox nesting_error(const Value& form) {
  return syntax_error("form nested too deeply", form.meta_span());
}

}  // namespace

// The entry point for any form, and the place where nesting is counted: the guard lives until the
// form is finished, so each form inside another adds a level. Symbols and collections go on to
// their own methods, everything else to compile_literal. A compiled form leaves one value on the
// stack, which the callers here rely on when they count operands or pop.
CResult<void> Compiler::compile_expr(const Value& form) {
  NestingGuard nesting(*this);
  if (too_deep()) return fail(nesting_error(form));
  const Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Symbol:
    case ValueTag::List:
    case ValueTag::Vector:
    case ValueTag::Map:
    case ValueTag::Set: break;
    // Literals leave before the span is read. They get the form with its metadata still on,
    // because compile_literal splits it itself.
    default: return compile_literal(form);
  }
  // The span belongs to the metadata wrapper, so it is taken from the form and not from the
  // stripped value.
  const std::optional<Span> span = form.meta_span();
  switch (v.tag()) {
    case ValueTag::Symbol: return compile_symbol_with_span(*v.as_symbol(), span);
    case ValueTag::List:
      // An empty list evaluates to itself: it becomes a MakeList of zero elements and not a call,
      // so it must be caught before compile_list_with_span, which rejects it.
      if (v.as_list()->is_empty()) {
        emit_ab(OpCode::MakeList, 0);
        return {};
      }
      return compile_list_with_span(*v.as_list(), span);
    case ValueTag::Vector: return compile_vector(*v.as_vector(), span);
    case ValueTag::Map: return compile_map(*v.as_map(), span);
    default: return compile_set(*v.as_set(), span);
  }
}

// Turns a leaf value into a machine value and emits it as a constant. Strings and regexes need an
// object of their own, keywords an interned id; the other kinds are held in the value directly. A
// kind without a case ends in the error below, which names the type.
CResult<void> Compiler::compile_literal(const Value& form) {
  auto [v, span] = form.split_meta();
  switch (v.tag()) {
    case ValueTag::Nil: return emit_constant(VMValue::nil());
    case ValueTag::Bool: return emit_constant(VMValue::boolean(*v.as_bool()));
    case ValueTag::Int: return emit_constant(VMValue::integer(*v.as_int()));
    case ValueTag::Ratio: return emit_constant(VMValue::ratio(v.as_ratio()->numer, v.as_ratio()->denom));
    case ValueTag::Float: return emit_constant(VMValue::floating(*v.as_float()));
    case ValueTag::String: return emit_constant(new_string(v.as_string()->view()));
    case ValueTag::Regex: return emit_constant(VMValue::heap(heap_.alloc_no_gc(RegexObj{*v.as_regex()})));
    case ValueTag::Keyword: return emit_constant(VMValue::keyword(intern_keyword(*v.as_keyword())));
    default: break;
  }
  return fail(kind_error(CompileErrorKind::Tag::UnsupportedExpression, v.type_name(), span));
}

CResult<void> Compiler::emit_nil() { return emit_constant(VMValue::nil()); }

// Locals and upvalues are read by an 8 bit index; a name that is neither is read as a global by
// name.
CResult<void> Compiler::compile_symbol_with_span(const Symbol& sym, const std::optional<Span>& span) {
  uint32_t name = intern(sym.name.view());
  QV_TRY_ASSIGN(Resolution r, resolve_symbol(name));
  switch (r.kind) {
    case Resolution::Kind::Local:
      // With recur_ok set, this symbol stands where the loop would end with its value. In (loop
      // [acc []] (if done acc (recur (conj acc 1)))) the lone acc is such a read, and it must not
      // cost acc its place as an accumulator.
      if (tail().recur_ok && !current_fn().loops.empty()) {
        // The whole value of the loop: an accumulating loop allows it.
        const LoopInfo& loop = current_fn().loops.back();
        // Only bindings of the innermost loop form count; reading an outer loop's binding here
        // gives false. The flag serves a single read, since note_local_read takes and clears it,
        // so it is set right before the GetLocal it is meant for.
        allowed_read_ = loop.is_loop_form && std::ranges::find(loop.slots, r.index) != loop.slots.end();
      }
      emit(OpCode::GetLocal, static_cast<uint8_t>(r.index));
      return {};
    case Resolution::Kind::Upvalue: emit(OpCode::GetUpvalue, static_cast<uint8_t>(r.index)); return {};
    case Resolution::Kind::Global: break;
  }
  return emit_global_read(name, span);
}

// Elements are pushed from left to right and MakeVector gathers them by count. They are compiled
// with the tail flags cleared because work remains after them, so a recur inside an element is
// refused.
CResult<void> Compiler::compile_vector(const Value::Vector& v, const std::optional<Span>& span) {
  TailFlags saved = clear_tail();
  for (const Value& e : v) QV_TRY(compile_expr(e));
  set_tail(saved);
  // The count is a 16 bit operand: 65535 elements still fit, and one more would be cut to 0 by the
  // cast.
  if (v.size() > UINT16_MAX) return fail(syntax_error("vector too large", span));
  emit_ab(OpCode::MakeVector, static_cast<uint16_t>(v.size()));
  return {};
}

// Each entry pushes its key and then its value, but the operand counts entries: {:a 1 :b 2} pushes
// four values and emits MakeMap 2.
CResult<void> Compiler::compile_map(const Value::Map& m, const std::optional<Span>& span) {
  TailFlags saved = clear_tail();
  for (const auto& entry : m) {
    QV_TRY(compile_expr(entry.first));
    QV_TRY(compile_expr(entry.second));
  }
  set_tail(saved);
  if (m.size() > UINT16_MAX) return fail(syntax_error("map too large", span));
  emit_ab(OpCode::MakeMap, static_cast<uint16_t>(m.size()));
  return {};
}

// Works as compile_vector does, in the iteration order of the source set.
CResult<void> Compiler::compile_set(const Value::Set& s, const std::optional<Span>& span) {
  TailFlags saved = clear_tail();
  for (const Value& e : s) QV_TRY(compile_expr(e));
  set_tail(saved);
  if (s.size() > UINT16_MAX) return fail(syntax_error("set too large", span));
  emit_ab(OpCode::MakeSet, static_cast<uint16_t>(s.size()));
  return {};
}

// ---------------------------------------------------------------------------
// List forms and calls
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_list_with_span(const List& list, const std::optional<Span>& span) {
  // compile_expr handles empty lists before it comes here; the check protects the read of the
  // first element for other callers.
  if (list.is_empty()) return fail(kind_error(CompileErrorKind::Tag::EmptyList, {}, span));
  const Symbol* head = forms::symbol_of(*list.first());
  // A head that is no symbol, as in ((f) 1), cannot name a form, macro, operator or native, so it
  // goes straight to the call.
  if (!head) return compile_call_with_span(list, span);
  // Special forms are looked up before macros and calls, so neither a macro nor a local can take
  // over one of these names.
  switch (special_form(head->name.view()).value_or(SpecialForm::None)) {
    case SpecialForm::None: break;
    case SpecialForm::If: return compile_if(list);
    case SpecialForm::Do: return compile_body(list, 1);
    case SpecialForm::Let: return compile_let(list);
    case SpecialForm::Fn: return compile_fn_expr(list);
    case SpecialForm::Def: return compile_def(list);
    case SpecialForm::Defn: return compile_defn(list);
    case SpecialForm::Defmacro: return compile_defmacro(list);
    case SpecialForm::Quote: return compile_quote(list);
    case SpecialForm::SyntaxQuote: return compile_syntax_quote(list);
    case SpecialForm::Unquote: return fail(head_error("unquote outside of syntax-quote", list));
    case SpecialForm::UnquoteSplicing: return fail(head_error("unquote-splicing outside of syntax-quote", list));
    case SpecialForm::Assert: return compile_assert_with_span(list, span);
    case SpecialForm::Loop: return compile_loop(list);
    case SpecialForm::Recur: return compile_recur(list);
    case SpecialForm::And: return compile_and(list);
    case SpecialForm::Or: return compile_or(list);
    case SpecialForm::WithHandler: return compile_with_handler(list);
    case SpecialForm::Perform: return compile_perform(list);
    case SpecialForm::Effect: return compile_effect(list);
    case SpecialForm::MacroexpandOne: return compile_macroexpand(list, span, false);
    case SpecialForm::Macroexpand: return compile_macroexpand(list, span, true);
    case SpecialForm::Defdata: return compile_defdata(list);
    case SpecialForm::Match: return compile_match(list);
  }
  // Macros are found by plain names only; a head with a namespace is left for the call, which
  // treats it as an effect operation. The test for an empty table spares the name lookup on each
  // call while no macro exists.
  if (!head->ns && !macros_.empty()) {
    if (std::optional<uint32_t> id = macro_name(*head)) return compile_macro_call(*id, list);
  }
  return compile_call_with_span(list, span);
}

// Uses lookup and not intern, so asking does not add the name to the interner; a name without an
// id cannot be a macro's.
std::optional<uint32_t> Compiler::macro_name(const Symbol& head) const {
  std::optional<uint32_t> id = interner_->lookup(head.name.view());
  if (id && macros_.contains(*id)) return id;
  return std::nullopt;
}

// The expansion is compiled in place of the call, under the same flags.
CResult<void> Compiler::compile_macro_call(uint32_t name, const List& list) {
  // The macro receives the argument forms as they are written, not compiled or evaluated.
  QV_TRY_ASSIGN(Value expansion, expand_macro(name, list.args_vec(), forms::head_span(list)));
  // Going through compile_expr lets the result be a macro call again or a special form. Each
  // further expansion is one level deeper, so a macro that keeps expanding into itself ends in the
  // nesting error.
  return compile_expr(expansion);
}

// Leaves the values on the stack in source order. The tail flags are not touched here: the caller
// must have cleared them.
CResult<void> Compiler::compile_args(const List& list, size_t from) {
  for (size_t i = from; i < list.len(); ++i) QV_TRY(compile_expr(*list.get(i)));
  return {};
}

CResult<void> Compiler::compile_operator(const List& list, OpCode op, bool with_span, const std::optional<Span>& span) {
  // Operands fold from the left: a b op c op ...; a unary operator applies
  // to its one operand.
  QV_TRY(compile_expr(*list.get(1)));
  // The second condition makes the body run once even without a second operand. (- a) has length
  // 2: at i = 2 no operand is compiled, but Neg is emitted. (+ a b c) has length 4: b, Add at i =
  // 2, then c, Add at i = 3.
  for (size_t i = 2; i < list.len() || i == 2; ++i) {
    if (i < list.len()) QV_TRY(compile_expr(*list.get(i)));
    if (with_span) record_span(span);
    emit(op);
  }
  return {};
}

// Tries the cheaper ways to call first, and the order decides what a name means: a resume in
// place, an effect operation for a head with a namespace, an operator instruction, a native by its
// row, and last a call of whatever value the head has. Arguments are compiled with the tail flags
// cleared; the saved flags are put back once they are done.
CResult<void> Compiler::compile_call_with_span(const List& list, const std::optional<Span>& span) {
  const Symbol* sym = forms::symbol_of(*list.first());
  size_t argc = list.len() - 1;
  TailFlags saved = clear_tail();
  // Holds only for exactly one argument; with another count the name goes through the ordinary
  // choices below.
  if (sym && !sym->ns && argc == 1 && current_fn().resume_in_place && *current_fn().resume_in_place == sym->name) {
    // A handler clause that runs in place resumes by giving the value.
    set_tail(saved);
    return compile_expr(*list.get(1));
  }
  if (sym && sym->ns) {
    QV_TRY(compile_effect_op_call(*sym->ns, sym->name, list, span));
    set_tail(saved);
    return {};
  }
  if (sym) {
    if (const OperatorRow* row = operator_row(sym->name.view(), argc)) {
      QV_TRY(compile_operator(list, row->op, row->span, span));
      set_tail(saved);
      return {};
    }
    QV_TRY_ASSIGN(std::optional<uint16_t> native, native_row(*sym));
    if (native) {
      if (argc > kMaxArgs) return fail(too_many_args(span));
      // Only the two argument form of contains? has a collection and a key to treat apart; other
      // counts are compiled as plain arguments.
      QV_TRY(*native == kNativeContains && argc == 2 ? compile_lookup_args(list) : compile_args(list, 1));
      set_tail(saved);
      record_span(span);
      emit_ab(OpCode::CallNative, *native, static_cast<uint8_t>(argc));
      return {};
    }
  }
  // The argument count is an 8 bit operand, so it is checked before the casts below.
  if (argc > kMaxArgs) return fail(too_many_args(span));
  QV_TRY(compile_args(list, 1));
  // The callee is compiled after the arguments and so lies on top of them when Call runs.
  // emit_assert_call and emit_perform_op_call build the same layout.
  QV_TRY(compile_expr(*list.first()));
  set_tail(saved);
  record_span(span);
  emit(OpCode::Call, static_cast<uint8_t>(argc));
  return {};
}

// The native row a call head names, unless a local or upvalue of that name
// hides it.
CResult<std::optional<uint16_t>> Compiler::native_row(const Symbol& head) {
  uint32_t name = intern(head.name.view());
  // The compiler may run without an environment; then no name is a native and each such head
  // becomes an ordinary call.
  std::optional<uint16_t> row = env_ ? env_->native_row(name) : std::nullopt;
  if (!row) return std::nullopt;
  QV_TRY_ASSIGN(Resolution r, resolve_symbol(name));
  // Global here means that no local or upvalue has the name. In (let [conj f] (conj x 1)) the head
  // resolves to the local, so the call goes to f and not to the native.
  if (r.kind != Resolution::Kind::Global) return std::nullopt;
  return *row;
}

// Pushes the arguments and leaves the choice of instruction to emit_perform_op, which expects
// exactly argc values on the stack.
CResult<void> Compiler::compile_effect_op_call(const SharedString& effect, const SharedString& op, const List& list,
                                               const std::optional<Span>& span) {
  size_t argc = list.len() - 1;
  if (argc > kMaxArgs) return fail(too_many_args(std::nullopt));
  TailFlags saved = clear_tail();
  QV_TRY(compile_args(list, 1));
  set_tail(saved);
  return emit_perform_op(effect, op, argc, span);
}

// PerformOp names the effect and the operation by constant indices of 8
// bits. When either name lies further into the pool, the operation is
// performed by a small function of its own, whose pool starts with the two
// names, called with the arguments already on the stack.
CResult<void> Compiler::emit_perform_op(const SharedString& effect, const SharedString& op, size_t argc,
                                        const std::optional<Span>& span) {
  QV_TRY_ASSIGN(uint16_t eff, symbol_constant(intern(effect.view())));
  QV_TRY_ASSIGN(uint16_t opc, symbol_constant(intern(op.view())));
  // Index 255 still fits the operand, 256 does not. One name out of range is enough to take the
  // way through a function.
  if (eff > UINT8_MAX || opc > UINT8_MAX) return emit_perform_op_call(effect, op, argc, span);
  record_span(span);
  emit(OpCode::PerformOp, static_cast<uint8_t>(eff), static_cast<uint8_t>(opc), static_cast<uint8_t>(argc));
  return {};
}

CResult<void> Compiler::emit_perform_op_call(const SharedString& effect, const SharedString& op, size_t argc,
                                             const std::optional<Span>& span) {
  // From here until finish_function, code and constants go to the new function; what is emitted
  // after that belongs to the caller again.
  push_function(FunctionBuilder::make(std::nullopt, static_cast<uint8_t>(argc)));
  for (size_t i = 0; i < argc; ++i) {
    // The parameters can share one name because they are read by the slot just given and not by
    // name.
    QV_TRY_ASSIGN(uint8_t slot, declare_local(intern("__arg__")));
    emit(OpCode::GetLocal, slot);
  }
  // This calls back the method that came here, but only once: the new function's pool is still
  // empty, so both names get indices that fit 8 bits.
  QV_TRY(emit_perform_op(effect, op, argc, span));
  emit(OpCode::Return);
  uint32_t proto = add_prototype(finish_function());
  // The arguments were pushed before this method was called, so the closure lands on top of them,
  // where Call expects the callee.
  QV_TRY(emit_make_closure(proto, 0));
  record_span(span);
  emit(OpCode::Call, static_cast<uint8_t>(argc));
  return {};
}

// ---------------------------------------------------------------------------
// if, do, let, def
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_if(const List& list) {
  if (list.len() < 2) return fail(head_error("if requires a test expression", list));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*list.get(1)));
  size_t jf = emit_jump(OpCode::JumpIfFalse);
  set_tail(saved);
  // A missing branch gives nil, so both paths leave one value on the stack and meet at the same
  // height.
  QV_TRY(list.len() > 2 ? compile_expr(*list.get(2)) : emit_nil());
  size_t j = emit_jump(OpCode::Jump);
  // patch_jump aims the jump at the current end of the code, so it must come after the Jump that
  // closes the then branch; earlier, a false test would land on that Jump and skip the else
  // branch.
  QV_TRY(patch_jump(jf));
  QV_TRY(list.len() > 3 ? compile_expr(*list.get(3)) : emit_nil());
  QV_TRY(patch_jump(j));
  set_tail(saved);
  return {};
}

CResult<void> Compiler::compile_do(const std::vector<Value>& forms) {
  return compile_body(List::from_iter(forms), 0);
}

// The forms of a list from position `from` on, as a do body.
CResult<void> Compiler::compile_body(const List& list, size_t from) {
  // An empty body, as in (do) or (let [x 1]), has the value nil.
  if (from >= list.len()) return emit_nil();
  TailFlags entry = tail();
  for (size_t i = from; i + 1 < list.len(); ++i) {
    // Cleared for each form but the last: its value is popped, so nothing in it is in tail
    // position.
    clear_tail();
    QV_TRY(compile_expr(*list.get(i)));
    emit(OpCode::Pop);
  }
  // The last form is the value of the body and takes over the flags the body was entered with.
  // This is how a recur at the end of a let inside a loop stays legal.
  set_tail(entry);
  return compile_expr(*list.get(list.len() - 1));
}

namespace {

// The bindings vector of let or loop, checked.
[[gnu::noinline]] CResult<const Value::Vector*> binding_vector(const List& list, std::string_view form) {
  if (list.len() < 2) return fail(head_error(std::string(form) + " requires bindings vector", list));
  auto [bv, bspan] = list.get(1)->split_meta();
  const Value::Vector* bindings = bv.as_vector();
  if (!bindings) {
    std::string msg = std::string(form) + " bindings must be a vector";
    if (form == "let") return fail(syntax_error(msg, bspan, "use [name value ...] form"));
    return fail(syntax_error(msg, bspan));
  }
  // The callers step by two and read the element at i + 1, so the even count is what keeps them in
  // range.
  if (bindings->size() % 2 != 0) return fail(syntax_error(std::string(form) + " bindings must have even count", bspan));
  return bindings;
}

}  // namespace

// Bindings are made one after another in a new scope, so a later value can use an earlier name.
CResult<void> Compiler::compile_let(const List& list) {
  QV_TRY_ASSIGN(const Value::Vector* bindings, binding_vector(list, "let"));
  TailFlags saved = tail();
  begin_scope();
  clear_tail();
  for (size_t i = 0; i < bindings->size(); i += 2) {
    // The value is compiled before its pattern is bound: in (let [x (+ x 1)] x) the inner x is
    // still the outer one.
    QV_TRY(compile_expr((*bindings)[i + 1]));
    QV_TRY(compile_pattern_binding((*bindings)[i]));
  }
  set_tail(saved);
  QV_TRY(compile_body(list, 2));
  end_scope();
  return {};
}

// The value is computed at run time, but the docstring is recorded by def_parts while the form
// compiles.
CResult<void> Compiler::compile_def(const List& list) {
  QV_TRY_ASSIGN(DefParts def, def_parts(list));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*list.get(def.value_pos)));
  set_tail(saved);
  QV_TRY_ASSIGN(uint16_t idx, symbol_constant(def.name));
  // DefGlobal uses up one copy; the other stays as the value of the def form itself.
  emit(OpCode::Dup);
  emit_ab(OpCode::DefGlobal, idx);
  return {};
}

// Checks a def form and records its docstring.
CResult<Compiler::DefParts> Compiler::def_parts(const List& list) {
  std::optional<Span> hs = forms::head_span(list);
  if (list.len() < 3) return fail(syntax_error("def requires a name and value", hs));
  auto [nv, nspan] = list.get(1)->split_meta();
  const Symbol* sym = nv.as_symbol();
  if (!sym) return fail(syntax_error("def name must be a symbol", nspan, "def expects (def name value)"));
  DefParts def{intern(sym->name.view()), 2};
  // A string counts as documentation only when another form follows it. (def x "a") defines x as
  // "a", with the value at position 2; (def x "a" 5) documents x and takes the value from position
  // 3.
  if (const SharedString* doc = list.get(2)->strip_meta().as_string(); doc && list.len() > 3) {
    std::optional<CompactSpan> dspan;
    if (hs) dspan = CompactSpan::from_span(*hs);
    docs_[def.name] = DocEntry{doc->str(), DefKind::Def, dspan};
    def.value_pos = 3;
  }
  return def;
}

// ---------------------------------------------------------------------------
// and, or, quote, assert
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_short_circuit(const List& list, OpCode jump) {
  // Callers handle the form without operands, so the list has at least two elements here. A single
  // operand is the whole result and keeps the tail position.
  if (list.len() == 2) return compile_expr(*list.get(1));
  TailFlags entry = tail();
  std::vector<size_t> jumps;
  for (size_t i = 1; i + 1 < list.len(); ++i) {
    clear_tail();
    QV_TRY(compile_expr(*list.get(i)));
    // The jump uses up the copy. When it is taken, the operand itself remains as the result; when
    // not, Pop drops it before the next one. (and a b) becomes a, Dup, JumpIfFalse end, Pop, b, so
    // a false or nil a is returned as it is.
    emit(OpCode::Dup);
    jumps.push_back(emit_jump(jump));
    emit(OpCode::Pop);
  }
  set_tail(entry);
  QV_TRY(compile_expr(*list.get(list.len() - 1)));
  // The jumps share one target, the end of the form, which is known only after the last operand is
  // compiled.
  for (size_t j : jumps) QV_TRY(patch_jump(j));
  return {};
}

CResult<void> Compiler::compile_and(const List& list) {
  // With nothing to test, and is true, while or is nil.
  if (list.len() == 1) return emit_constant(VMValue::boolean(true));
  return compile_short_circuit(list, OpCode::JumpIfFalse);
}

CResult<void> Compiler::compile_or(const List& list) {
  if (list.len() == 1) return emit_nil();
  return compile_short_circuit(list, OpCode::JumpIfTrue);
}

// The argument is not evaluated: it is turned into a constant while compiling, nested data
// included.
CResult<void> Compiler::compile_quote(const List& list) {
  if (list.len() != 2) return fail(head_error("quote expects exactly 1 argument", list));
  QV_TRY_ASSIGN(VMValue v, value_to_constant(*list.get(1)));
  return emit_constant(v);
}

// A true test jumps over the failure part and gives nil. Otherwise the message is evaluated and
// passed to assert-failed, so a message expression costs nothing while the assertion holds.
CResult<void> Compiler::compile_assert_with_span(const List& list, const std::optional<Span>& span) {
  if (list.len() < 2) return fail(span ? syntax_error("assert requires an expression", span)
                                       : head_error("assert requires an expression", list));
  TailFlags saved = clear_tail();
  QV_TRY(compile_expr(*list.get(1)));
  size_t jt = emit_jump(OpCode::JumpIfTrue);
  QV_TRY(list.len() > 2 ? compile_expr(*list.get(2)) : emit_constant(new_string("assertion failed")));
  // The call leaves one value where the other path leaves nil, so the stack has the same height at
  // the end should the call return.
  QV_TRY(emit_assert_call(list, span));
  size_t j = emit_jump(OpCode::Jump);
  QV_TRY(patch_jump(jt));
  QV_TRY(emit_nil());
  QV_TRY(patch_jump(j));
  set_tail(saved);
  return {};
}

// Expects the message on the stack already. The function is fetched as a global by name when the
// code runs, not bound while compiling.
CResult<void> Compiler::emit_assert_call(const List& list, const std::optional<Span>& span) {
  QV_TRY_ASSIGN(uint16_t fn, symbol_constant(intern("assert-failed")));
  emit_ab(OpCode::GetGlobal, fn);
  record_span(span ? span : forms::head_span(list));
  emit(OpCode::Call, 1);
  return {};
}

// ---------------------------------------------------------------------------
// loop and recur
// ---------------------------------------------------------------------------

CResult<void> Compiler::compile_loop(const List& list) {
  // Initial values are stored into slots before the loop is pushed, so its start lies behind them
  // and recur does not evaluate them again. The body is compiled next, and only then can
  // finish_accumulators settle which bindings were really accumulators.
  QV_TRY_ASSIGN(const Value::Vector* bindings, binding_vector(list, "loop"));
  uint8_t first_slot = static_cast<uint8_t>(current_fn().local_count);
  TailFlags saved = tail();
  begin_scope();
  clear_tail();
  std::vector<uint8_t> slots;
  std::vector<LoopInfo::Accumulator> accumulators;
  for (size_t i = 0; i < bindings->size(); i += 2) {
    // As in let, the value is compiled before the name is declared and sees an outer binding of
    // that name.
    QV_TRY(compile_expr((*bindings)[i + 1]));
    QV_TRY_ASSIGN(uint8_t slot, declare_loop_binding((*bindings)[i]));
    // Must be taken right before the SetLocal, because finish_accumulators may later overwrite the
    // instruction at this position.
    accumulators.push_back({.init_at = code_len()});
    emit(OpCode::SetLocal, slot);
    slots.push_back(slot);
  }
  push_loop(first_slot, std::move(slots));
  // push_loop leaves both fields at their defaults. Without the mark, recur treats the loop as
  // having no accumulators.
  current_fn().loops.back().is_loop_form = true;
  current_fn().loops.back().accumulators = std::move(accumulators);
  // The body may end in recur; it is a function tail only when the loop is.
  set_tail(TailFlags{saved.fn_tail, true});
  QV_TRY(compile_body(list, 2));
  // Runs after the body, when each read has had its chance to spoil a binding, and before the pop,
  // which would discard the recorded sites.
  finish_accumulators(current_fn().loops.back());
  current_fn().loops.pop_back();
  set_tail(saved);
  end_scope();
  return {};
}

// Only plain names are accepted, because recur stores each new value straight into the one slot
// given here.
CResult<uint8_t> Compiler::declare_loop_binding(const Value& name) {
  auto [nv, nspan] = name.split_meta();
  const Symbol* sym = nv.as_symbol();
  if (!sym || sym->ns) return fail(syntax_error("only simple symbol patterns supported in loop bindings", nspan));
  return declare_local_with_span(intern(sym->name.view()), nspan);
}

// The start is the next instruction to be emitted, so this must be called exactly where recur is
// to continue.
void Compiler::push_loop(uint8_t first_slot, std::vector<uint8_t> slots) {
  LoopInfo loop;
  loop.start_ip = code_len();
  loop.local_count = first_slot;
  loop.param_count = static_cast<uint8_t>(slots.size());
  loop.slots = std::move(slots);
  current_fn().loops.push_back(std::move(loop));
}

// Pushes one value per binding, then stores them, then jumps back. Because no slot changes until
// the last value is computed, (recur b a) swaps two bindings.
CResult<void> Compiler::compile_recur(const List& list) {
  QV_TRY(check_recur(list));
  TailFlags saved = clear_tail();
  for (size_t i = 1; i < list.len(); ++i) {
    const Value& arg = *list.get(i);
    if (std::optional<uint16_t> row = accumulating_call(arg, i - 1)) {
      QV_TRY(compile_accumulating_call(arg, i - 1, *row));
    } else if (passes_own_slot(arg, i - 1)) {
      // The value is pushed and stored back into the same slot, which keeps one value per binding
      // on the stack for the stores below.
      allowed_read_ = true;
      emit(OpCode::GetLocal, current_fn().loops.back().slots[i - 1]);
    } else {
      QV_TRY(compile_expr(arg));
    }
  }
  set_tail(saved);
  const LoopInfo& target = current_fn().loops.back();
  const uint32_t start = target.start_ip;
  // A loop with rematch set hands the new values to emit_rematch in place of the plain stores.
  if (target.rematch) {
    QV_TRY(emit_rematch(*target.rematch));
  } else {
    // The last value lies on top, so the stores go backwards: with slots 3 and 4, SetLocal 4 comes
    // first and SetLocal 3 second.
    for (auto it = target.slots.rbegin(); it != target.slots.rend(); ++it) emit(OpCode::SetLocal, *it);
  }
  QV_TRY(emit_jump_back(start));
  // Control does not get past the jump back; the nil stands in for the value that surrounding
  // code, such as an if branch, counts on.
  return emit_nil();
}

// ---------------------------------------------------------------------------
// Accumulating loops
// ---------------------------------------------------------------------------

void Compiler::note_local_read(uint8_t slot) {
  // Takes the permission and clears it in one step, so that it cannot excuse a later read as well.
  // An ordinary read may put a second reference to the collection on the stack, and the binding
  // then counts as spoiled for good.
  if (std::exchange(allowed_read_, false)) return;
  // Outer loops of the function are checked too: a read in an inner loop's body spoils the outer
  // loop's accumulator. A loop without accumulators is passed over.
  for (LoopInfo& loop : current_fn().loops) {
    for (size_t j = 0; j < loop.accumulators.size(); ++j) {
      if (loop.slots[j] == slot) loop.accumulators[j].spoiled = true;
    }
  }
}

// The local slot a plain symbol names, if it names a local.
std::optional<uint8_t> Compiler::local_slot(const Value& form) {
  const Symbol* sym = forms::symbol_of(form);
  if (!sym || sym->ns) return std::nullopt;
  // A failed resolution counts as no local here; the caller then compiles the form the ordinary
  // way, where the error can be reported.
  CResult<Resolution> r = resolve_symbol(intern(sym->name.view()));
  if (!r || r->kind != Resolution::Kind::Local) return std::nullopt;
  return static_cast<uint8_t>(r->index);
}

// recur's value for a binding of a loop form is the binding itself: the
// collection stays where it was, referred to by its slot alone.
bool Compiler::passes_own_slot(const Value& form, size_t index) {
  const LoopInfo& loop = current_fn().loops.back();
  if (!loop.is_loop_form) return false;
  const std::optional<uint8_t> slot = local_slot(form);
  // Slots are compared, not names: after (let [acc x] (recur acc)) inside the loop, acc is another
  // local and is passed as a normal value.
  return slot && *slot == loop.slots[index];
}

// (contains? x k): the collection is only looked into, so reading x there
// keeps it an accumulator; the key is compiled as any argument.
CResult<void> Compiler::compile_lookup_args(const List& list) {
  if (std::optional<uint8_t> slot = local_slot(*list.get(1))) {
    // Only this one read is excused. In (contains? x x) the second x is compiled as an expression
    // and still spoils the binding.
    allowed_read_ = true;
    emit(OpCode::GetLocal, *slot);
  } else {
    QV_TRY(compile_expr(*list.get(1)));
  }
  return compile_expr(*list.get(2));
}

// (assoc x ...) or (conj x ...) calling the built-in native, with x the
// binding's own name, as a call compiles it today: no macro or local of
// that name, the native in its fixed row.
std::optional<uint16_t> Compiler::accumulating_call(const Value& form, size_t index) {
  // Gives the native's row when the call can be compiled as an accumulating one, otherwise
  // nothing, and the caller compiles the form normally. It emits no code.
  if (!current_fn().loops.back().is_loop_form) return std::nullopt;
  const List* call = form.strip_meta().as_list();
  if (!call || call->len() < 2 || call->len() - 1 > kMaxArgs) return std::nullopt;
  const Symbol* head = forms::symbol_of(*call->first());
  // Each of these heads would be compiled as something other than a call of the native, so the
  // shortcut would change what the form means.
  if (!head || head->ns || special_form(head->name.view()) || macro_name(*head)) return std::nullopt;
  CResult<std::optional<uint16_t>> row = native_row(*head);
  if (!row || !*row || (**row != kNativeAssoc && **row != kNativeConj)) return std::nullopt;
  const Symbol* coll = forms::symbol_of(*call->get(1));
  if (!coll || coll->ns) return std::nullopt;
  CResult<Resolution> r = resolve_symbol(intern(coll->name.view()));
  // The collection must be the binding that receives the result. With bindings a and b, (recur
  // (conj b 1) b) does not qualify: the first value feeds a but reads b.
  if (!r || *r != Resolution::local(current_fn().loops.back().slots[index])) return std::nullopt;
  return **row;
}

// As compile_call_with_span emits the native call, with the collection read
// allowed and the call recorded; its token slot is set when the loop ends.
CResult<void> Compiler::compile_accumulating_call(const Value& form, size_t index, uint16_t row) {
  // This path does not pass through compile_expr, so it counts its own nesting level.
  NestingGuard nesting(*this);
  if (too_deep()) return fail(nesting_error(form));
  const List& call = *form.strip_meta().as_list();
  allowed_read_ = true;
  emit(OpCode::GetLocal, current_fn().loops.back().slots[index]);
  // The remaining arguments are ordinary expressions: in (conj acc (f acc)) the inner acc spoils
  // the binding, though this site is still recorded.
  QV_TRY(compile_args(call, 2));
  record_span(form.meta_span());
  // The site is the index of the instruction emitted next, so nothing may be emitted in between.
  current_fn().loops.back().accumulators[index].sites.push_back(code_len());
  // The first operand is a placeholder for the token's slot. The others are the binding's slot and
  // the argument count with the collection included, so (assoc acc k v) has 3.
  emit(row == kNativeAssoc ? OpCode::AssocOwned : OpCode::ConjOwned, 0, current_fn().loops.back().slots[index],
       static_cast<uint8_t>(call.len() - 1));
  return {};
}

// Settles each recorded site now that the body is known. A site of an unspoiled binding gets the
// token's slot; the rest turn back into plain native calls. Each change replaces one word by one
// word, so jumps and positions already recorded stay right.
void Compiler::finish_accumulators(const LoopInfo& loop) {
  FunctionBuilder& f = current_fn();
  bool any = false;
  for (const LoopInfo::Accumulator& acc : loop.accumulators) any = any || (!acc.spoiled && !acc.sites.empty());
  // The token's slot is taken last, beyond every local of the body.
  std::optional<uint8_t> token;
  // One token serves the accumulators of the loop together. If the function has no local slot
  // left, there is no token, and each site falls back to the native call.
  if (any && f.local_count < kMaxLocals) token = static_cast<uint8_t>(f.local_count++);
  for (const LoopInfo::Accumulator& acc : loop.accumulators) {
    for (uint32_t site : acc.sites) {
      DecodedWord d = decode(f.code[site]);
      if (token && !acc.spoiled) {
        // With the token in slot 7, AssocOwned 0 3 3 becomes AssocOwned 7 3 3.
        f.code[site] = encode(static_cast<OpCode>(d.op), *token, d.b, d.c);
      } else {
        // The row is recovered from the instruction, as the site stores only its position. The
        // arguments are on the stack just as CallNative takes them, so only the word changes.
        uint16_t row = static_cast<OpCode>(d.op) == OpCode::AssocOwned ? kNativeAssoc : kNativeConj;
        f.code[site] = encode_ab(OpCode::CallNative, row, d.c);
      }
    }
  }
  // The first binding's SetLocal is replaced by one that also names the token's slot, whether or
  // not that binding accumulates. It lies before the loop's start, so it runs on each entry to the
  // loop but not on recur. A token exists only if there is an accumulator, so index 0 is valid.
  if (token) f.code[loop.accumulators[0].init_at] = encode(OpCode::SetLocalToken, loop.slots[0], *token);
}

CResult<void> Compiler::check_recur(const List& list) {
  // In (+ 1 (recur x)) the operand is compiled with the flags cleared, so the error comes from
  // here, even inside a loop.
  if (!tail().recur_ok) return fail(head_error("recur must be in tail position", list));
  if (current_fn().loops.empty()) return fail(head_error("recur outside of loop", list));
  const LoopInfo& target = current_fn().loops.back();
  // compile_recur indexes the slots by argument position and relies on this equality to stay in
  // range.
  if (list.len() - 1 != target.slots.size())
    return fail(recur_arity_error(target.slots.size(), list.len() - 1, forms::head_span(list)));
  return {};
}

}  // namespace qv
