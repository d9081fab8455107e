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

#include "base/result.hpp"
#include "compiler/compile_error.hpp"
#include "reader/error.hpp"
#include "reader/value.hpp"
#include "natives/native_table.hpp"
#include "runtime/compile_env.hpp"
#include "vm/vm.hpp"

namespace qv {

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

  VM vm{builtin_natives()};
  MacroTable macros;

 private:
  Result<uint32_t, VMError> merge(CompilationUnit unit, uint32_t entry);
  Result<VMValue, EvalError> eval_forms(std::string_view text, uint32_t source_id);

  VmCompileEnv env_{vm};
};

}  // namespace qv
