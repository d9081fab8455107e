#include "embed/engine.hpp"

#include <utility>

#include "embed/default_handlers.hpp"
#include "embed/value_display.hpp"
#include "embed/vm_convert.hpp"
#include "reader/reader.hpp"

namespace qv::embed {

Engine Engine::bare() { return Engine(std::make_unique<Runtime>()); }

Result<Engine, Error> Engine::with_default_handlers() {
  auto rt = Runtime::with_stdlib();
  if (!rt) return fail(Error::quorvel(std::move(rt.error())));
  Engine engine(std::move(*rt));
  if (!engine.runtime_->register_native_handler_by_name("console", console_handler()))
    return fail(Error::effect_not_found("console"));
  if (!engine.runtime_->register_native_handler_by_name("random", random_handler()))
    return fail(Error::effect_not_found("random"));
  return engine;
}

namespace {

Result<Value, Error> flatten(Result<Result<Value, Error>, Error> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

Result<Value, Error> copy_out(const VM& vm, VMValue v) { return from_vm(vm, v); }

}  // namespace

Result<Value, Error> Engine::eval(std::string_view src) { return flatten(eval_then(src, std::nullopt, copy_out)); }

Result<Value, Error> Engine::eval_with_source(std::string_view src, std::string_view source_name) {
  return flatten(eval_then(src, source_name, copy_out));
}

void Engine::define(std::string_view name, const Value& value) {
  // What earlier definitions replaced is freed here when a collection is
  // due: an engine that is only given data, and never allocates while it
  // evaluates, still collects. Rooting: everything live is rooted now (the
  // value is still the host's), and nothing collects inside a callback,
  // whose native call holds collection off, unless that call lifted its
  // hold for a callback that holds host values only.
  runtime_->vm.maybe_collect();
  // Rooting: the global holds the value before the machine allocates again.
  runtime_->define(name, to_vm(runtime_->vm, value));
}

Result<void, Error> Engine::define_fn(std::string_view name, std::shared_ptr<const NativeCallback> callback) {
  auto r = runtime_->define_fn(name, host_native_adapter(std::move(callback)));
  if (!r) return fail(Error::quorvel(std::move(r.error())));
  return {};
}

Result<void, Error> Engine::register_handler(std::string_view effect,
                                             std::shared_ptr<const HandlerCallback> callback) {
  if (!runtime_->register_native_handler_by_name(effect, host_handler_adapter(std::move(callback))))
    return fail(Error::effect_not_found(std::string(effect)));
  return {};
}

void Engine::set_poll(std::shared_ptr<const PollCallback> callback) {
  runtime_->vm.host.hook = host_poll_adapter(std::move(callback));
}

std::optional<uint64_t> Engine::effect_id(std::string_view name) const { return runtime_->get_effect_id(name); }

Result<std::vector<AgentResult>, Error> Engine::eval_agent(std::string_view src, AgentJournal& journal) {
  // The runtime keeps every form's value alive until they are copied here.
  auto copied = eval_agent_then(src, journal, [](VM& vm, std::vector<AgentFormResult>& results)
                                                  -> Result<std::vector<AgentResult>, Error> {
    std::vector<AgentResult> out;
    out.reserve(results.size());
    for (AgentFormResult& r : results) {
      auto v = from_vm(vm, r.value);
      if (!v) return fail(std::move(v.error()));
      out.push_back(AgentResult{std::move(*v), std::move(r.lineage_message)});
    }
    return out;
  });
  if (!copied) return fail(std::move(copied.error()));
  return std::move(*copied);
}

namespace {

// Each value's display, then its lineage message if any, one per line,
// written from the machine; the final newline is taken off.
Result<std::string, Error> agent_text(VM& vm, const std::vector<AgentFormResult>& results) {
  std::string out;
  for (const AgentFormResult& r : results) {
    switch (write_display(vm, r.value, out, &vm.host)) {
      case DisplayOutcome::Written: break;
      case DisplayOutcome::TooDeep: return fail(Error::nesting());
      case DisplayOutcome::Stopped:
        return fail(Error::quorvel(EvalError{RichVMError{vm.host.halt_error(), std::nullopt, {}}}));
    }
    out += '\n';
    if (r.lineage_message) {
      out += *r.lineage_message;
      out += '\n';
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

bool only_nil(const std::vector<AgentFormResult>& results) {
  return results.size() == 1 && results.front().value.is_nil() && !results.front().lineage_message;
}

}  // namespace

// The results as text; a text without forms prints as the empty text (its
// agent evaluation still gives one nil result).
Result<std::string, Error> Engine::eval_agent_text(std::string_view src, AgentJournal& journal) {
  auto text = eval_agent_then(src, journal, [&](VM& vm, std::vector<AgentFormResult>& results) {
    // Only a single nil result may come from a text without forms; the text
    // is read again (without the machine's budget) only then.
    if (only_nil(results)) {
      auto forms = reader::read_str(src);
      if (forms && forms->empty()) return Result<std::string, Error>(std::string());
    }
    return agent_text(vm, results);
  });
  if (!text) return fail(std::move(text.error()));
  return std::move(*text);
}

}  // namespace qv::embed
