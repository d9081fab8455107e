// Agent mode through the runtime: the host's journal wraps the runtime's.
#include "embed/agent.hpp"

#include <utility>

#include "runtime/agent_journal.hpp"

namespace qv::embed {

// Wraps the runtime's journal so that the header needs no runtime journal type.
struct AgentJournal::State {
  qv::AgentJournal journal;
};

AgentJournal::AgentJournal() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr must see the whole type to delete it.
AgentJournal::~AgentJournal() = default;

Result<std::vector<AgentFormResult>, EvalError> eval_str_agent(Runtime& rt, std::string_view text, uint32_t source_id,
                                                               AgentJournal& journal) {
  auto results = rt.eval_str_agent(text, source_id, journal.state_->journal);
  if (!results) return fail(std::move(results.error()));
  std::vector<AgentFormResult> out;
  out.reserve(results->size());
  // The value is handed on as the machine's own VMValue, not converted; only the message is moved
  // out.
  for (AgentEvalResult& r : *results) out.push_back(AgentFormResult{r.value, std::move(r.lineage_message)});
  return out;
}

}  // namespace qv::embed
