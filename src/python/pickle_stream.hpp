// PickleStream: a value written as a pickle (protocol 4) that pickle.loads
// turns into the same Python objects as the object-by-object builds give: a
// source datum as value_to_py gives for from_ast of it, a runtime value as
// runtime_to_py gives. Building a large result object by object through the
// C API is slow where that API is emulated (PyPy), and keeps a C form of
// every object made there; building it from a pickle is fast everywhere:
// the interpreter's own loader makes every object, and keywords are made
// once per name (memoised), not once per occurrence.
//
// The stream is written here from data the reader or the machine made,
// never taken from outside. It names no global: the objects it needs,
// quorvel.Keyword, fractions.Fraction, re.compile, marshal.loads,
// dict.update, list.extend and frozenset, are persistent ids 0 to 6, which
// the loader's persistent_load turns into objects its caller holds.
//
// A runtime value's large maps and vectors go in runs: runs of plain items
// (see MarshalChunk) as marshal chunks, each loaded by marshal.loads and
// merged into the collection by dict.update or list.extend, the other items
// as pickle opcodes, in the collection's order.
//
// A large set goes as a set filled kSetChunk items at a time and made a
// frozenset at the end: one FROZENSET opcode over millions of items is a
// single call that no signal handler can interrupt (hundreds of ms for 2M
// items under PyPy), where filling in chunks lets the loader run handlers
// between two chunks, and the final copy of a set is the cheapest pass left.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"
#include "embed/value.hpp"
#include "python/marshal_chunk.hpp"
#include "reader/value.hpp"

namespace qv::py {

class PickleStream {
 public:
  enum Ref : uint8_t {
    kKeywordClass = 0,
    kFraction = 1,
    kCompile = 2,
    kMarshalLoads = 3,
    kDictUpdate = 4,
    kListExtend = 5,
    kFrozenset = 6,
  };

  struct Pickle {
    std::string bytes;
    bool uses_fraction = false;
    bool uses_compile = false;
    uint64_t values = 0;  // values written
  };
  enum class Failure : uint8_t {
    Stopped,  // the budget said stop
    TooDeep,  // collections nested deeper than embed::kMaxNesting
  };

  // The whole pickle of the datum (spans dropped at every level, symbols
  // and keywords by their name part, the kinds the reader never makes as
  // their type names). Each value written pays the budget a step; nothing
  // once it says stop.
  static std::optional<Pickle> of(const qv::Value& form, StepBudget* budget);

  // The pickle of a runtime value, as runtime_to_py converts it: only reads
  // the machine.
  static Result<Pickle, Failure> of_runtime(const VM& vm, VMValue v, StepBudget* budget);

 private:
  explicit PickleStream(StepBudget* budget) : budget_(budget) {}
  void start();
  Pickle finish();
  bool value(const qv::Value& form);
  bool runtime(const VM& vm, VMValue v);
  bool object(const VM& vm, const HeapObject& obj);
  template <class Items>
  bool items(const Items& xs, char open, char close);
  template <class Items>
  bool runtime_items(const VM& vm, const Items& xs, char open, char close);
  template <class Items, class Write>
  bool set_items(const Items& xs, Write write);
  template <class Items>
  bool runtime_runs(const VM& vm, const Items& xs, bool dict);
  void merge_chunk(MarshalChunk& chunk, uint32_t collection, bool dict);
  void integer(int64_t n);
  void floating(double d);
  void ratio(int64_t numer, int64_t denom);
  void text(std::string_view s);
  void keyword(std::string_view name);
  void regex(std::string_view pattern);
  // Pushes one of the persistent objects, memoised after its first use.
  void persistent(uint32_t& slot, Ref ref);
  void memoize() { out_ += '\x94'; ++memo_size_; }
  void get(uint32_t slot);
  void u32(uint32_t n);
  void u64(uint64_t n);
  // An opcode with a 4-byte length, or its 8-byte form for a longer one.
  void sized(char op4, char op8, uint64_t n);
  bool enter();

  static constexpr uint32_t kUnset = UINT32_MAX;
  std::string out_;
  uint32_t memo_size_ = 0;
  StepBudget* budget_;
  uint64_t values_ = 0;
  uint32_t depth_ = 0;
  bool too_deep_ = false;
  uint32_t keyword_class_ = kUnset, fraction_ = kUnset, compile_ = kUnset;
  uint32_t marshal_loads_ = kUnset, dict_update_ = kUnset, list_extend_ = kUnset, frozenset_ = kUnset;
  // Keyword texts live as long as the data written (the datum, or the
  // machine's interner).
  std::unordered_map<std::string_view, uint32_t> keywords_;
};

}  // namespace qv::py
