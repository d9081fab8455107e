// What the embedding needs of the runtime's agent mode: a journal that the
// host owns and lends to one evaluation at a time, and the evaluation itself.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "embed/runtime_api.hpp"

namespace qv::embed {

// One top-level form's outcome: its value (kept alive by the runtime until
// the caller has copied it out after the call) and its lineage message.
struct AgentFormResult {
  VMValue value;
  std::optional<std::string> lineage_message;
};

class AgentJournal {
 public:
  AgentJournal();
  ~AgentJournal();
  AgentJournal(const AgentJournal&) = delete;
  AgentJournal& operator=(const AgentJournal&) = delete;

  struct State;

 private:
  friend Result<std::vector<AgentFormResult>, EvalError> eval_str_agent(Runtime&, std::string_view, uint32_t,
                                                                        AgentJournal&);
  std::unique_ptr<State> state_;
};

// Evaluates the text in agent mode under the source name id, recording
// revisions in the journal: one result per form, or the first failure.
Result<std::vector<AgentFormResult>, EvalError> eval_str_agent(Runtime& rt, std::string_view text,
                                                               uint32_t source_id, AgentJournal& journal);

}  // namespace qv::embed
