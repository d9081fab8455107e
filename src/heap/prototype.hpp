// Prototype: one compiled function (code words, constants, span table,
// upvalue descriptors), and the compact span that its span table holds.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interner.hpp"
#include "base/result.hpp"
#include "heap/heap_object.hpp"
#include "heap/value.hpp"
#include "reader/span.hpp"

namespace qv {

// Old key to new key, filled by Heap::import_from.
using KeyMap = std::unordered_map<HeapKey, HeapKey, HeapKeyHash>;

// A source span with 32-bit fields.
struct CompactSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  uint32_t col = 0;
  std::optional<uint32_t> source_id;

  // Fields beyond 32 bits are clamped to the largest 32-bit number.
  static CompactSpan from_span(const Span& s);
  Span to_span() const;
  friend bool operator==(const CompactSpan&, const CompactSpan&) = default;
};

// Where a captured value comes from.
struct UpvalueDesc {
  enum class Kind : uint8_t { Local = 0, Upvalue = 1 };
  Kind kind = Kind::Local;
  uint8_t index = 0;

  static UpvalueDesc local(uint8_t slot) { return {Kind::Local, slot}; }
  static UpvalueDesc upvalue(uint8_t idx) { return {Kind::Upvalue, idx}; }
  friend bool operator==(const UpvalueDesc&, const UpvalueDesc&) = default;
};

struct HandlerInfo {
  uint16_t effect_const = 0;
  uint32_t handler_ip = 0;
};

struct Prototype {
  std::optional<uint32_t> name;
  uint8_t arity = 0;
  bool is_variadic = false;
  uint8_t locals = 0;
  uint8_t upvalues = 0;
  std::vector<uint32_t> code;
  std::vector<VMValue> constants;
  std::vector<std::pair<uint32_t, CompactSpan>> spans;  // instruction indices never decrease
  std::vector<HandlerInfo> handlers;
  std::vector<UpvalueDesc> upvalue_desc;
  // A handler clause that ends every branch by resuming its continuation
  // (its last parameter, used nowhere else): it runs on top of the
  // performer without a capture, and its resumptions are its values.
  bool resumes_in_place = false;
  // A handler clause that reads its continuation parameter (its last) only
  // to call it: nothing but the clause's frame refers to the continuation.
  bool continuation_only_called = false;
  // A function whose last parameter it reads only to call it, with one
  // argument, in tail position. Run as a handler clause, it runs on top of
  // the performer without a capture: calling its continuation ends it with
  // the value of the perform, and returning ends the with-handler form.
  bool resumes_by_tail_call = false;

  // The span of the last entry at or before ip; none when there is none.
  std::optional<CompactSpan> span_for_ip(uint32_t ip) const;
  // Replaces every HeapRef constant whose key is in the map.
  void remap_heap_keys(const KeyMap& map);
  // Makes the closure template of one clause for the prototype at a
  // unit-local index, in the heap the prototype is merged into.
  using FarTemplate = std::function<HeapKey(uint16_t local_proto)>;
  // Adds base to the prototype index of every MakeClosure. One whose index
  // would leave the 16-bit operand becomes a MakeMultiClosure of a template
  // constant from far_template; without one, that fails.
  Result<void, std::string> offset_proto_refs(uint32_t base, const FarTemplate& far_template = {});
};

// One line per instruction: index, name, operands; constants by their
// debugging text (with the interned text of symbols and keywords when an
// interner is given).
std::string disassemble(const Prototype& proto, const Interner* interner = nullptr);

}  // namespace qv
