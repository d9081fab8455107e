// Agent-mode evaluation: forms are classified by shape, revisions queries
// answered from the journal, and definitions and updates of named values
// recorded as revisions.
#include <new>
#include <string>
#include <utility>

#include "reader/reader.hpp"
#include "runtime/agent_forms.hpp"
#include "runtime/runtime.hpp"

namespace qv {

namespace {

std::string revision_name(std::string_view name, uint32_t index) {
  std::string s(name);
  s.append("@").append(std::to_string(index));
  return s;
}

}  // namespace

Result<std::vector<AgentEvalResult>, EvalError> Runtime::eval_str_agent(std::string_view text,
                                                                        AgentJournal& journal) {
  return eval_str_agent(text, vm.interner.intern("<agent>"), journal);
}

Result<std::vector<AgentEvalResult>, EvalError> Runtime::eval_str_agent(std::string_view text, uint32_t source_id,
                                                                        AgentJournal& journal) {
  // The results are roots only for the call: the caller takes them over.
  struct ReleasePending {
    Runtime& rt;
    size_t mark;
    ~ReleasePending() {
      rt.pending_roots_.resize(mark);
      rt.refresh_roots();
    }
  } release{*this, pending_roots_.size()};
  MachineMark base = vm.mark();
  try {
    return eval_agent_forms(text, source_id, journal);
  } catch (const std::bad_alloc&) {
    vm.cut_to(base);
    vm.collect_now();
    return fail(EvalError{RichVMError{VMError::value_error("out of memory"), std::nullopt, {}}});
  }
}

// One evaluation from the first byte read to the last form recorded, like
// eval_forms: a halt ends the whole text.
Result<std::vector<AgentEvalResult>, EvalError> Runtime::eval_agent_forms(std::string_view text, uint32_t source_id,
                                                                          AgentJournal& journal) {
  HostPoll::Evaluation evaluation(vm.host);
  auto forms = read_forms(text, source_id);
  if (!forms) return fail(std::move(forms.error()));
  std::vector<AgentEvalResult> results;
  if (forms->empty()) {
    results.push_back(AgentEvalResult{VMValue::nil(), std::nullopt});
    return results;
  }
  results.reserve(forms->size());
  for (Value& form : *forms) {
    agent::FormKind kind = agent::classify_form(form);
    if (const auto* query = std::get_if<agent::RevisionsQuery>(&kind)) {
      VMValue v = build_revisions_result(journal, query->symbol);
      hold_until_returned(v);
      results.push_back(AgentEvalResult{v, std::nullopt});
      continue;
    }
    auto v = eval_read_form(form);
    if (!v) {
      if (vm.host.halting()) vm.leftovers.keep(std::move(*forms));
      return fail(std::move(v.error()));
    }
    // Rooted before anything else runs; recording never collects.
    hold_until_returned(*v);
    std::optional<std::string> message;
    if (const auto* def = std::get_if<agent::Def>(&kind)) {
      message = maybe_record_revision(journal, def->name, *v, std::nullopt);
    } else if (const auto* up = std::get_if<agent::Updater>(&kind)) {
      message = maybe_record_revision(journal, up->root, *v, journal.latest_index(up->root));
    } else if (const auto* threaded = std::get_if<agent::ThreadedUpdater>(&kind)) {
      message = maybe_record_revision(journal, threaded->root, *v, journal.latest_index(threaded->root));
    }
    results.push_back(AgentEvalResult{*v, std::move(message)});
  }
  // The read forms go a piece at a time, as in eval_forms. A halt met
  // while the last form was recorded, or meanwhile, ends the text too.
  vm.leftovers.keep(std::move(*forms));
  if (!vm.host.halting()) vm.leftovers.free(vm.host);
  if (vm.host.halting()) return fail(EvalError{RichVMError{vm.host.halt_error(), std::nullopt, {}}});
  return results;
}

std::optional<std::string> Runtime::maybe_record_revision(AgentJournal& journal, std::string_view name, VMValue v,
                                                          std::optional<uint32_t> parent) {
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  if (auto revs = journal.revisions(name); revs && !revs->empty()) {
    // The language's equality, on this machine's values: the last revision
    // is this machine's own value or its data converted in (left for the
    // collector afterwards).
    // A comparison that the machine's halt stopped part-way tells nothing;
    // the halt ends the text below.
    auto last = recorded_in_machine(revs->back().value);
    if (last && vm.values_equal(*last, v) && !vm.host.halting()) return std::nullopt;
  }
  auto data = JournalData::from_machine(vm, v, &vm.host);
  // A halt met while the data was taken out ends the text: the form records
  // nothing, as a form that fails.
  if (vm.host.halting()) return std::nullopt;
  auto recorded = journal.record(name, RecordedValue(std::move(data), identity_, v), parent);
  if (!recorded) return std::nullopt;
  // The journal hands this value back to this machine for as long as the
  // runtime lives, whatever becomes of the revision's global.
  if (v.is_heap()) {
    recorded_roots_.push_back(v.key());
    vm.external_roots.push_back(v.key());
  }
  vm.set_global(vm.interner.intern(revision_name(name, recorded->index)), v);
  return agent::lineage_message(name, recorded->index, recorded->parent);
}

VMValue Runtime::build_revisions_result(const AgentJournal& journal, std::string_view name) {
  auto revs = journal.revisions(name);
  if (!revs) return VMValue::nil();
  // The maps built so far are held only here.
  Heap::NoGc hold(vm.heap);
  VMValue index_key = VMValue::keyword(vm.interner.intern("index"));
  VMValue name_key = VMValue::keyword(vm.interner.intern("name"));
  VMValue value_key = VMValue::keyword(vm.interner.intern("value"));
  VVec items;
  for (const Revision& rev : *revs) {
    VMap m = vm.heap.empty_map();
    m = vm.map_insert(m, index_key, VMValue::integer(rev.index));
    m = vm.map_insert(m, name_key, vm.alloc_string(std::string_view(revision_name(name, rev.index))));
    m = vm.map_insert(m, value_key, recorded_in_machine(rev.value).value_or(VMValue::nil()));
    items.push_back_inplace(VMValue::heap(vm.intern_map(std::move(m))));
  }
  return VMValue::heap(vm.intern_seq(SeqData{std::move(items), SeqKind::Vector}));
}

std::optional<VMValue> Runtime::recorded_in_machine(const RecordedValue& r) {
  if (auto local = r.local_in(identity_)) return *local;
  // A halt met part-way gives nil; the caller's text ends with the halt.
  if (r.data()) return r.data()->to_machine(vm, &vm.host);
  return std::nullopt;
}

void Runtime::hold_until_returned(VMValue v) {
  if (!v.is_heap()) return;
  pending_roots_.push_back(v.key());
  vm.external_roots.push_back(v.key());
}

}  // namespace qv
