// Engine: the embedding's facade over one Runtime. It creates runtimes with
// or without the stdlib and the default handlers, evaluates text, defines
// globals from Values and host callbacks, registers host effect handlers,
// looks up effect ids and runs agent-mode evaluations. Every failure leaves
// as an embedding Error; a failed evaluation leaves the runtime usable.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/native_stack.hpp"
#include "base/result.hpp"
#include "base/step_budget.hpp"
#include "embed/adapters.hpp"
#include "embed/agent.hpp"
#include "embed/error.hpp"
#include "embed/runtime_api.hpp"
#include "embed/value.hpp"

namespace qv::embed {

// One agent-mode form's value, copied out, with its lineage message.
struct AgentResult {
  Value value;
  std::optional<std::string> lineage_message;
};

class Engine {
 public:
  // A runtime with neither stdlib nor host handlers.
  static Engine bare();
  // The stdlib loaded, then the default console and random handlers.
  static Result<Engine, Error> with_default_handlers();

  Result<Value, Error> eval(std::string_view src);
  Result<Value, Error> eval_with_source(std::string_view src, std::string_view source_name);
  // Evaluates the text (under the source name, if one is given) and hands
  // the machine and the last form's value to `copy` at once, before anything
  // else runs on the runtime: the value is not a root.
  template <class Copy>
  auto eval_then(std::string_view src, std::optional<std::string_view> source_name, Copy&& copy)
      -> Result<std::invoke_result_t<Copy&, const VM&, VMValue>, Error>;
  void define(std::string_view name, const Value& value);
  // Binds the global to the value that place(vm) makes straight in the
  // machine, with collection held off while it runs and the heap's walks
  // (the hashing that hash-consing does) paying the given budget. False,
  // and nothing bound, when place gives nothing or the budget stopped.
  template <class Place>
  bool define_with(std::string_view name, StepBudget* budget, Place&& place);
  // Binds the global to a new host native; fails only when the runtime has
  // no native index left.
  Result<void, Error> define_fn(std::string_view name, std::shared_ptr<const NativeCallback> callback);
  Result<void, Error> register_handler(std::string_view effect, std::shared_ptr<const HandlerCallback> callback);
  // Sets the check the machine asks now and then while it runs (see
  // host_poll_adapter); its error ends the evaluation.
  void set_poll(std::shared_ptr<const PollCallback> callback);
  std::optional<uint64_t> effect_id(std::string_view name) const;
  Result<std::vector<AgentResult>, Error> eval_agent(std::string_view src, AgentJournal& journal);
  // Runs the text in agent mode and hands the machine and the forms' results
  // to `copy` at once, before anything else runs on the runtime: their values
  // are no roots, so `copy` must not let the machine collect. One evaluation
  // stays open around both, so a long copy may pay the machine's budget
  // (vm.host) and end with its halt.
  template <class Copy>
  auto eval_agent_then(std::string_view src, AgentJournal& journal, Copy&& copy)
      -> Result<std::invoke_result_t<Copy&, VM&, std::vector<AgentFormResult>&>, Error>;
  // Each value's text form, then its lineage message if any, one per line,
  // without a final newline; the empty text for no results.
  Result<std::string, Error> eval_agent_text(std::string_view src, AgentJournal& journal);

  Runtime& runtime() { return *runtime_; }

 private:
  explicit Engine(std::unique_ptr<Runtime> rt) : runtime_(std::move(rt)) {}
  // Evaluations can nest through host callbacks (a native that evaluates in
  // another engine, which calls a native...): each is refused, with a
  // nesting error, when the C++ stack is nearly used up.
  // Checked before the reader, the compiler and the machine check theirs.
  bool stack_low() const { return NativeStack::current().low(NativeStack::current().margin()); }

  std::unique_ptr<Runtime> runtime_;
};

template <class Copy>
auto Engine::eval_then(std::string_view src, std::optional<std::string_view> source_name, Copy&& copy)
    -> Result<std::invoke_result_t<Copy&, const VM&, VMValue>, Error> {
  if (stack_low()) return fail(Error::nesting(kDeepEvalMessage));
  auto r = source_name ? runtime_->eval_str_with_source(src, runtime_->vm.interner.intern(*source_name))
                       : runtime_->eval_str(src);
  if (!r) return fail(Error::quorvel(std::move(r.error())));
  return copy(std::as_const(runtime_->vm), *r);
}

template <class Copy>
auto Engine::eval_agent_then(std::string_view src, AgentJournal& journal, Copy&& copy)
    -> Result<std::invoke_result_t<Copy&, VM&, std::vector<AgentFormResult>&>, Error> {
  if (stack_low()) return fail(Error::nesting(kDeepEvalMessage));
  VM& vm = runtime_->vm;
  HostPoll::Evaluation evaluation(vm.host);
  auto results = eval_str_agent(*runtime_, src, vm.interner.intern("<agent>"), journal);
  if (!results) return fail(Error::quorvel(std::move(results.error())));
  return copy(vm, *results);
}

template <class Place>
bool Engine::define_with(std::string_view name, StepBudget* budget, Place&& place) {
  VM& vm = runtime_->vm;
  // The heap's walks pay the given budget while one lives, and its own
  // again afterwards, however the work ends.
  struct PayInto {
    Heap& heap;
    StepBudget* before;
    PayInto(Heap& h, StepBudget* b) : heap(h), before(h.budget()) { heap.set_budget(b); }
    ~PayInto() { heap.set_budget(before); }
  };
  {
    // As define: what earlier definitions replaced is freed here when due.
    // The collection pays too (a replaced value of millions of objects is
    // marked and swept for long); a stop leaves the rest to the next one.
    PayInto pay_into(vm.heap, budget);
    vm.maybe_collect();
  }
  if (stopped(budget)) return false;
  Heap::NoGc hold(vm.heap);
  std::optional<VMValue> v;
  {
    PayInto pay_into(vm.heap, budget);
    v = place(vm);
  }
  // A stopped hash leaves a plain object where a hash-consed one belongs.
  if (!v || stopped(budget)) return false;
  // Rooting: the global holds the value before collection is allowed again.
  runtime_->define(name, *v);
  return true;
}

}  // namespace qv::embed
