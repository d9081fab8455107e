// Runtime: the evaluation interface. It owns one virtual machine and the
// macro table kept across evaluations, and turns source text into values:
// read every form, then compile, merge and run one form after another.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "compiler/compilation_unit.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/scratch_heaps.hpp"
#include "reader/error.hpp"
#include "reader/value.hpp"
#include "natives/native_table.hpp"
#include "runtime/agent_journal.hpp"
#include "runtime/compile_env.hpp"
#include "vm/vm.hpp"

namespace qv {

class Compiler;

// The failure of an evaluation: a reader error, a compile error or a runtime
// error that nothing handled.
struct EvalError {
  std::variant<Error, CompileError, RichVMError> error;

  bool is_parse() const { return error.index() == 0; }
  bool is_compile() const { return error.index() == 1; }
  bool is_runtime() const { return error.index() == 2; }
  // "Reader error: ...", "compile error: ...", or the runtime error's text.
  std::string display() const;
};

// The stdlib's source text, embedded at build time.
extern const std::string_view stdlib_text;

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A runtime with the stdlib loaded.
  static Result<std::unique_ptr<Runtime>, EvalError> with_stdlib();
  Result<void, EvalError> load_stdlib();

  Result<VMValue, EvalError> eval_str(std::string_view text);
  Result<VMValue, EvalError> eval_str_with_source(std::string_view text, uint32_t source_id);
  // Compiles, merges and runs one form.
  Result<VMValue, EvalError> eval_expr(const Value& form);

  void define(std::string_view name, VMValue v);
  Result<uint16_t, EvalError> define_fn(std::string_view name, HostNative fn);
  Result<void, EvalError> register_native_handler_by_name(std::string_view effect, HostHandler handler);
  std::optional<EffectId> get_effect_id(std::string_view name) const { return vm.get_effect_id(name); }

  // --- Agent mode (agent.cpp) ---
  // Evaluates the text form by form like eval_str, under the source name
  // "<agent>" (or the given one), recording definitions and updates of named
  // values in the journal: one result per form, or the first failure (what
  // the earlier forms did, revisions included, stays). The results' values
  // are kept alive until the call returns; the caller uses them before the
  // machine allocates again.
  Result<std::vector<AgentEvalResult>, EvalError> eval_str_agent(std::string_view text, AgentJournal& journal);
  Result<std::vector<AgentEvalResult>, EvalError> eval_str_agent(std::string_view text, uint32_t source_id,
                                                                 AgentJournal& journal);
  // Records the value as the name's next revision unless it equals the last
  // one or the name holds "@"; binds it as the global name@index and gives
  // the lineage message. Never collects.
  std::optional<std::string> maybe_record_revision(AgentJournal& journal, std::string_view name, VMValue v,
                                                   std::optional<uint32_t> parent);
  // The answer to (revisions 'name): a vector of {:index :name :value} maps,
  // or nil for a name without a history. Never collects.
  VMValue build_revisions_result(const AgentJournal& journal, std::string_view name);

  VM vm{builtin_natives()};
  MacroTable macros;

 private:
  Result<uint32_t, VMError> merge(CompilationUnit unit, uint32_t entry);
  Result<VMValue, EvalError> eval_forms(std::string_view text, uint32_t source_id);
  Result<VMValue, EvalError> eval_read_form(Value& form);
  Result<uint32_t, EvalError> compile(Compiler& compiler, const Value& form, MachineMark base);
  Result<VMValue, EvalError> merge_and_run(Compiler& compiler, uint32_t entry, MachineMark base);
  // Reads a whole text inside an open evaluation, paying the machine's
  // budget; halted, what was read is kept to be freed in steps (Leftovers).
  Result<std::vector<Value>, EvalError> read_forms(std::string_view text, uint32_t source_id);
  Result<std::vector<AgentEvalResult>, EvalError> eval_agent_forms(std::string_view text, uint32_t source_id,
                                                                   AgentJournal& journal);
  // A recorded value as a value of this machine: the value itself where this
  // machine recorded it, else its data converted in; none for a value that
  // cannot leave the machine that recorded it.
  std::optional<VMValue> recorded_in_machine(const RecordedValue& r);
  // The machine's external roots: the macro closures, the values this
  // runtime recorded in journals and the results of an agent evaluation
  // not yet handed out.
  void refresh_roots();
  void hold_until_returned(VMValue v);

  VmCompileEnv env_{vm};
  std::shared_ptr<const MachineIdentity> identity_ = std::make_shared<const MachineIdentity>();
  std::vector<HeapKey> recorded_roots_;
  std::vector<HeapKey> pending_roots_;
  // The scratch heaps of compilations a halt stopped and of merged units,
  // freed in steps.
  ScratchHeaps spent_heaps_;
};

}  // namespace qv
