// The engine layer between host callbacks and the machine: host handler and
// host native adapters that copy runtime arguments out as Values, call a
// callback that knows nothing of the machine, and turn its answer, or its
// failure, back into runtime terms.
#pragma once
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "embed/error.hpp"
#include "embed/runtime_api.hpp"
#include "embed/value.hpp"

namespace qv::embed {

// A handler callback's decoded answer; both kinds continue the performing
// code with the value.
struct HandlerResult {
  enum class Kind : uint8_t { Resume, Abort };
  Kind kind = Kind::Resume;
  Value value;
};

// Called with the operation's name and the arguments.
using HandlerCallback = std::function<Result<HandlerResult, Error>(std::string_view op, std::vector<Value> args)>;
// Called with the arguments.
using NativeCallback = std::function<Result<Value, Error>(std::vector<Value> args)>;

// A failing callback becomes the catchable runtime error
// "Value error: handler error: ...", a Stop error the runtime error of its
// display text that halts the evaluation (offered to no handler).
HostHandler host_handler_adapter(std::shared_ptr<const HandlerCallback> callback);
HostNative host_native_adapter(std::shared_ptr<const NativeCallback> callback);

// Asked while the machine runs (HostPoll); an error, whatever its kind, halts
// the evaluation with the runtime error of its display text.
using PollCallback = std::function<Result<void, Error>()>;
std::function<Result<void, VMError>()> host_poll_adapter(std::shared_ptr<const PollCallback> callback);

}  // namespace qv::embed
