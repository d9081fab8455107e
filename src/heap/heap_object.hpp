// The thirteen kinds of heap object and every record they carry. HeapObject
// is a std::variant whose index is the kind's tag (HeapKind); payloads that
// would otherwise share a C++ type are wrapped in their own structs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/hash_mix.hpp"
#include "base/shared_string.hpp"
#include "heap/box.hpp"
#include "heap/frame.hpp"
#include "heap/value.hpp"

namespace qv {

class Regex;

// The kind tags of HeapObject, in variant order.
enum class HeapKind : uint32_t {
  String,
  Seq,
  Set,
  Map,
  Closure,
  ClosureTemplate,
  Continuation,
  Atom,
  Optic,
  KeyBox,
  Regex,
  Effect,
  Variant,
};

struct StringObj {
  SharedString text;
};

enum class SeqKind : uint8_t { List = 0, Vector = 1 };

// A list or a vector; the kind is part of its identity for hash-consing.
// The kind is kept in the elements' spare byte, so that a sequence of up to
// two values fits in 40 bytes with its elements; vectors made from `data`
// by its operations keep it. A loop's ownership of a vector is kept in its
// cell (GcCell::owner).
struct SeqData {
  SeqData() = default;
  SeqData(VVec d, SeqKind k) : data(std::move(d)) { set_kind(k); }

  SeqKind kind() const { return static_cast<SeqKind>(data.spare()); }
  void set_kind(SeqKind k) { data.set_spare(static_cast<uint8_t>(k)); }

  VVec data;
};
static_assert(sizeof(void*) != 8 || sizeof(SeqData) == 40);

struct SetObj {
  VSet set;
};

struct MapObj {
  VMap map;
};

// A pattern compiled for clause selection. Constant indices refer to the
// constant table of the clause body's prototype.
struct CompiledPattern {
  struct Bind {
    uint8_t slot = 0;
  };
  struct Wildcard {};
  struct Literal {
    uint16_t const_idx = 0;
  };
  struct Sequential {
    std::vector<CompiledPattern> required;
    Box<CompiledPattern> rest;  // empty: no rest pattern
    std::optional<uint8_t> as_slot;
  };
  struct KeyPattern;  // (constant index of a key, pattern for its value)
  struct KeyDefault {
    uint16_t key_const = 0;
    uint16_t default_const = 0;
  };
  struct Associative {
    std::vector<KeyPattern> keys;
    std::vector<KeyDefault> defaults;
    std::optional<uint8_t> as_slot;
  };
  struct Variant {
    TypeId type_id = 0;
    uint8_t variant_idx = 0;
    std::vector<CompiledPattern> field_patterns;
  };
  using Node = std::variant<Bind, Wildcard, Literal, Sequential, Associative, Variant>;

  Node node;

  CompiledPattern() : node(Wildcard{}) {}
  template <class T>
    requires std::is_constructible_v<Node, T&&>
  CompiledPattern(T&& x) : node(std::forward<T>(x)) {}  // NOLINT: implicit from a kind
  uint8_t tag() const { return static_cast<uint8_t>(node.index()); }
};

struct CompiledPattern::KeyPattern {
  uint16_t key_const = 0;
  CompiledPattern pattern;
};

// One clause of a closure.
struct ClauseInfo {
  uint32_t proto_idx = 0;
  uint8_t arity = 0;
  bool is_variadic = false;
  std::vector<CompiledPattern> patterns;
  std::optional<uint32_t> guard_proto_idx;
};

// Closures made from one template share their clause array.
using ClauseList = std::shared_ptr<const std::vector<ClauseInfo>>;

struct Closure {
  ClauseList clauses;
  std::vector<VMValue> upvalues;
};

struct ClosureTemplate {
  ClauseList clauses;
};

// A one-shot continuation: the installing frame of the chosen handler and
// everything above it (values from that frame's base up, frames, handlers
// from the chosen one up), as they stood at the perform. Positions inside it
// (frame bases, cleanup bases, guards' prompts, handler bases, handlers'
// prompts) are the machine's own at the capture, all at or above the
// capture's bases; a resumption moves them all by the same amount onto the
// stacks it restores them to. Nothing in it points below its bases. A
// resumption takes the continuation out of its heap box: an empty box is a
// continuation that was resumed.
struct Continuation {
  std::vector<VMValue> stack_segment;  // the values from base_sp up
  std::vector<CallFrame> frames;       // the installing frame (first) and those above
  std::vector<Handler> handlers;       // the chosen handler (first) and those above
  uint32_t base_sp = 0;
  uint32_t base_frame = 0;
  uint32_t base_handler = 0;
};

struct AtomCell {
  VMValue value;
};

enum class CompareOp : uint8_t { Gt = 0, Lt = 1, Gte = 2, Lte = 3, Eq = 4, Neq = 5 };

// The kinds of optic; keys name other heap objects (key boxes, closures,
// optics).
namespace optic {
struct Key {
  HeapKey key;  // a KeyBox
};
struct Index {
  int64_t index = 0;
};
struct Slice {
  std::optional<int64_t> from, to;
};
struct Each {};
struct Vals {};
struct Keys {};
struct Deep {};
struct Some {};
struct Compose {
  std::vector<HeapKey> optics;  // applied left to right
};
struct Filtered {
  HeapKey pred;
};
struct When {
  HeapKey pred;
};
struct First {
  HeapKey inner;
};
struct Custom {
  HeapKey get, set;
};
struct FalsyKey {
  HeapKey key;  // a KeyBox
};
struct Compare {
  HeapKey key;  // a KeyBox
  CompareOp op = CompareOp::Eq;
  VMValue value;
};
}  // namespace optic

using OpticKind = std::variant<optic::Key, optic::Index, optic::Slice, optic::Each, optic::Vals,
                               optic::Keys, optic::Deep, optic::Some, optic::Compose,
                               optic::Filtered, optic::When, optic::First, optic::Custom,
                               optic::FalsyKey, optic::Compare>;

// A value (keyword, symbol, string or native function) boxed so that an
// optic can refer to it by key.
struct KeyBox {
  VMValue value;
};

struct RegexObj {
  std::shared_ptr<const Regex> regex;
};

struct EffectOp {
  uint32_t name = 0;  // interned operation name
  uint8_t arity = 0;
};

struct Effect {
  EffectId id = 0;
  std::optional<uint32_t> name;
  std::vector<EffectOp> ops;
};

// A value of a defdata type. The tag holds the type id in bits 8-23 and the
// variant index in the low byte.
struct VariantInstance {
  uint32_t tag = 0;
  std::vector<VMValue> fields;

  static uint32_t make_tag(TypeId type, uint8_t variant) {
    return (static_cast<uint32_t>(type) << 8) | variant;
  }
  static VariantInstance make(TypeId type, uint8_t variant, std::vector<VMValue> fields) {
    return VariantInstance{make_tag(type, variant), std::move(fields)};
  }
  TypeId type_id() const { return static_cast<TypeId>((tag >> 8) & 0xFFFF); }
  uint8_t variant_index() const { return static_cast<uint8_t>(tag & 0xFF); }
};

using HeapObject = std::variant<StringObj, SeqData, SetObj, MapObj, Closure, ClosureTemplate,
                                Box<Continuation>, AtomCell, OpticKind, KeyBox, RegexObj, Effect,
                                VariantInstance>;

static_assert(std::variant_size_v<HeapObject> == 13);
// Read on hot paths: kept small (the largest payloads are sequences,
// optics, closures and effects, 40 bytes each).
static_assert(sizeof(HeapObject) <= 56);

inline HeapKind kind_of(const HeapObject& o) { return static_cast<HeapKind>(o.index()); }

// Hash of a key by both words, for tables keyed by heap keys.
struct HeapKeyHash {
  size_t operator()(const HeapKey& k) const noexcept {
    return static_cast<size_t>(mix64((uint64_t{k.index} << 32) | k.version));
  }
};

}  // namespace qv
