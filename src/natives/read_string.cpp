// read-string: the reader run over a whole text, and its first form turned
// into a runtime value. The conversion walks nested forms with an explicit
// stack, so the C++ stack stays flat however deep the data is. The reader
// leaves map and set literals as their forms (it makes no trie of its own),
// and each runtime map or set is filled at once from its converted entries,
// each node made once. The reading and
// the conversion pay the machine's budget as they go (HostPoll). Collection is
// held off while the native runs, so the partly built collections held here
// stay alive.
#include "natives/read_string.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "heap/source_scalar.hpp"
#include "natives/args.hpp"
#include "reader/reader.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

class Converter {
 public:
  explicit Converter(VM& vm) : vm_(vm) {}

  NativeResult convert(const Value& root) {
    auto first = open(root);
    if (!first) return fail(first.error());
    if (*first) return **first;
    while (true) {
      if (!vm_.host.pay()) return fail(vm_.host.halt_error());
      Frame& f = frames_.back();
      if (f.next == f.count) {
        auto done = close(f);
        if (!done) return fail(done.error());
        children_.resize(f.begin);
        frames_.pop_back();
        if (frames_.empty()) return *done;
        add(frames_.back(), *done);
        continue;
      }
      const Value* child = f.seq ? &(*f.seq)[f.next++] : children_[f.begin + f.next++];
      auto r = open(*child);  // may push a frame: f is not used after this
      if (!r) {
        auto skipped = skip_dropped();
        if (!skipped) return fail(vm_.host.halt_error());
        if (!*skipped) return fail(r.error());
        continue;
      }
      if (*r) add(frames_.back(), **r);
    }
  }

 private:
  enum class Shape : uint8_t { List, Vector, Map, Set };
  using Entry = VMap::value_type;

  // A collection being converted; its children are the elements of seq (a
  // list or vector, or the forms of a map or set literal left unfilled, in
  // the order of the text: read in place, however long), else (a read map's
  // keys and values alternating, or a read set's elements, in their
  // iteration order) children_[begin, begin + count). A map's entries and a
  // set's elements are gathered, and their trie filled at once on closing.
  struct Frame {
    Shape shape = Shape::List;
    bool text_order = false;
    size_t begin = 0;
    size_t count = 0;
    size_t next = 0;
    const Value::Vector* seq = nullptr;
    VVec items;
    std::vector<Entry> entries;
    std::vector<VMValue> elements;
    VMValue key;  // a map's key waiting for its value
    // Of a map literal left unfilled, once asked: whether the reader's map
    // of it keeps each entry (see skip_dropped).
    std::vector<bool> kept;
  };

  // The runtime value of a form without children, or nothing after pushing
  // the frame of a collection.
  Result<std::optional<VMValue>, VMError> open(const Value& form) {
    if (std::optional<VMValue> imm = immediate_from_source(form)) return *imm;
    const Value& v = form.strip_meta();
    switch (v.tag()) {
      case ValueTag::String: return vm_.alloc_string(*v.as_string());
      // The namespace is dropped: only the name is interned.
      case ValueTag::Symbol: return VMValue::symbol(vm_.interner.intern(v.as_symbol()->name.view()));
      case ValueTag::Keyword: return VMValue::keyword(vm_.interner.intern(v.as_keyword()->name.view()));
      case ValueTag::List:
        if (auto unfilled = Reader::unfilled_items(v)) {
          push(unfilled->kind == Reader::Unfilled::Map ? Shape::Map : Shape::Set, *unfilled->items, true);
          return std::nullopt;
        }
        push(Shape::List, v.as_list()->iter());
        return std::nullopt;
      case ValueTag::Vector: push(Shape::Vector, *v.as_vector()); return std::nullopt;
      case ValueTag::Map: push_map(*v.as_map()); return std::nullopt;
      case ValueTag::Set: push_set(*v.as_set()); return std::nullopt;
      default: break;
    }
    return fail(VMError::type_error("unsupported value type for read-string"));
  }

  Frame new_frame(Shape shape) const {
    Frame f;
    f.shape = shape;
    f.begin = children_.size();
    return f;
  }

  void push(Shape shape, const Value::Vector& elems, bool text_order = false) {
    Frame f = new_frame(shape);
    f.seq = &elems;
    f.count = elems.size();
    f.text_order = text_order;
    if (shape == Shape::Map) f.entries.reserve(f.count / 2);
    if (shape == Shape::Set) f.elements.reserve(f.count);
    frames_.push_back(std::move(f));
  }

  void push_map(const Value::Map& m) {
    Frame f = new_frame(Shape::Map);
    for (const auto& [k, v] : m) {
      children_.push_back(&k);
      children_.push_back(&v);
    }
    f.count = children_.size() - f.begin;
    frames_.push_back(std::move(f));
  }

  void push_set(const Value::Set& s) {
    Frame f = new_frame(Shape::Set);
    for (const Value& e : s) children_.push_back(&e);
    f.count = children_.size() - f.begin;
    frames_.push_back(std::move(f));
  }

  // A converted child joins its collection; map keys and set elements are
  // canonicalised.
  void add(Frame& f, VMValue v) {
    switch (f.shape) {
      case Shape::List:
      case Shape::Vector: f.items.push_back_inplace(v); return;
      case Shape::Map:
        if (f.next % 2 == 1) f.key = vm_.canonicalize_key(v);
        else f.entries.emplace_back(f.key, v);
        return;
      case Shape::Set: f.elements.push_back(vm_.canonicalize_key(v)); return;
    }
  }

  Result<VMValue, VMError> close(Frame& f) {
    switch (f.shape) {
      case Shape::List: return vm_.make_seq(std::move(f.items), SeqKind::List);
      case Shape::Vector: return vm_.make_seq(std::move(f.items), SeqKind::Vector);
      case Shape::Map: return close_map(f);
      case Shape::Set: return close_set(f);
    }
    return VMValue::nil();
  }

  // What filling a trie pays: a step an entry.
  auto entry_payer() { return [payer = CountingPayer(&vm_.host)](size_t n) mutable { return payer.steps(n); }; }

  // The map of the entries as inserting them in order gives (the later of
  // equal keys in the earlier one's place); nothing when the budget stops
  // the fill. In place: the map is this conversion's alone, and collection
  // is held off, so the gathered values need no rooting.
  std::optional<VMap> fill_map(std::vector<Entry>& es) {
    VMap m = vm_.heap.empty_map();
    if (!m.fill_paying(
            es.size(), [&](size_t i) -> const VMValue& { return es[i].first; }, [&](size_t i) { return es[i]; },
            [&](size_t i) { return !es[i].first.is_heap() && !es[i].second.is_heap(); }, entry_payer()))
      return std::nullopt;
    return m;
  }
  std::optional<VSet> fill_set(std::vector<VMValue>& es) {
    VSet s = vm_.heap.empty_set();
    if (!s.fill_paying(es, [&](size_t i) { return !es[i].is_heap(); }, entry_payer())) return std::nullopt;
    return s;
  }

  // Whether a trie filled with n entries in one order is the one any other
  // order of them gives: none was dropped for an equal key, and no two share
  // a hash (those would share a collision list, kept in the order given).
  // Equal hashes lie next to each other in the trie's order.
  template <class C, class KeyOf>
  static bool order_free(const C& c, size_t n, KeyOf key_of) {
    if (c.size() != n) return false;
    bool first = true;
    uint64_t last = 0;
    for (const auto& e : c) {
      const uint64_t h = ElementHash()(key_of(e));
      if (!first && h == last) return false;
      first = false;
      last = h;
    }
    return true;
  }

  // The entries' indices in the iteration order of the map or set the
  // reader makes of the forms: each key once, by the index of the last of
  // its equals (which converts to the same key); nothing when the budget
  // stops.
  std::optional<std::vector<size_t>> read_order(const Value::Vector& forms, size_t n, size_t stride) {
    // Keys holding literals left unfilled are filled, as the reader's map
    // holds them.
    std::vector<Value> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) keys.push_back(Reader::filled(forms[stride * i]));
    Value::Map positions;
    if (!positions.fill_paying(
            n, [&](size_t i) -> const Value& { return keys[i]; },
            [&](size_t i) { return Value::Map::value_type(keys[i], Value::integer(static_cast<int64_t>(i))); },
            entry_payer()))
      return std::nullopt;
    std::vector<size_t> order;
    order.reserve(positions.size());
    for (const auto& [k, i] : positions) order.push_back(static_cast<size_t>(*i.as_int()));
    return order;
  }

  // After a form that does not convert: true when it lies in the value of
  // an entry that the reader's map of an enclosing literal drops for a
  // later equal key (a value that converting that map never meets). The
  // frames inside that value are left, and the entry takes nil for its
  // value, which the later entry's replaces (the map is then filled again
  // in the reader's order, where the dropped entry is not). A form in a
  // key, or in a set's element, would not convert in the equal one kept
  // either. False when no such entry holds it; nothing when the budget
  // stops.
  std::optional<bool> skip_dropped() {
    for (size_t d = frames_.size(); d-- > 0;) {
      Frame& f = frames_[d];
      // f.next is one past the child being converted: a value when even.
      if (f.shape != Shape::Map || !f.text_order || f.next % 2 != 0) continue;
      if (f.kept.empty()) {
        auto order = read_order(*f.seq, f.count / 2, 2);
        if (!order) return std::nullopt;
        f.kept.assign(f.count / 2, false);
        for (size_t i : *order) f.kept[i] = true;
      }
      if (f.kept[(f.next - 1) / 2]) continue;
      while (frames_.size() > d + 1) {
        children_.resize(frames_.back().begin);
        frames_.pop_back();
      }
      add(frames_.back(), VMValue::nil());
      return true;
    }
    return false;
  }

  // A map or set literal converts as the reader's map or set of it would,
  // entry by entry in that one's order. Filled in the order of the text
  // instead, the result is the same unless equal keys met or hashes were
  // shared; then it is filled again in the reader's order.
  Result<VMValue, VMError> close_map(Frame& f) {
    auto m = fill_as_read(f, f.entries, 2, [this](std::vector<Entry>& es) { return fill_map(es); },
                          [](const Entry& e) { return e.first; });
    if (!m) return fail(vm_.host.halt_error());
    return VMValue::heap(vm_.alloc(MapObj{std::move(*m)}));
  }

  Result<VMValue, VMError> close_set(Frame& f) {
    auto s = fill_as_read(f, f.elements, 1, [this](std::vector<VMValue>& es) { return fill_set(es); },
                          [](const VMValue& e) { return e; });
    if (!s) return fail(vm_.host.halt_error());
    return VMValue::heap(vm_.alloc(SetObj{std::move(*s)}));
  }

  // The filled collection of `items` (stride forms each in the text), or
  // nothing when the budget stopped it.
  template <class T, class Fill, class KeyOf>
  auto fill_as_read(Frame& f, std::vector<T>& items, size_t stride, Fill fill, KeyOf key_of)
      -> decltype(fill(items)) {
    auto c = fill(items);
    if (!c || !f.text_order || order_free(*c, items.size(), key_of)) return c;
    auto order = read_order(*f.seq, items.size(), stride);
    if (!order) return std::nullopt;
    std::vector<T> ordered;
    ordered.reserve(order->size());
    for (size_t i : *order) ordered.push_back(items[i]);
    return fill(ordered);
  }

  VM& vm_;
  std::vector<Frame> frames_;
  std::vector<const Value*> children_;
};

}  // namespace

NativeResult read_form_value(VM& vm, const Value& form) { return Converter(vm).convert(form); }

// (read-string text): the first form of the text as a runtime value, nil when
// it holds none. The whole text must read.
NativeResult native_read_string(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  Reader reader(s->view());
  reader.drop_spans();
  reader.keep_items_unfilled();
  reader.set_budget(&vm.host);
  auto forms = reader.read_all();
  if (!forms) {
    // A halt's leftovers are freed later (Leftovers).
    if (vm.host.halting()) vm.leftovers.keep(reader.take_stopped_parts());
    return fail(VMError::value_error(forms.error().to_string()));
  }
  if (forms->empty()) return VMValue::nil();
  auto v = read_form_value(vm, forms->front());
  // The read data goes a piece at a time, paying: freeing millions of
  // nodes at once would hold up a halt. What a halt leaves is freed later.
  vm.leftovers.keep(std::move(*forms));
  if (!vm.leftovers.free(vm.host)) return fail(vm.host.halt_error());
  return v;
}

}  // namespace qv
