// Agent mode through the runtime. The runtime has no agent mode yet, so this
// is the placeholder that reports it; it becomes a call of the runtime's own
// agent evaluation once that exists.
#include "embed/agent.hpp"

namespace qv::embed {

struct AgentJournal::State {};

AgentJournal::AgentJournal() : state_(std::make_unique<State>()) {}
AgentJournal::~AgentJournal() = default;

Result<std::vector<AgentFormResult>, EvalError> eval_str_agent(Runtime&, std::string_view, uint32_t,
                                                               AgentJournal&) {
  return fail(EvalError{RichVMError{VMError::value_error("agent mode is not available yet"), std::nullopt, {}}});
}

}  // namespace qv::embed
