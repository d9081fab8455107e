// What every optic engine shares: the decoded form of an optic, the engines'
// context (values kept alive, the recursion bound, calls of user functions)
// and the common rules: indices and slice bounds, variant fields, the focus
// tests and the rebuilding of containers.
//
// The engines never build optic objects for the optic argument of view,
// over and the rest: a keyword, symbol, string, integer or vector stands for
// its optic directly and is decoded step by step as the engines walk it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "heap/error.hpp"
#include "heap/heap_object.hpp"
#include "heap/value.hpp"
#include "base/native_stack.hpp"

namespace qv {
class VM;
}

namespace qv::optics {

// The optic kinds, in the order of OpticKind's alternatives.
enum class Tag : uint8_t {
  Key, Index, Slice, Each, Vals, Keys, Deep, Some, Compose, Filtered, When, First, Custom, FalsyKey, Compare,
};
static_assert(static_cast<size_t>(Tag::Compare) + 1 == std::variant_size_v<OpticKind>);

// How the predicate of Filtered or When is applied.
enum class PredMode : uint8_t {
  Call,     // call it with the target
  Keyword,  // the target's value under the keyword must be truthy
  Never,    // a box of anything else: the test never holds
};

// One optic, decoded. The meaning of `a` and `b` depends on the tag:
//   Key, FalsyKey  a: the key
//   Compare        a: the key, b: the value compared with
//   Filtered, When a: the predicate (see mode)
//   Custom         a: the getter, b: the setter
//   Compose        a: the path: a vector of optic designators or a Compose optic
//   First          a: a reference that must name the inner optic
// Index holds its index in `index`; Slice its bounds in `index` and `to`,
// each present when its flag says so. Every value is held by the optic
// designator the engine was given, which the caller keeps alive.
struct Optic {
  Tag tag = Tag::Some;
  PredMode mode = PredMode::Call;
  CompareOp op = CompareOp::Eq;
  bool has_from = false, has_to = false;
  int64_t index = 0;
  int64_t to = 0;
  VMValue a, b;
};

// A list of decoded steps; short paths stay out of the allocator.
class StepList {
 public:
  StepList() = default;
  StepList(const StepList&) = delete;
  StepList& operator=(const StepList&) = delete;

  size_t size() const { return spilled_.empty() ? n_ : spilled_.size(); }
  std::span<const Optic> span() const {
    return spilled_.empty() ? std::span<const Optic>(inline_data(), n_) : std::span<const Optic>(spilled_);
  }
  operator std::span<const Optic>() const { return span(); }  // NOLINT: a list is used as a span
  // A new last step, default-initialised, to be filled in.
  Optic& emplace_back();
  void append(std::span<const Optic> steps);

 private:
  static_assert(std::is_trivially_copyable_v<Optic> && std::is_trivially_destructible_v<Optic>);
  static constexpr size_t kInline = 6;
  const Optic* inline_data() const { return std::launder(reinterpret_cast<const Optic*>(inline_)); }
  Optic* inline_data() { return std::launder(reinterpret_cast<Optic*>(inline_)); }

  alignas(Optic) unsigned char inline_[kInline * sizeof(Optic)];  // the first n_ hold steps
  size_t n_ = 0;
  std::vector<Optic> spilled_;
};

// A non-owning reference to a callable, for callbacks that must not
// allocate (the walks and per-focus updates call them once per node).
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: made implicitly from a lambda at a call
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Bounds of the engines. Optic nesting and the recursion along a path are
// bounded (and stop early when the C++ stack runs low); a rewriting walk of
// nested data stops at a depth, since the function may grow the data at
// every level.
inline constexpr uint32_t kMaxNesting = 10'000;
inline constexpr size_t kMaxWalkDepth = 100'000;
inline constexpr std::string_view kNestingText = "optic nested too deeply";
inline constexpr std::string_view kWalkText = "deep walk nested too deeply";

// The one place where the optic natives call functions of the program
// (predicates, lens getters and setters, the function of over).
Result<VMValue, VMError> call_user(VM& vm, VMValue f, std::span<const VMValue> args);

// The state of one optic native call. Values the engines make or receive
// from calls are pinned: kept where collection sees them until the context
// ends or is released back to a mark. Pins go on the machine's value stack;
// past a bound they go into a vector object of their own instead, so that
// updating a very large collection leaves the value stack to the program.
class Ctx {
 public:
  // A context whose first pins are the native's arguments.
  explicit Ctx(VM& vm, std::span<const VMValue> args = {});
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  VM& vm;

  VMValue pin(VMValue v);
  // How far the pins reach: on the value stack and in the spill vector.
  struct Mark {
    size_t stack = 0, spilled = 0;
  };
  Mark mark() const;
  void release(Mark m);

  // A call of a program function; its value is pinned.
  Result<VMValue, VMError> call(VMValue f, std::span<const VMValue> args);
  Result<VMValue, VMError> call1(VMValue f, VMValue x) { return call(f, std::span<const VMValue>(&x, 1)); }

  // A quick context declines every call instead of making it (it fails,
  // and declined() tells why): the native then answers from its frame,
  // where the instruction loop makes the calls.
  void make_quick() { quick_ = true; }
  bool declined() const { return declined_; }

  // One more level of recursion for as long as it lives.
  class Level {
   public:
    explicit Level(Ctx& c) : c_(c) { ++c_.depth_; }
    ~Level() { --c_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Ctx& c_;
  };
  // The orderly error once the recursion is too deep.
  std::optional<VMError> too_deep();

 private:
  static constexpr size_t kStackPins = size_t{1} << 16;
  SeqData* spill();

  size_t base_;  // the value-stack slot that holds the spill vector
  std::optional<HeapKey> spill_;  // the spill vector, once made
  uint32_t depth_ = 0;
  bool quick_ = false, declined_ = false;
};

VMError nesting_error();
// True for the nesting and walk-depth errors of the engines and the
// machine's stack overflows: no engine drops them as it drops other errors
// along a path.
bool is_limit_error(const VMError& e);
// True for the error of a perform inside a callback whose handler lies
// outside the engine's call: never dropped either, so that it does not pass
// for a value without a focus.
bool is_out_of_reach_error(const VMError& e);
bool is_type_error(const VMError& e);

// Whether applying a step calls a function of the program: a lens, or a
// Filtered or When that calls its predicate.
bool calls_user(const Optic& o);

// --- Decoding ---
// Each fills `out` with the decoded optic.

// Whether a value stands for an optic (nested vectors checked through);
// "expected an optic" for the first element that does not.
Result<void, VMError> check_designator(Ctx& ctx, VMValue v);
// The optic a value stands for: a keyword, symbol or string is a Key, an
// integer an Index, a vector a path, an optic object its own kind.
Result<void, VMError> decode(const VM& vm, VMValue v, Optic& out);
// check_designator and decode.
Result<void, VMError> coerce(Ctx& ctx, VMValue v, Optic& out);

// The steps of a Compose: their number and each one decoded ("compose
// requires optics" for a step that names no live optic). A path given as a
// vector is also readable as its elements.
size_t path_size(const VM& vm, const Optic& path);
const SeqData* path_vector(const VM& vm, const Optic& path);
Result<void, VMError> path_step(const VM& vm, const Optic& path, size_t i, Optic& out);
Result<void, VMError> path_steps(const VM& vm, const Optic& path, StepList& out);
// The inner optic of a First ("first requires an optic").
Result<void, VMError> first_inner(const VM& vm, const Optic& first, Optic& out);
// The steps that a First's inner optic contributes to a path: a Compose its
// steps, any other kind itself.
Result<void, VMError> first_steps(const VM& vm, const Optic& first, StepList& out);
// The steps of `head` (a Compose, or the inner optic of a First) followed by
// `rest`.
Result<void, VMError> expand_head(const VM& vm, const Optic& head, std::span<const Optic> rest, StepList& out);

// A path as the stepping natives walk it: its steps in a vector, nested
// paths spliced in. `steps` is the path vector itself when nothing was
// spliced, nil when the optic is not a path (it is then its one step).
// Not steppable: the path has a First step, unless with_first (the caller
// searches those steps itself).
struct FlatPath {
  bool steppable = true;
  VMValue steps;
  size_t count = 1;
};
// o is the optic that `designator` stands for; a new vector of steps is made
// when paths were spliced.
Result<FlatPath, VMError> flat_path(VM& vm, VMValue designator, const Optic& o, bool with_first);
// The entry of a reading native's frame, whose slots from fp are the optic
// and the target: exactly two arguments, the optic coerced into o, its path.
Result<FlatPath, VMError> reading_entry(VM& vm, uint32_t fp, Optic& o, bool with_first);

// The steps a designator stands for, appended to out: the steps of paths
// spliced in, nested paths too, and with firsts the inner optics of First
// steps as well ("first requires an optic" for one that names none).
Result<void, VMError> splice_steps(const VM& vm, VMValue designator, bool firsts, VVec& out);

// --- Common rules ---

// A slice's positions on a sequence of length n; empty when end <= start.
struct Range {
  int64_t start = 0, end = 0;
  bool empty() const { return end <= start; }
};
Range slice_range(const Optic& o, size_t n);
// The position an index names in a sequence of length n, if inside.
std::optional<size_t> index_position(int64_t i, size_t n);

// A variant instance's field named by a keyword: its value and position.
struct Field {
  VMValue value;
  uint8_t index = 0;
};
std::optional<Field> variant_field(const VM& vm, const VariantInstance& inst, VMValue key);
// A hash-consed copy of the instance with one field replaced (pinned).
VMValue variant_with_field(Ctx& ctx, VMValue inst, uint8_t index, VMValue v);
// The value of t under a key: a map's entry, a variant's field; nil when
// absent and for anything else.
VMValue value_under(Ctx& ctx, VMValue t, VMValue key);

bool compare_values(const VM& vm, VMValue field, CompareOp op, VMValue v);
// The focus test of Filtered, When, FalsyKey and Compare on a target.
Result<bool, VMError> test_holds(Ctx& ctx, const Optic& o, VMValue t);
inline bool is_test(Tag t) {
  return t == Tag::Filtered || t == Tag::When || t == Tag::FalsyKey || t == Tag::Compare;
}

// --- Rebuilding (each result is pinned) ---

VMValue new_seq(Ctx& ctx, VVec data, SeqKind kind);
VMValue new_map(Ctx& ctx, VMap map);
VMValue new_set(Ctx& ctx, VSet set);
// The canonical form of a map key or set element, pinned.
VMValue canonical(Ctx& ctx, VMValue k);
// A copy of m with k (canonicalised) bound to v.
VMap map_with(Ctx& ctx, const VMap& m, VMValue k, VMValue v);

}  // namespace qv::optics
