#include "runtime/runtime.hpp"

#include <new>
#include <utility>

#include "compiler/compiler.hpp"
#include "natives/native_table.hpp"
#include "reader/reader.hpp"

namespace qv {

namespace {

EvalError runtime_error(VMError e) { return EvalError{RichVMError{std::move(e), std::nullopt, {}}}; }

// The error of a reading or compiling that failed: the halt's, when the
// machine's budget stopped it.
EvalError unless_halted(const HostPoll& host, EvalError e) {
  return host.halting() ? runtime_error(host.halt_error()) : std::move(e);
}

}  // namespace

std::string EvalError::display() const {
  switch (error.index()) {
    case 0: return std::get<Error>(error).to_string();
    case 1: return "compile error: " + std::get<CompileError>(error).to_string();
    default: return std::get<RichVMError>(error).display();
  }
}

Result<std::unique_ptr<Runtime>, EvalError> Runtime::with_stdlib() {
  auto rt = std::make_unique<Runtime>();
  if (auto r = rt->load_stdlib(); !r) return fail(std::move(r.error()));
  return rt;
}

Result<void, EvalError> Runtime::load_stdlib() {
  // distinct's helper: a host native, so that the table keeps its rows.
  if (auto r = vm.register_dynamic_native("__distinct", native_distinct_vector); !r)
    return fail(runtime_error(std::move(r.error())));
  uint32_t source = vm.interner.intern("<stdlib>");
  if (auto r = eval_str_with_source(stdlib_text, source); !r) return fail(std::move(r.error()));
  if (auto sym = vm.interner.lookup("ReduceSignal")) {
    if (auto id = vm.type_registry.get_by_name(*sym)) vm.reduced_tag = VariantInstance::make_tag(*id, 0);
  }
  return {};
}

Result<VMValue, EvalError> Runtime::eval_str(std::string_view text) {
  return eval_str_with_source(text, vm.interner.intern("<eval>"));
}

Result<VMValue, EvalError> Runtime::eval_str_with_source(std::string_view text, uint32_t source_id) {
  MachineMark base = vm.mark();
  try {
    return eval_forms(text, source_id);
  } catch (const std::bad_alloc&) {
    // Reading or compiling ran out of memory (a run reports its own).
    vm.cut_to(base);
    vm.collect_now();
    return fail(runtime_error(VMError::value_error("out of memory")));
  }
}

// One evaluation from the first byte read to the last form's value: the
// reading, the compiling and the runs pay the machine's budget (HostPoll),
// and a halt ends the whole text.
Result<VMValue, EvalError> Runtime::eval_forms(std::string_view text, uint32_t source_id) {
  HostPoll::Evaluation evaluation(vm.host);
  auto forms = read_forms(text, source_id);
  if (!forms) return fail(std::move(forms.error()));
  VMValue last;
  for (Value& form : *forms) {
    auto v = eval_read_form(form);
    if (!v) {
      if (vm.host.halting()) vm.leftovers.keep(std::move(*forms));
      return v;
    }
    last = *v;
  }
  // The read forms go as a halt's would, a piece at a time: a halt met
  // meanwhile ends the text (its forms have all run), and what is left is
  // freed before the next one. Nothing here collects.
  vm.leftovers.keep(std::move(*forms));
  if (!vm.leftovers.free(vm.host)) return fail(runtime_error(vm.host.halt_error()));
  return last;
}

Result<std::vector<Value>, EvalError> Runtime::read_forms(std::string_view text, uint32_t source_id) {
  if (!vm.leftovers.free(vm.host) || !spent_heaps_.free(vm.host))
    return fail(runtime_error(vm.host.halt_error()));
  Reader reader = Reader::with_source_id(text, source_id);
  reader.set_budget(&vm.host);
  auto forms = reader.read_all();
  if (!forms) {
    if (!vm.host.halting()) return fail(EvalError{std::move(forms.error())});
    vm.leftovers.keep(reader.take_stopped_parts());
    return fail(runtime_error(vm.host.halt_error()));
  }
  return std::move(*forms);
}

Result<VMValue, EvalError> Runtime::eval_expr(const Value& form) {
  MachineMark base = vm.mark();
  Compiler compiler = Compiler::with_env(env_);
  auto entry = compile(compiler, form, base);
  if (!entry) return fail(std::move(entry.error()));
  return merge_and_run(compiler, *entry, base);
}

// As eval_expr, for a form of a text read here: the form's data goes
// (nil is left in its place) as soon as it is compiled, before the unit is
// merged, so that a large literal's source data and its copy in the
// machine's heap are not held at once. It goes a piece at a time; a halt
// meanwhile ends the form unrun, with what is left of it kept to be freed.
Result<VMValue, EvalError> Runtime::eval_read_form(Value& form) {
  MachineMark base = vm.mark();
  Compiler compiler = Compiler::with_env(env_);
  auto entry = compile(compiler, form, base);
  if (!entry) return fail(std::move(entry.error()));
  vm.leftovers.keep(std::exchange(form, Value()));
  if (!vm.leftovers.free(vm.host)) {
    vm.cut_to(base);
    spent_heaps_.keep(std::move(compiler.scratch_heap()));
    return fail(runtime_error(vm.host.halt_error()));
  }
  return merge_and_run(compiler, *entry, base);
}

// The entry prototype of the form compiled, or the failure (the halt's,
// when the machine's budget stopped it; the scratch heap is then kept, to
// be freed in steps).
Result<uint32_t, EvalError> Runtime::compile(Compiler& compiler, const Value& form, MachineMark base) {
  compiler.set_macros(macros);
  compiler.set_budget(&vm.host);
  auto entry = compiler.compile(form);
  if (!entry || vm.host.halting()) {
    vm.cut_to(base);
    if (vm.host.halting()) spent_heaps_.keep(std::move(compiler.scratch_heap()));
    if (!entry) return fail(unless_halted(vm.host, EvalError{std::move(entry.error())}));
    return fail(runtime_error(vm.host.halt_error()));
  }
  return *entry;
}

Result<VMValue, EvalError> Runtime::merge_and_run(Compiler& compiler, uint32_t entry, MachineMark base) {
  MacroTable new_macros = compiler.take_macros();
  CompilationUnit unit = std::move(compiler).finish();
  for (auto& [name, doc] : unit.docs) vm.docs[name] = std::move(doc);
  auto proto = merge(std::move(unit), entry);
  if (!proto) return fail(runtime_error(std::move(proto.error())));
  // Until its run ends, the entry prototype (and with it the unit's
  // objects, its constants) lives whether or not a frame holds it.
  VM::PrototypePin pin(vm, *proto);
  // What the merge left (the husks, the map of keys) goes before the run;
  // a halt meanwhile ends the form unrun.
  if (!spent_heaps_.free(vm.host)) return fail(runtime_error(vm.host.halt_error()));
  macros = std::move(new_macros);
  refresh_roots();
  // The start of an evaluation is a collection point: what the host put in
  // (definitions, the results of natives) counts toward the trigger, and a
  // form that never reaches a point of its own (no loop, no allocation)
  // still collects it. Rooting: the unit's objects are held by its pinned
  // entry prototype, the macros by the external roots.
  vm.maybe_collect();
  auto v = vm.run(*proto, {});
  if (!v) {
    vm.cut_to(base);
    return fail(EvalError{std::move(v.error())});
  }
  return *v;
}

// Moves a unit's objects into the machine's heap and appends its prototypes;
// gives the machine's index of the entry prototype. The unit's heap and the
// map of its keys are left in spent_heaps_. Nothing here collects.
Result<uint32_t, VMError> Runtime::merge(CompilationUnit unit, uint32_t entry) {
  // The import of a large literal's millions of objects pays the budget; a
  // halt drops the unit, whose objects left are freed a piece at a time.
  KeyMap keys;
  bool imported = vm.heap.import_from(unit.heap, keys, &vm.host);
  spent_heaps_.keep(std::move(unit.heap));
  if (!imported) {
    spent_heaps_.keep(std::move(keys));
    return fail(vm.host.halt_error());
  }
  // The imported closure templates, whose prototype indices shift. A halt
  // in this walk leaves the objects imported unreachable.
  std::vector<HeapKey> templates;
  CountingPayer payer(&vm.host);
  for (const auto& [from, to] : keys) {
    if (!payer.step()) {
      spent_heaps_.keep(std::move(keys));
      return fail(vm.host.halt_error());
    }
    const HeapObject* o = vm.heap.get(to);
    if (o && std::holds_alternative<ClosureTemplate>(*o)) templates.push_back(to);
  }
  // The unit's numbers, consecutive from base: free ones or the table's end.
  uint32_t base = vm.reserve_prototypes(unit.prototypes.size());
  // Closures of prototypes beyond the 16-bit operand are made from
  // templates: a long-lived machine never runs out of prototype numbers.
  auto far_template = [&](uint16_t local) {
    const Prototype& target = unit.prototypes[local];
    ClauseInfo clause{base + local, target.arity, target.is_variadic, {}, std::nullopt};
    auto clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{std::move(clause)});
    return vm.heap.alloc_no_gc(ClosureTemplate{std::move(clauses)});
  };
  for (Prototype& p : unit.prototypes) {
    p.remap_heap_keys(keys);
    if (auto r = p.offset_proto_refs(base, far_template); !r) {
      vm.release_prototypes(base, unit.prototypes.size());
      return fail(VMError::value_error(r.error()));
    }
  }
  vm.heap.offset_proto_refs(base, templates);
  for (size_t i = 0; i < unit.prototypes.size(); ++i) vm.prototypes[base + i] = std::move(unit.prototypes[i]);
  spent_heaps_.keep(std::move(keys));
  return base + entry;
}

void Runtime::refresh_roots() {
  vm.external_roots.clear();
  for (const auto& [name, key] : macros) vm.external_roots.push_back(key);
  vm.external_roots.insert(vm.external_roots.end(), recorded_roots_.begin(), recorded_roots_.end());
  vm.external_roots.insert(vm.external_roots.end(), pending_roots_.begin(), pending_roots_.end());
}

void Runtime::define(std::string_view name, VMValue v) { vm.set_global(vm.interner.intern(name), v); }

Result<uint16_t, EvalError> Runtime::define_fn(std::string_view name, HostNative fn) {
  auto idx = vm.register_dynamic_native(name, std::move(fn));
  if (!idx) return fail(runtime_error(std::move(idx.error())));
  return *idx;
}

Result<void, EvalError> Runtime::register_native_handler_by_name(std::string_view effect, HostHandler handler) {
  auto id = vm.get_effect_id(effect);
  if (!id) return fail(runtime_error(VMError::type_error("effect not found")));
  vm.native_handlers[*id] = std::make_shared<const HostHandler>(std::move(handler));
  return {};
}

}  // namespace qv
