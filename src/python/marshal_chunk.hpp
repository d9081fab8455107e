// MarshalChunk: runs of plain runtime values written in the marshal module's
// format, for PickleStream to hand to marshal.loads (which PyPy runs
// natively: one call makes thousands of objects, where the pickle loader
// dispatches opcodes one by one in Python code). A plain value is nil, a
// boolean, an integer, a float, a string or a symbol (as its name), or a
// vector, map or set of plain values whose keys and elements are plain
// scalars: exactly what marshal gives as runtime_to_py would (lists, dicts,
// frozensets, str, int, float, bool, None), in the same order.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/step_budget.hpp"
#include "embed/runtime_api.hpp"

namespace qv::py {

class MarshalChunk {
 public:
  // The most values a chunk holds before it is handed over, and the
  // deepest a value nests inside one (marshal bounds its own recursion).
  static constexpr uint32_t kValues = 4096;
  static constexpr uint32_t kDepth = 64;

  enum class Add : uint8_t {
    Added,     // in the chunk
    NotPlain,  // left out, the chunk as it was: the caller writes it its own way
    Stopped,   // the budget said stop
  };

  explicit MarshalChunk(const VM& vm) : vm_(vm) {}

  // Starts a chunk that is a list, or a dict (whose items come in key,
  // value order).
  void open(bool dict);
  bool is_open() const { return open_; }
  uint32_t values() const { return values_; }
  // One item of a list chunk, or an entry of a dict chunk (its key a plain
  // scalar), holding at most kValues values and collections nested at most
  // `levels` deep. Each value written pays the budget a step; the values
  // of an item added count in `written`.
  Add add_item(VMValue v, uint32_t levels, StepBudget* budget, uint64_t& written);
  Add add_entry(VMValue k, VMValue v, uint32_t levels, StepBudget* budget, uint64_t& written);
  bool empty() const { return items_ == 0; }
  // The chunk's bytes, valid until the next open(); the chunk is closed.
  std::string_view close();

 private:
  template <class Write>
  Add add(uint32_t levels, StepBudget* budget, uint64_t& written, Write write);
  bool value(VMValue v, bool key, uint32_t depth);
  bool object(const HeapObject& obj, bool key, uint32_t depth);
  template <class Items>
  bool items(char code, const Items& xs, bool keys, uint32_t depth);
  void u32(uint32_t n);
  void integer(int64_t n);
  bool text(std::string_view s);
  // A scalar met earlier in the chunk is written as a reference to it, so
  // that marshal.loads makes one object for all its places (a result of a
  // million [1 "a"] pairs is otherwise a million ints and strs); the first
  // time, it is written flagged and numbered. Kinds: 1 int, 2 float,
  // 3 string (by heap key), 4 symbol.
  bool shared(uint8_t kind, uint64_t bits);
  template <class Write>
  bool once(uint8_t kind, uint64_t bits, Write write);

  struct Seen {
    uint64_t bits = 0;
    uint32_t ref = 0;
    uint32_t stamp = 0;  // of the table when written; another marks an empty slot
    uint8_t kind = 0;
  };
  static constexpr uint32_t kSeenSlots = 4 * kValues;  // a chunk holds under 2 * kValues values

  const VM& vm_;
  std::string out_;
  bool open_ = false;
  bool dict_ = false;
  uint32_t items_ = 0;
  uint32_t values_ = 0;
  uint32_t item_start_ = 0;  // values_ when the item began
  uint32_t levels_ = 0;
  StepBudget* budget_ = nullptr;
  bool stopped_ = false;
  std::vector<Seen> seen_;
  uint32_t stamp_ = 0;  // new for every chunk and after an item is taken back
  void restamp();
  uint32_t refs_ = 0;      // scalars written flagged in this chunk
  uint32_t item_refs_ = 0;  // refs_ when the item began
};

}  // namespace qv::py
