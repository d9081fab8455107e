/*
 * Turns a value into pickle opcodes in one recursive pass that appends to a single string, out_.
 * Source datums go through of and value, runtime values through of_runtime, runtime and object,
 * and both paths share the scalar writers. Writing a value leaves exactly one new object on the
 * loader's stack, which is what lets collections nest. memo_size_ has to match the loader's own
 * memo count, so memo entries are made only through memoize. A false result leaves out_ and depth_
 * half done, and the stream is then dropped.
 */
#include "python/pickle_stream.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace qv::py {
namespace {

// The opcodes used, as the pickle format names them.
constexpr char kProto = '\x80', kStop = '.', kNone = 'N', kTrue = '\x88', kFalse = '\x89';
constexpr char kBinInt = 'J', kLong1 = '\x8a', kBinFloat = 'G';
constexpr char kShortUnicode = '\x8c', kUnicode = 'X', kUnicode8 = '\x8d';
// APPENDS, SETITEMS and ADDITEMS take everything above the last mark and put it into the object
// just below that mark; FROZENSET makes a new object of it instead.
constexpr char kMark = '(', kEmptyList = ']', kAppends = 'e', kEmptyDict = '}', kSetItems = 'u';
constexpr char kFrozenSet = '\x91', kTuple1 = '\x85', kTuple2 = '\x86', kReduce = 'R';
constexpr char kBinInt1 = 'K', kBinPersId = 'Q', kBinGet = 'h', kLongBinGet = 'j';
constexpr char kBinBytes = 'B', kBinBytes8 = '\x8e', kPop = '0';
constexpr char kEmptySet = '\x8f', kAddItems = '\x90';

// Maps and vectors of fewer items are written item by item.
constexpr size_t kRunsFrom = 32;
// Sets of more items are filled this many at a time.
constexpr size_t kSetChunk = 4096;

}  // namespace

// Must come before any value. Version 4 is the lowest that has MEMOIZE, FROZENSET, EMPTY_SET,
// ADDITEMS and the short and 8-byte text opcodes.
void PickleStream::start() {
  out_ += kProto;
  out_ += '\x04';
}

// A slot that is still kUnset was never pushed, so the two flags let load_pickle skip importing
// fractions or re. out_ is moved away, so nothing may be written afterwards.
PickleStream::Pickle PickleStream::finish() {
  out_ += kStop;
  return Pickle{std::move(out_), fraction_ != kUnset, compile_ != kUnset, values_};
}

std::optional<PickleStream::Pickle> PickleStream::of(const qv::Value& form, StepBudget* budget) {
  PickleStream s(budget);
  s.start();
  if (!s.value(form)) return std::nullopt;
  return s.finish();
}

Result<PickleStream::Pickle, PickleStream::Failure> PickleStream::of_runtime(const VM& vm, VMValue v,
                                                                             StepBudget* budget) {
  PickleStream s(budget);
  s.start();
  // Only enter sets too_deep_, so any other false result came from the budget.
  if (!s.runtime(vm, v)) return fail(s.too_deep_ ? Failure::TooDeep : Failure::Stopped);
  return s.finish();
}

// Least significant byte first, whatever the host's byte order: 258 gives 02 01 00 00.
void PickleStream::u32(uint32_t n) {
  for (int i = 0; i < 4; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
}

void PickleStream::u64(uint64_t n) {
  for (int i = 0; i < 8; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
}

// BININT reads its four bytes as signed, so it covers exactly the int32 range: -1 is J FF FF FF
// FF. 2147483648 no longer fits and takes the long form.
void PickleStream::integer(int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) {
    out_ += kBinInt;
    u32(static_cast<uint32_t>(static_cast<int32_t>(n)));
    return;
  }
  // Eight bytes of two's complement, little-endian.
  out_ += kLong1;
  // The byte count that LONG1 expects. It is fixed at eight, even for numbers that would fit in
  // fewer bytes.
  out_ += '\x08';
  u64(static_cast<uint64_t>(n));
}

void PickleStream::floating(double d) {
  // Eight bytes of IEEE 754, big-endian.
  uint64_t bits = std::bit_cast<uint64_t>(d);
  out_ += kBinFloat;
  // The opposite byte order to the integers, as BINFLOAT demands: 1.0 is G 3F F0 and six zero
  // bytes.
  for (int i = 7; i >= 0; --i) out_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// The length counts bytes of UTF-8, not characters. 255 bytes still fit the one-byte length; 256
// take the four-byte one.
void PickleStream::text(std::string_view s) {
  if (s.size() < 256) {
    out_ += kShortUnicode;
    out_ += static_cast<char>(s.size());
  } else {
    sized(kUnicode, kUnicode8, s.size());
  }
  out_.append(s);
}

void PickleStream::sized(char op4, char op8, uint64_t n) {
  if (n <= UINT32_MAX) {
    out_ += op4;
    u32(static_cast<uint32_t>(n));
  } else {
    out_ += op8;
    u64(n);
  }
}

// BINGET has a single byte for the slot, so slot 255 is h FF and slot 256 is j 00 01 00 00.
void PickleStream::get(uint32_t slot) {
  if (slot < 256) {
    out_ += kBinGet;
    out_ += static_cast<char>(slot);
  } else {
    out_ += kLongBinGet;
    u32(slot);
  }
}

// The first use pushes the id, has BINPERSID swap it for the object, and memoises that. MEMOIZE
// stores at the loader's current memo count, so the slot is read before memoize raises memo_size_.
void PickleStream::persistent(uint32_t& slot, Ref ref) {
  if (slot != kUnset) return get(slot);
  out_ += kBinInt1;
  out_ += static_cast<char>(ref);
  out_ += kBinPersId;
  slot = memo_size_;
  memoize();
}

// On the first keyword of a stream the class takes slot 0 and the keyword slot 1; a second name
// then gets slot 2. The slot is therefore read after persistent, which may itself use one.
void PickleStream::keyword(std::string_view name) {
  if (auto it = keywords_.find(name); it != keywords_.end()) return get(it->second);
  persistent(keyword_class_, kKeywordClass);
  text(name);
  out_ += kTuple1;
  out_ += kReduce;
  keywords_.emplace(name, memo_size_);
  memoize();
}

// REDUCE calls the object below the argument tuple, so the callable is pushed before the
// arguments. The result is not memoised: equal ratios are built anew each time.
void PickleStream::ratio(int64_t numer, int64_t denom) {
  persistent(fraction_, kFraction);
  integer(numer);
  integer(denom);
  out_ += kTuple2;
  out_ += kReduce;
}

void PickleStream::regex(std::string_view pattern) {
  persistent(compile_, kCompile);
  text(pattern);
  out_ += kTuple1;
  out_ += kReduce;
}

// Pays before writing, and counts containers as well as their contents: a map of one entry with
// scalar key and value costs three steps. Symbols and strings both come out as plain text. False
// means only that the budget stopped.
bool PickleStream::value(const qv::Value& form) {
  // The reader bounds how deep its forms nest, so this recursion is bounded.
  if (!pay(budget_)) return false;
  ++values_;
  const qv::Value& v = form.strip_meta();
  switch (v.tag()) {
    case ValueTag::Nil: out_ += kNone; return true;
    case ValueTag::Bool: out_ += *v.as_bool() ? kTrue : kFalse; return true;
    case ValueTag::Int: integer(*v.as_int()); return true;
    case ValueTag::Float: floating(*v.as_float()); return true;
    case ValueTag::Ratio: ratio(v.as_ratio()->numer, v.as_ratio()->denom); return true;
    case ValueTag::String: text(*v.as_string()); return true;
    case ValueTag::Symbol: text(v.as_symbol()->name); return true;
    case ValueTag::Keyword: keyword(v.as_keyword()->name); return true;
    case ValueTag::List: return items(*v.as_list(), kEmptyList, kAppends);
    case ValueTag::Vector: return items(*v.as_vector(), kEmptyList, kAppends);
    case ValueTag::Map:
      out_ += kEmptyDict;
      out_ += kMark;
      for (const auto& [key, val] : *v.as_map())
        if (!value(key) || !value(val)) return false;
      // SETITEMS reads the marked objects as alternating keys and values, hence the key first in
      // the loop.
      out_ += kSetItems;
      return true;
    case ValueTag::Set: {
      const auto& set = *v.as_set();
      // No opening opcode here, since FROZENSET builds its object from the mark alone.
      if (set.size() <= kSetChunk) return items(set, 0, kFrozenSet);
      return set_items(set, [&](const qv::Value& e) { return value(e); });
    }
    case ValueTag::Regex: regex((*v.as_regex())->pattern()); return true;
    case ValueTag::NativeFn:
    case ValueTag::Optic:
    case ValueTag::Effect:
    case ValueTag::Atom:
    case ValueTag::Meta: text(v.type_name()); return true;
  }
  // Reached only by a tag outside the cases; something must still be pushed, or an enclosing
  // collection would lose an item.
  out_ += kNone;
  return true;
}

// A mark, the items and the closing opcode; `open` (nonzero) before the mark.
template <class Items>
bool PickleStream::items(const Items& xs, char open, char close) {
  if (open) out_ += open;
  out_ += kMark;
  for (const qv::Value& e : xs)
    if (!value(e)) return false;
  out_ += close;
  return true;
}

// frozenset(s) of a set s filled by ADDITEMS, kSetChunk items at a time.
template <class Items, class Write>
bool PickleStream::set_items(const Items& xs, Write write) {
  // Pushed beneath the set, so that the closing TUPLE1 and REDUCE call it with the filled set as
  // its argument.
  persistent(frozenset_, kFrozenset);
  out_ += kEmptySet;
  size_t in_chunk = 0;
  for (const auto& e : xs) {
    if (in_chunk == 0) out_ += kMark;
    if (!write(e)) return false;
    if (++in_chunk == kSetChunk) {
      out_ += kAddItems;
      in_chunk = 0;
    }
  }
  // 5000 items give one ADDITEMS for 4096 and this one for the other 904. With 8192 the last chunk
  // is already closed and no mark is open, so nothing may be written.
  if (in_chunk != 0) out_ += kAddItems;
  out_ += kTuple1;
  out_ += kReduce;
  return true;
}

// Scalars are finished inside the switch; only a heap reference leaves it, to be looked up and
// passed to object.
bool PickleStream::runtime(const VM& vm, VMValue v) {
  if (!pay(budget_)) return false;
  ++values_;
  switch (v.tag()) {
    case VTag::Nil: out_ += kNone; return true;
    case VTag::Bool: out_ += v.b() ? kTrue : kFalse; return true;
    case VTag::Int: integer(v.i()); return true;
    case VTag::Float: floating(v.f()); return true;
    case VTag::Ratio: ratio(v.numer(), v.denom()); return true;
    case VTag::Symbol: text(vm.interner.text(v.id())); return true;
    case VTag::Keyword: keyword(vm.interner.text(v.id())); return true;
    case VTag::NativeFn: text("native-fn"); return true;
    case VTag::HeapRef: break;
  }
  const HeapObject* obj = vm.heap.get(v.key());
  if (!obj) {
    out_ += kNone;  // a freed object
    return true;
  }
  return object(vm, *obj);
}

// One more level of collections; false past embed::kMaxNesting.
bool PickleStream::enter() {
  // depth_ counts the collections now open, so kMaxNesting of them may nest and one more fails. A
  // successful enter needs a matching --depth_ once the collection is complete.
  if (depth_ >= embed::kMaxNesting) {
    too_deep_ = true;
    return false;
  }
  ++depth_;
  return true;
}

bool PickleStream::object(const VM& vm, const HeapObject& obj) {
  switch (kind_of(obj)) {
    case HeapKind::String: text(std::get<StringObj>(obj).text); return true;
    case HeapKind::Seq: {
      const VVec& items = std::get<SeqData>(obj).data;
      // runtime_runs and runtime_items call enter themselves. The large set and the small map
      // below do it here instead, so each collection counts as one level.
      if (items.size() >= kRunsFrom) return runtime_runs(vm, items, false);
      return runtime_items(vm, items, kEmptyList, kAppends);
    }
    case HeapKind::Set: {
      const auto& set = std::get<SetObj>(obj).set;
      if (set.size() <= kSetChunk) return runtime_items(vm, set, 0, kFrozenSet);
      if (!enter()) return false;
      if (!set_items(set, [&](VMValue e) { return runtime(vm, e); })) return false;
      --depth_;
      return true;
    }
    case HeapKind::Map: {
      const VMap& map = std::get<MapObj>(obj).map;
      if (map.size() >= kRunsFrom) return runtime_runs(vm, map, true);
      if (!enter()) return false;
      out_ += kEmptyDict;
      out_ += kMark;
      for (const auto& [key, val] : map)
        if (!runtime(vm, key) || !runtime(vm, val)) return false;
      out_ += kSetItems;
      --depth_;
      return true;
    }
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate: text("closure"); return true;
    case HeapKind::Continuation: text("continuation"); return true;
    case HeapKind::Atom: text("atom"); return true;
    case HeapKind::Optic: text("optic"); return true;
    case HeapKind::KeyBox: text("keybox"); return true;
    case HeapKind::Regex: regex(std::get<RegexObj>(obj).regex->pattern()); return true;
    case HeapKind::Effect: text("effect"); return true;
    case HeapKind::Variant:
      text("variant(tag=" + std::to_string(std::get<VariantInstance>(obj).tag) + ")");
      return true;
  }
  out_ += kNone;
  return true;
}

// The runtime counterpart of items, with the nesting check added. Empty input is valid: a mark
// closed at once gives an empty collection.
template <class Items>
bool PickleStream::runtime_items(const VM& vm, const Items& xs, char open, char close) {
  if (!enter()) return false;
  if (open) out_ += open;
  out_ += kMark;
  for (const VMValue& e : xs)
    if (!runtime(vm, e)) return false;
  out_ += close;
  --depth_;
  return true;
}

// The collection, memoised, then its items in runs: a run of plain items a
// marshal chunk merged into it, any other run marked and closed by
// SETITEMS or APPENDS. A chunk is merged once it holds MarshalChunk::kValues
// values, so that the loader (Python code) lets signal handlers run between
// two calls of marshal.loads.
template <class Items>
bool PickleStream::runtime_runs(const VM& vm, const Items& xs, bool dict) {
  if (!enter()) return false;
  out_ += dict ? kEmptyDict : kEmptyList;
  // Merges fetch the collection by this slot, while the collection itself stays on the stack for
  // the marked runs.
  const uint32_t collection = memo_size_;
  memoize();
  // The levels left for what lies inside an item. enter has kept depth_ at or below kMaxNesting,
  // so this cannot wrap; it may be zero.
  const uint32_t levels = embed::kMaxNesting - depth_;
  MarshalChunk chunk(vm);
  bool marked = false;  // a run of pickled items is open
  for (const auto& x : xs) {
    if (!chunk.is_open()) chunk.open(dict);
    MarshalChunk::Add added;
    // Map entries have a first member and go in as pairs; vector items go in alone.
    if constexpr (requires { x.first; }) {
      added = chunk.add_entry(x.first, x.second, levels, budget_, values_);
    } else {
      added = chunk.add_item(x, levels, budget_, values_);
    }
    if (added == MarshalChunk::Add::Stopped) return false;
    if (added == MarshalChunk::Add::Added) {
      // The open run has to be closed before any merge opcodes, which would otherwise land above
      // its mark and be taken as items.
      if (marked) out_ += dict ? kSetItems : kAppends;
      marked = false;
      if (chunk.values() >= MarshalChunk::kValues) merge_chunk(chunk, collection, dict);
      continue;
    }
    // Earlier plain items go in first, to keep the order. If no chunk fills up, 35 plain items,
    // one other and 4 plain ones give a merge, a marked run of one and a final merge.
    if (!chunk.empty()) merge_chunk(chunk, collection, dict);
    if (!marked) out_ += kMark;
    marked = true;
    if constexpr (requires { x.first; }) {
      if (!runtime(vm, x.first) || !runtime(vm, x.second)) return false;
    } else {
      if (!runtime(vm, x)) return false;
    }
  }
  // At most one of these two endings writes: a marked run starts only after the chunk before it
  // was merged, and a plain item closes the run.
  if (marked) out_ += dict ? kSetItems : kAppends;
  if (chunk.is_open() && !chunk.empty()) merge_chunk(chunk, collection, dict);
  --depth_;
  return true;
}

// merge(collection, marshal.loads(chunk)), its None dropped.
void PickleStream::merge_chunk(MarshalChunk& chunk, uint32_t collection, bool dict) {
  // A method taken from the type itself, so the collection is passed as its first argument.
  dict ? persistent(dict_update_, kDictUpdate) : persistent(list_extend_, kListExtend);
  get(collection);
  persistent(marshal_loads_, kMarshalLoads);
  std::string_view bytes = chunk.close();
  sized(kBinBytes, kBinBytes8, bytes.size());
  out_.append(bytes);
  // The stack holds method, collection, marshal.loads, bytes. The first TUPLE1 and REDUCE turn the
  // last two into the loaded items; TUPLE2 and REDUCE then call the method on collection and
  // items. POP leaves the stack as it was before the merge.
  out_ += kTuple1;
  out_ += kReduce;
  out_ += kTuple2;
  out_ += kReduce;
  out_ += kPop;
}

}  // namespace qv::py
