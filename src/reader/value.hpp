// Value: a source datum as the reader produces it and the compiler consumes
// it. Immutable once built and cheap to copy: texts, lists, collections and
// the wrapped value of a Meta are shared by reference counting.
//
// Equality and hashing are those of source data: variants never compare
// equal across kinds (1, 1.0 and 1/1 differ, a list never equals a vector),
// floats compare by bit pattern, and Meta wrappers are transparent.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/hamt.hpp"
#include "base/pvector.hpp"
#include "base/shared_string.hpp"
#include "base/siphash.hpp"
#include "reader/regex.hpp"
#include "reader/span.hpp"

namespace qv {

class Value;
class List;
class SourceAtom;

// Hash and equality functors of map keys and set elements.
struct ValueHash {
  uint64_t operator()(const Value& v) const;
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const;
};

// Hash and equality of plain texts used as map keys.
struct TextHash {
  uint64_t operator()(const SharedString& s) const;
};
struct TextEq {
  bool operator()(const SharedString& a, const SharedString& b) const { return a == b; }
};

// The tag numbers are fixed (0 to 17); conversions to runtime values go by
// variant, never by number.
enum class ValueTag : uint8_t {
  Nil, Bool, Int, Ratio, Float, String, Symbol, Keyword, List, Vector,
  Map, Set, NativeFn, Meta, Optic, Regex, Effect, Atom,
};

struct Ratio {
  int64_t numer = 0;
  int64_t denom = 1;
  friend bool operator==(const Ratio&, const Ratio&) = default;
};

// A name with an optional namespace, written ns/name.
struct Symbol {
  std::optional<SharedString> ns;
  SharedString name;

  Symbol() = default;
  explicit Symbol(SharedString n) : name(std::move(n)) {}
  Symbol(std::optional<SharedString> n_s, SharedString n) : ns(std::move(n_s)), name(std::move(n)) {}
  friend bool operator==(const Symbol& a, const Symbol& b) { return a.ns == b.ns && a.name == b.name; }
};

// The same shape as Symbol, written with a leading colon.
struct Keyword {
  std::optional<SharedString> ns;
  SharedString name;

  Keyword() = default;
  explicit Keyword(SharedString n) : name(std::move(n)) {}
  Keyword(std::optional<SharedString> n_s, SharedString n) : ns(std::move(n_s)), name(std::move(n)) {}
  friend bool operator==(const Keyword& a, const Keyword& b) { return a.ns == b.ns && a.name == b.name; }
};

// A host function carried as data; equal by name.
using NativeCallable = std::function<Value(std::span<const Value>)>;
struct NativeFn {
  std::string_view name;  // static text
  std::shared_ptr<const NativeCallable> func;
};

// A form wrapped with the place in the source where it was read. The
// wrapped value and the span live in one block that copies of the wrapper
// share (values are immutable, so sharing is not observable): a text read
// with spans makes one of these for every form, so the block is kept to a
// single allocation of 72 bytes, its count of references inside it.
class Meta {
 public:
  Meta(Value inner, const Span& span);
  Meta(const Meta& other) noexcept;
  Meta(Meta&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Meta& operator=(const Meta& other) noexcept;
  Meta& operator=(Meta&& other) noexcept;
  ~Meta();

  // The wrapped value; not to be called on a wrapper moved from.
  const Value& value() const;
  Span span() const;
  // False only for a wrapper moved from.
  bool holds_value() const { return node_ != nullptr; }

 private:
  struct Node;
  void release() noexcept;
  Node* node_;
};

// Opaque description of an optic; equal by identity.
struct OpticDesc {
  virtual ~OpticDesc() = default;
};

using EffectId = uint64_t;

struct OpSignature {
  SharedString name;
  std::vector<SharedString> params;
};

struct SourceEffect {
  EffectId id = 0;
  std::optional<SharedString> name;
  PMap<SharedString, OpSignature, TextHash, TextEq> ops;
};

using ListPtr = std::shared_ptr<const List>;
using OpticPtr = std::shared_ptr<const OpticDesc>;
using RegexPtr = std::shared_ptr<const Regex>;
using AtomPtr = std::shared_ptr<SourceAtom>;
// The larger alternatives are held by reference, so that a Value (which a
// read text has millions of) stays 32 bytes.
using SymbolPtr = std::shared_ptr<const Symbol>;
using KeywordPtr = std::shared_ptr<const Keyword>;
using NativeFnPtr = std::shared_ptr<const NativeFn>;
using EffectPtr = std::shared_ptr<const SourceEffect>;

class Value {
 public:
  using Vector = PVector<Value>;
  using Map = PMap<Value, Value, ValueHash, ValueEq>;
  using Set = PSet<Value, ValueHash, ValueEq>;
  // Alternatives in tag order.
  using Repr = std::variant<std::monostate, bool, int64_t, Ratio, double, SharedString, SymbolPtr, KeywordPtr,
                            ListPtr, Vector, Map, Set, NativeFnPtr, Meta, OpticPtr, RegexPtr, EffectPtr, AtomPtr>;

  Value() = default;  // nil

  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(Repr(std::in_place_index<1>, b)); }
  static Value integer(int64_t i) { return Value(Repr(std::in_place_index<2>, i)); }
  // Stored as given; the reader reduces ratio literals before building them.
  static Value ratio(int64_t numer, int64_t denom) { return Value(Repr(std::in_place_index<3>, Ratio{numer, denom})); }
  static Value floating(double d) { return Value(Repr(std::in_place_index<4>, d)); }
  static Value string(SharedString s) { return Value(Repr(std::in_place_index<5>, std::move(s))); }
  // A symbol without namespace; takes borrowed or owned text.
  static Value symbol(SharedString name) { return symbol(Symbol(std::move(name))); }
  static Value symbol(Symbol s) {
    return Value(Repr(std::in_place_index<6>, std::make_shared<const Symbol>(std::move(s))));
  }
  static Value keyword(SharedString name) { return keyword(Keyword(std::move(name))); }
  static Value keyword(Keyword k) {
    return Value(Repr(std::in_place_index<7>, std::make_shared<const Keyword>(std::move(k))));
  }
  static Value list(List l);
  static Value list_from_iter(std::vector<Value> values);
  static Value list_from_iter(std::initializer_list<Value> values);
  static Value vector(Vector v) { return Value(Repr(std::in_place_index<9>, std::move(v))); }
  static Value map(Map m) { return Value(Repr(std::in_place_index<10>, std::move(m))); }
  static Value set(Set s) { return Value(Repr(std::in_place_index<11>, std::move(s))); }
  static Value native_fn(NativeFn f) {
    return Value(Repr(std::in_place_index<12>, std::make_shared<const NativeFn>(std::move(f))));
  }
  static Value meta(Value inner, Span span);
  static Value optic(OpticPtr o) { return Value(Repr(std::in_place_index<14>, std::move(o))); }
  static Value regex(RegexPtr r) { return Value(Repr(std::in_place_index<15>, std::move(r))); }
  static Value effect(SourceEffect e) {
    return Value(Repr(std::in_place_index<16>, std::make_shared<const SourceEffect>(std::move(e))));
  }
  static Value atom(AtomPtr a) { return Value(Repr(std::in_place_index<17>, std::move(a))); }

  ValueTag tag() const { return static_cast<ValueTag>(repr_.index()); }
  const Repr& repr() const { return repr_; }
  // The payload moved out, for the one who holds the value last (freeing
  // it a piece at a time); the value is not to be used after.
  Repr take_repr() && { return std::move(repr_); }

  bool is_nil() const { return tag() == ValueTag::Nil; }
  bool is_meta() const { return tag() == ValueTag::Meta; }

  // Typed views of this value itself (a Meta is not looked through; call
  // strip_meta first). Empty or nullptr for a value of another kind.
  std::optional<bool> as_bool() const { return get<bool>(); }
  std::optional<int64_t> as_int() const { return get<int64_t>(); }
  std::optional<double> as_float() const { return get<double>(); }
  const Ratio* as_ratio() const { return std::get_if<Ratio>(&repr_); }
  const SharedString* as_string() const { return std::get_if<SharedString>(&repr_); }
  const Symbol* as_symbol() const { return boxed<SymbolPtr>(); }
  const Keyword* as_keyword() const { return boxed<KeywordPtr>(); }
  const List* as_list() const {
    const ListPtr* p = std::get_if<ListPtr>(&repr_);
    return p ? p->get() : nullptr;
  }
  const Vector* as_vector() const { return std::get_if<Vector>(&repr_); }
  const Map* as_map() const { return std::get_if<Map>(&repr_); }
  const Set* as_set() const { return std::get_if<Set>(&repr_); }
  const NativeFn* as_native_fn() const { return boxed<NativeFnPtr>(); }
  const Meta* as_meta() const { return std::get_if<Meta>(&repr_); }
  const OpticPtr* as_optic() const { return std::get_if<OpticPtr>(&repr_); }
  const RegexPtr* as_regex() const { return std::get_if<RegexPtr>(&repr_); }
  const SourceEffect* as_effect() const { return boxed<EffectPtr>(); }
  const AtomPtr* as_atom() const { return std::get_if<AtomPtr>(&repr_); }

  // The kind word ("nil", "int", "vector", ...); a Meta gives the word of
  // the value inside it.
  std::string_view type_name() const;

  // The value inside any number of Meta wrappers (the value itself if it is
  // not a Meta).
  const Value& strip_meta() const;
  // The span of the outermost Meta, if this is a Meta.
  std::optional<Span> meta_span() const;
  struct Split {
    const Value& value;
    std::optional<Span> span;
  };
  // The innermost value and the outermost span at once.
  Split split_meta() const { return Split{strip_meta(), meta_span()}; }

  // Feeds this value's hash input (consistent with ==) into a hasher.
  void hash_into(SipHasher13& h) const;
  // SipHash-1-3 with zero keys of the hash input: the same in every run.
  uint64_t hash() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Repr r) : repr_(std::move(r)) {}
  template <class T>
  std::optional<T> get() const {
    if (const T* p = std::get_if<T>(&repr_)) return *p;
    return std::nullopt;
  }
  template <class Ptr>
  const typename Ptr::element_type* boxed() const {
    const Ptr* p = std::get_if<Ptr>(&repr_);
    return p ? p->get() : nullptr;
  }
  Repr repr_;
};

// The elements of a list form, in a persistent vector.
class List {
 public:
  using Items = PVector<Value>;

  List() = default;
  explicit List(Items items) : items_(std::move(items)) {}
  static List from_iter(std::vector<Value> values) {
    return List(Items::from_range(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())));
  }
  static List from_iter(std::initializer_list<Value> values) {
    return List(Items::from_range(values.begin(), values.end()));
  }

  // The elements in order, from the first.
  const Items& iter() const { return items_; }
  Items::const_iterator begin() const { return items_.begin(); }
  Items::const_iterator end() const { return items_.end(); }

  size_t len() const { return items_.size(); }
  bool is_empty() const { return items_.empty(); }
  // nullptr when i is out of range.
  const Value* get(size_t i) const { return items_.get(i); }
  // The first element, or nullptr when the list is empty.
  const Value* first() const { return items_.get(0); }
  // All elements but the first; none when the list is empty.
  std::optional<List> rest() const {
    if (is_empty()) return std::nullopt;
    return List(items_.drop(1));
  }
  // The elements after the first (the arguments of a call form).
  std::vector<Value> args_vec() const {
    if (len() < 2) return {};
    return std::vector<Value>(std::next(items_.begin()), items_.end());
  }

 private:
  Items items_;
};

// A replaceable cell holding a shared value; equal by identity.
class SourceAtom {
 public:
  explicit SourceAtom(Value v) : value_(std::make_shared<const Value>(std::move(v))) {}
  std::shared_ptr<const Value> load() const { return value_; }
  void store(Value v) { value_ = std::make_shared<const Value>(std::move(v)); }

 private:
  std::shared_ptr<const Value> value_;
};

inline Value Value::list(List l) { return Value(Repr(std::in_place_index<8>, std::make_shared<const List>(std::move(l)))); }
inline Value Value::list_from_iter(std::vector<Value> values) { return list(List::from_iter(std::move(values))); }
inline Value Value::list_from_iter(std::initializer_list<Value> values) { return list(List::from_iter(values)); }
inline Value Value::meta(Value inner, Span span) { return Value(Repr(std::in_place_index<13>, Meta(std::move(inner), span))); }

// The span packed beside the value: a source id none of the interner's
// reaches stands for none.
struct Meta::Node {
  static constexpr uint32_t kNoSource = UINT32_MAX;

  Node(Value v, const Span& s)
      : source(s.source_id ? *s.source_id : kNoSource),
        start(s.start), end(s.end), line(s.line), col(s.col), value(std::move(v)) {}

  std::atomic<uint32_t> refs{1};
  uint32_t source;
  uint64_t start, end, line, col;
  Value value;
};
static_assert(sizeof(Value) <= 32 || sizeof(void*) < 8, "a read form's Value grew");

inline Meta::Meta(Value inner, const Span& span) : node_(std::make_unique<Node>(std::move(inner), span).release()) {
  static_assert(sizeof(Node) <= 72 || sizeof(void*) < 8, "one read form's block grew past 72 bytes");
}
inline Meta::Meta(const Meta& other) noexcept : node_(other.node_) {
  if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
}
inline Meta& Meta::operator=(const Meta& other) noexcept {
  Meta copy(other);
  return *this = std::move(copy);
}
inline Meta& Meta::operator=(Meta&& other) noexcept {
  if (this != &other) {
    release();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}
inline Meta::~Meta() { release(); }
inline void Meta::release() noexcept {
  if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<Node> dying(node_);
  node_ = nullptr;
}
inline const Value& Meta::value() const { return node_->value; }
inline Span Meta::span() const {
  std::optional<uint32_t> source;
  if (node_->source != Node::kNoSource) source = node_->source;
  return Span{static_cast<size_t>(node_->start), static_cast<size_t>(node_->end), static_cast<size_t>(node_->line),
              static_cast<size_t>(node_->col), source};
}

inline bool ValueEq::operator()(const Value& a, const Value& b) const { return a == b; }

}  // namespace qv
