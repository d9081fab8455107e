#include "embed/adapters.hpp"

#include <string>
#include <utility>

#include "embed/vm_convert.hpp"

namespace qv::embed {
namespace {

VMError as_vm_error(const Error& e) { return VMError::value_error(e.display()); }

// The runtime error of a callback's failure; a Stop halts the evaluation.
VMError failed_callback(VM& vm, const Error& e) {
  VMError err = as_vm_error(e);
  if (e.kind() == Error::Kind::Stop) vm.host.halt(err);
  return err;
}

// The arguments copied out in order; a nesting failure is reported like a
// callback's RecursionError.
Result<std::vector<Value>, Error> copy_args(const VM& vm, std::span<const VMValue> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const VMValue& a : args) {
    auto v = from_vm(vm, a);
    if (!v) return fail(Error::handler(std::string("RecursionError: ") + kNestingMessage));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

HostHandler host_handler_adapter(std::shared_ptr<const HandlerCallback> callback) {
  return [callback = std::move(callback)](VM& vm, uint32_t op, std::vector<VMValue> args)
             -> Result<HandlerAction, VMError> {
    std::string name(vm.interner.text(op));
    auto values = copy_args(vm, args);
    if (!values) return fail(as_vm_error(values.error()));
    auto answer = (*callback)(name, std::move(*values));
    if (!answer) return fail(failed_callback(vm, answer.error()));
    // Collection is allowed here: to_vm holds it off while it builds, and the
    // machine pushes the result before it allocates again.
    VMValue v = to_vm(vm, answer->value);
    return answer->kind == HandlerResult::Kind::Resume ? HandlerAction::resume(v) : HandlerAction::abort(v);
  };
}

HostNative host_native_adapter(std::shared_ptr<const NativeCallback> callback) {
  return [callback = std::move(callback)](VM& vm, NativeArgs args) -> NativeResult {
    auto values = copy_args(vm, args);
    if (!values) return fail(as_vm_error(values.error()));
    Result<Value, Error> result = fail(Error::nesting());
    {
      // The callback holds host values only: when it calls back into the
      // engine, that evaluation may collect.
      Heap::LiftCallHold collect(vm.heap);
      result = (*callback)(std::move(*values));
    }
    if (!result) return fail(failed_callback(vm, result.error()));
    return to_vm(vm, *result);
  };
}

std::function<Result<void, VMError>()> host_poll_adapter(std::shared_ptr<const PollCallback> callback) {
  return [callback = std::move(callback)]() -> Result<void, VMError> {
    auto r = (*callback)();
    if (!r) return fail(as_vm_error(r.error()));
    return {};
  };
}

}  // namespace qv::embed
