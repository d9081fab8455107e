// read-string: the reader run over a whole text, and its first form turned
// into a runtime value. The conversion walks nested forms with an explicit
// stack, so the C++ stack stays flat however deep the data is. The reading and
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
        VMValue done = close(f);
        children_.resize(f.begin);
        frames_.pop_back();
        if (frames_.empty()) return done;
        add(frames_.back(), done);
        continue;
      }
      const Value* child = f.seq ? &(*f.seq)[f.next++] : children_[f.begin + f.next++];
      auto r = open(*child);  // may push a frame: f is not used after this
      if (!r) return fail(r.error());
      if (*r) add(frames_.back(), **r);
    }
  }

 private:
  enum class Shape : uint8_t { List, Vector, Map, Set };

  // A collection being converted; its children are the elements of seq (a
  // list or vector: read in place, however long), else (a map's keys and
  // values alternating) children_[begin, begin + count).
  struct Frame {
    explicit Frame(const Heap& heap) : map(heap.empty_map()), set(heap.empty_set()) {}
    Shape shape = Shape::List;
    size_t begin = 0;
    size_t count = 0;
    size_t next = 0;
    const Value::Vector* seq = nullptr;
    VVec items;
    VMap map;
    VSet set;
    VMValue key;  // a map's key waiting for its value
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
      case ValueTag::List: push(Shape::List, v.as_list()->iter()); return std::nullopt;
      case ValueTag::Vector: push(Shape::Vector, *v.as_vector()); return std::nullopt;
      case ValueTag::Map: push_map(*v.as_map()); return std::nullopt;
      case ValueTag::Set: push_set(*v.as_set()); return std::nullopt;
      default: break;
    }
    return fail(VMError::type_error("unsupported value type for read-string"));
  }

  Frame new_frame(Shape shape) const {
    Frame f(vm_.heap);
    f.shape = shape;
    f.begin = children_.size();
    return f;
  }

  void push(Shape shape, const Value::Vector& elems) {
    Frame f = new_frame(shape);
    f.seq = &elems;
    f.count = elems.size();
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
  // canonicalised (an equal key already present gets the later value).
  void add(Frame& f, VMValue v) {
    switch (f.shape) {
      case Shape::List:
      case Shape::Vector: f.items.push_back_inplace(v); return;
      case Shape::Map:
        if (f.next % 2 == 1) {
          f.key = v;
        } else {
          // In place: the map is this frame's alone, and collection is held
          // off, so the value needs no rooting (VM::map_insert's copy would
          // copy a path of the trie for every entry).
          f.map.insert_inplace(vm_.canonicalize_key(f.key), v);
        }
        return;
      case Shape::Set: f.set.insert_inplace(vm_.canonicalize_key(v)); return;
    }
  }

  VMValue close(Frame& f) {
    switch (f.shape) {
      case Shape::List: return vm_.make_seq(std::move(f.items), SeqKind::List);
      case Shape::Vector: return vm_.make_seq(std::move(f.items), SeqKind::Vector);
      case Shape::Map: return VMValue::heap(vm_.alloc(MapObj{std::move(f.map)}));
      case Shape::Set: return VMValue::heap(vm_.alloc(SetObj{std::move(f.set)}));
    }
    return VMValue::nil();
  }

  VM& vm_;
  std::vector<Frame> frames_;
  std::vector<const Value*> children_;
};

}  // namespace

// (read-string text): the first form of the text as a runtime value, nil when
// it holds none. The whole text must read.
NativeResult native_read_string(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  Reader reader(s->view());
  reader.drop_spans();
  reader.set_budget(&vm.host);
  auto forms = reader.read_all();
  if (!forms) {
    // A halt's leftovers are freed later (Leftovers).
    if (vm.host.halting()) vm.leftovers.keep(reader.take_stopped_parts());
    return fail(VMError::value_error(forms.error().to_string()));
  }
  if (forms->empty()) return VMValue::nil();
  auto v = Converter(vm).convert(forms->front());
  // The read data goes a piece at a time, paying: freeing millions of
  // nodes at once would hold up a halt. What a halt leaves is freed later.
  vm.leftovers.keep(std::move(*forms));
  if (!vm.leftovers.free(vm.host)) return fail(vm.host.halt_error());
  return v;
}

}  // namespace qv
