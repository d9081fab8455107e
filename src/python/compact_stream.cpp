/*
 * Walks a runtime value depth first, appending tags and payloads to out_, and shortens repeated
 * small maps to records on the way. map() first tries the template used last through
 * as_last_record(); otherwise it writes the map out and lets record() read it back and rewrite it.
 * During the walk kws and the shapes hold interner numbers. keyword_table() then settles the table
 * and rewrites kws, and template_code() runs after it because it asks place() for table indices. A
 * false from the walk abandons the whole stream, while a failed match is undone and the map
 * written out, unless the budget stopped it.
 */
#include "python/compact_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "python/keyword.hpp"

namespace qv::py {
namespace {

// The length of the UTF-8 sequence starting at s[i] if it is valid (no
// overlong form, no surrogate, nothing past U+10FFFF); 0 otherwise.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  // The lead byte gives the length: 0xE2 starts three bytes. 80 to BF only continue a sequence,
  // and C0 and C1 could only start overlong forms, so both give 0, as does ASCII, which add()
  // handles before calling.
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The second byte's range narrows for E0 (no overlong), ED (no
  // surrogate), F0 (no overlong) and F4 (nothing past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  // ED A0 80, which would be the surrogate U+D800, fails here because A0 is above 9F.
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// The whole text is checked before anything is appended, so a refused text leaves no trace. Ends
// count characters, not bytes: "ab" and then "é" give the ends 3 and 5, while the blob grows to 3
// and then 6 bytes.
bool CompactStream::Texts::add(std::string_view s) {
  int64_t count = 0;
  bool has_nul = false;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      has_nul |= s[i] == '\0';
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  utf8.append(s);
  utf8 += '\0';
  chars += count + 1;
  ends.push_back(chars);
  nul |= has_nul;
  return true;
}

void CompactStream::Texts::finish() {
  if (!nul) ends = {};
}

Result<CompactStream::Form, CompactStream::Failure> CompactStream::of_runtime(const VM& vm, VMValue v,
                                                                               StepBudget* budget) {
  CompactStream s(vm, budget);
  if (!s.value(v)) return fail(s.stopped_ ? Failure::Stopped : Failure::NotTaken);
  // keyword_table() reads the first and last of the numbers written, so it must not run when there
  // are none.
  if (s.keyword_count_ == 0 || !s.keyword_table()) return fail(Failure::NotTaken);
  s.template_code();
  s.out_.texts.finish();
  s.out_.names.finish();
  return std::move(s.out_);
}

bool CompactStream::value(VMValue v) {
  if (!pay(budget_)) {
    stopped_ = true;
    return false;
  }
  // With no keyword so far, the 4097th value ends the walk, even if it is a keyword itself, since
  // the test comes before the value is looked at.
  if (++out_.values > kProbe && keyword_count_ == 0) return false;
  switch (v.tag()) {
    case VTag::Nil: out_.tags += kNone; return true;
    case VTag::Bool: out_.tags += v.b() ? kTrue : kFalse; return true;
    case VTag::Int:
      out_.tags += kInt;
      out_.ints.push_back(v.i());
      return true;
    case VTag::Float:
      out_.tags += kFloat;
      out_.floats.push_back(v.f());
      return true;
    case VTag::Ratio: return false;
    case VTag::Symbol: return text(vm_.interner.text(v.id()));
    case VTag::Keyword: return keyword(v.id());
    case VTag::NativeFn: return text("native-fn");
    case VTag::HeapRef: break;
  }
  const HeapObject* obj = vm_.heap.get(v.key());
  if (!obj) {
    out_.tags += kNone;  // a freed object
    return true;
  }
  return object(*obj);
}

bool CompactStream::object(const HeapObject& obj) {
  switch (kind_of(obj)) {
    case HeapKind::String: return text(std::get<StringObj>(obj).text);
    case HeapKind::Seq: return items(kList, std::get<SeqData>(obj).data);
    case HeapKind::Set: return items(kFrozenset, std::get<SetObj>(obj).set);
    case HeapKind::Map: return map(std::get<MapObj>(obj).map);
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate: return text("closure");
    case HeapKind::Continuation: return text("continuation");
    case HeapKind::Atom: return text("atom");
    case HeapKind::Optic: return text("optic");
    case HeapKind::KeyBox: return text("keybox");
    case HeapKind::Regex: return false;
    case HeapKind::Effect: return text("effect");
    case HeapKind::Variant:
      return text("variant(tag=" + std::to_string(std::get<VariantInstance>(obj).tag) + ")");
  }
  out_.tags += kNone;
  return true;
}

bool CompactStream::map(const VMap& map) {
  if (depth_ >= kDepth) return false;
  // last_ starts at kTemplates, so nothing is tried before the first template exists. A map of
  // more than 32 entries is neither matched nor recorded on its own, though it can be part of an
  // outer map's shape.
  if (last_ < templates_.size() && 2 * map.size() <= kRecordValues && as_last_record(map)) return true;
  // The match may have failed because the budget ran out; writing the map out would then go on
  // after the stop.
  if (stopped_) return false;
  ++depth_;
  // Taken before the map's own tag and count, so that record() can replace them too.
  const Mark start{out_.tags.size(), out_.ints.size(), out_.kws.size()};
  out_.tags += kDict;
  out_.ints.push_back(static_cast<int64_t>(map.size()));
  for (const auto& [key, val] : map)
    if (!value(key) || !value(val)) return false;
  // Skipped on failure: the stream is then given up, so depth_ no longer matters.
  --depth_;
  // Maps inside this one have already been through record(), so its shape can name them by their
  // template tags.
  if (2 * map.size() <= kRecordValues) record(start);
  return true;
}

namespace {

void put_u32(std::string& out, uint64_t x) {
  const uint32_t v = static_cast<uint32_t>(x);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

uint32_t get_u32(const std::string& in, size_t& at) {
  uint32_t v = 0;
  std::memcpy(&v, in.data() + at, sizeof v);
  at += sizeof v;
  return v;
}

}  // namespace

// Reads the map just written back from the arrays, and replaces it if its shape has or now gets a
// template. With no shape or no template the plain form stays, which is equally valid for the
// loader.
void CompactStream::record(const Mark& start) {
  shape_.clear();
  record_ints_.clear();
  record_kws_.clear();
  Mark at = start;
  uint32_t room = kRecordValues;
  if (!shape(at, room)) return;
  ++rows_;
  auto found = shapes_.find(shape_);
  if (found == shapes_.end()) {
    if (shapes_.size() < kShapes) shapes_.emplace(shape_, Seen{1});
    return;
  }
  Seen& seen = found->second;
  if (seen.number == kTemplates) {
    // The 64th sighting can make a template, but the second template also waits for 512 rows and
    // the third for 1024. The count keeps rising meanwhile, so a shape held back gets its template
    // at a later map. Maps written before that stay as they are.
    if (++seen.count < kPromote || templates_.size() >= kTemplates ||
        templates_.size() * kRowsPerTemplate > rows_)
      return;
    seen.number = static_cast<uint32_t>(templates_.size());
    templates_.push_back({shape_, static_cast<uint32_t>(record_ints_.size()),
                          static_cast<uint32_t>(record_kws_.size())});
  }
  last_ = seen.number;
  // For {:a 1 :b 2} the five tags become one, ints goes from 2, 1, 2 to 1, 2, and kws loses both
  // keys. Floats and texts are left alone, because they hold no counts or keys and their order is
  // the same in both forms.
  out_.tags.resize(start.tags);
  out_.tags += static_cast<char>(kRecord + seen.number);
  out_.ints.resize(start.ints);
  out_.ints.insert(out_.ints.end(), record_ints_.begin(), record_ints_.end());
  out_.kws.resize(start.kws);
  out_.kws.insert(out_.kws.end(), record_kws_.begin(), record_kws_.end());
}

// Payloads are written while matching, so a mismatch at the last value has to take back all the
// earlier ones; start holds every length needed for that. Budget steps are not given back.
// Keywords noted in seen_ stay too, which is harmless as the same map is then written out in full.
bool CompactStream::as_last_record(const VMap& map) {
  const FullMark start{{out_.tags.size(), out_.ints.size(), out_.kws.size()},
                       out_.floats.size(),
                       out_.texts.utf8.size(),
                       out_.texts.ends.size(),
                       out_.texts.chars,
                       out_.values,
                       depth_};
  size_t at = 0;
  if (match_map(map, templates_[last_].shape, at)) {
    out_.tags += static_cast<char>(kRecord + last_);
    ++rows_;
    return true;
  }
  out_.tags.resize(start.arrays.tags);
  out_.ints.resize(start.arrays.ints);
  out_.kws.resize(start.arrays.kws);
  out_.floats.resize(start.floats);
  out_.texts.utf8.resize(start.utf8);
  out_.texts.ends.resize(start.ends);
  out_.texts.chars = start.chars;
  out_.values = start.values;
  depth_ = start.depth;
  return false;
}

// A value counts and pays as value() has it.
bool CompactStream::paid() {
  if (!pay(budget_)) {
    stopped_ = true;
    return false;
  }
  ++out_.values;
  return true;
}

// Each kind written as value() and object() write it, or no match: what
// the shape does not hold (a symbol, a closure, a freed object) is left
// to them.
bool CompactStream::match(VMValue v, const std::string& shape, size_t& at) {
  // Neither tags nor item counts are written here, only payloads: the template already holds the
  // rest. After a false, at and the arrays are left midway, and as_last_record() restores the
  // arrays.
  if (!paid()) return false;
  const unsigned char tag = static_cast<unsigned char>(shape[at]);
  switch (v.tag()) {
    case VTag::Nil: return shape[at++] == kNone;
    case VTag::Bool: return shape[at++] == (v.b() ? kTrue : kFalse);
    case VTag::Int:
      if (shape[at++] != kInt) return false;
      out_.ints.push_back(v.i());
      return true;
    case VTag::Float:
      if (shape[at++] != kFloat) return false;
      out_.floats.push_back(v.f());
      return true;
    case VTag::Keyword:
      if (shape[at++] != kKeyword) return false;
      note_keyword(v.id());
      out_.kws.push_back(v.id());
      return true;
    case VTag::HeapRef: break;
    default: return false;
  }
  const HeapObject* obj = vm_.heap.get(v.key());
  if (!obj) return false;
  switch (kind_of(*obj)) {
    case HeapKind::String: return shape[at++] == kText && out_.texts.add(std::get<StringObj>(*obj).text);
    case HeapKind::Seq:
      return shape[at++] == kList && match_items(std::get<SeqData>(*obj).data, shape, at);
    case HeapKind::Set:
      return shape[at++] == kFrozenset && match_items(std::get<SetObj>(*obj).set, shape, at);
    case HeapKind::Map: {
      const VMap& map = std::get<MapObj>(*obj).map;
      // A map spelled out in the shape is matched in place. A record tag takes one byte of the
      // outer shape, and the map is matched against that template's own shape from its start.
      if (tag < kRecord) return match_map(map, shape, at);
      ++at;
      size_t inner = 0;
      return match_map(map, templates_[tag - kRecord].shape, inner);
    }
    default: return false;
  }
}

bool CompactStream::match_map(const VMap& map, const std::string& shape, size_t& at) {
  // The tests run in this order because a count follows only a container's tag. Equal sizes then
  // keep the loop within the shape.
  if (shape[at++] != kDict || get_u32(shape, at) != map.size() || depth_ >= kDepth) return false;
  ++depth_;
  for (const auto& [key, val] : map) {
    // Keys are compared in the map's own order, since the payloads follow that order. They need no
    // note_keyword(), having been noted when the map that made the template was written out.
    if (!paid() || !key.is_keyword() || get_u32(shape, at) != key.id()) return false;
    if (!match(val, shape, at)) return false;
  }
  --depth_;
  return true;
}

template <class Items>
bool CompactStream::match_items(const Items& xs, const std::string& shape, size_t& at) {
  // match() has already consumed the tag, so at stands on the count.
  if (get_u32(shape, at) != xs.size() || depth_ >= kDepth) return false;
  ++depth_;
  for (const VMValue& e : xs)
    if (!match(e, shape, at)) return false;
  --depth_;
  return true;
}

// Builds the shape as a tag byte, then for a container a four-byte count, and in a map each key's
// number before its value. {:a 1}, with :a numbered 7, gives 8, 1, 7, 3 in 10 bytes. Both at and
// room are shared by the whole recursion, so room limits all the values of the map together; keys
// do not use it up, and a nested record uses one.
bool CompactStream::shape(Mark& at, uint32_t& room) {
  if (room == 0) return false;
  --room;
  const unsigned char tag = static_cast<unsigned char>(out_.tags[at.tags++]);
  shape_ += static_cast<char>(tag);
  if (tag >= kRecord) {
    // A record in it: its template's payloads are this one's.
    const Template& t = templates_[tag - kRecord];
    auto ints = out_.ints.begin() + static_cast<ptrdiff_t>(at.ints);
    record_ints_.insert(record_ints_.end(), ints, ints + t.ints);
    auto kws = out_.kws.begin() + static_cast<ptrdiff_t>(at.kws);
    record_kws_.insert(record_kws_.end(), kws, kws + t.kws);
    at.ints += t.ints;
    at.kws += t.kws;
    return true;
  }
  switch (tag) {
    case kNone:
    case kTrue:
    case kFalse:
    case kFloat:
    case kText: return true;
    case kInt: record_ints_.push_back(out_.ints[at.ints++]); return true;
    case kKeyword: record_kws_.push_back(out_.kws[at.kws++]); return true;
    case kList:
    case kFrozenset:
    case kDict: {
      const int64_t count = out_.ints[at.ints++];
      if (count > room) return false;
      put_u32(shape_, count);
      for (int64_t i = 0; i < count; ++i) {
        if (tag == kDict) {
          // A key is part of the shape: only keywords are.
          if (out_.tags[at.tags++] != kKeyword) return false;
          put_u32(shape_, out_.kws[at.kws++]);
        }
        if (!shape(at, room)) return false;
      }
      return true;
    }
  }
  return false;
}

template <class Items>
bool CompactStream::items(Tag tag, const Items& xs) {
  if (depth_ >= kDepth) return false;
  ++depth_;
  out_.tags += tag;
  out_.ints.push_back(static_cast<int64_t>(xs.size()));
  for (const VMValue& e : xs)
    if (!value(e)) return false;
  --depth_;
  return true;
}

bool CompactStream::text(std::string_view s) {
  if (!out_.texts.add(s)) return false;
  out_.tags += kText;
  return true;
}

// Stores the interner number for now; keyword_table() replaces it with the table index.
bool CompactStream::keyword(uint32_t id) {
  note_keyword(id);
  out_.tags += kKeyword;
  out_.kws.push_back(id);
  return true;
}

void CompactStream::note_keyword(uint32_t id) {
  const size_t word = id / 64;
  // Growing to at least twice the size keeps rising numbers from causing a resize at each new
  // word.
  if (word >= seen_.size()) seen_.resize(std::max(word + 1, 2 * seen_.size()), 0);
  const uint64_t bit = uint64_t{1} << (id % 64);
  if ((seen_[word] & bit) == 0) {
    seen_[word] |= bit;
    ++keyword_count_;
  }
}

bool CompactStream::keyword_table() {
  // The numbers written, in ascending order: the interner's texts are read
  // in the order they are kept.
  ids_.reserve(keyword_count_);
  // Each round takes the lowest set bit and then clears it, so ids_ comes out sorted, as place()
  // needs for its binary search.
  for (size_t w = 0; w < seen_.size(); ++w)
    for (uint64_t bits = seen_[w]; bits != 0; bits &= bits - 1)
      ids_.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
  for (uint32_t id : ids_) {
    std::string_view name = vm_.interner.text(id);
    if (!out_.names.add(name)) return false;
    out_.hashes.push_back(keyword_hash(name));
  }
  // Indexed by number, the table has holes where no keyword was written;
  // indexed by order, each number's rank among those written is its place.
  const uint64_t span = uint64_t{ids_.back()} - ids_.front() + 1;
  // Numbers 10, 12 and 500 span 491, within the limit of 4102, and get the places 0, 2 and 490.
  // With 5000 in place of 500 the span is 4991, so the places are the ranks 0, 1 and 2.
  by_number_ = span <= 2 * ids_.size() + 4096;
  out_.table_size = by_number_ ? static_cast<int64_t>(span) : static_cast<int64_t>(ids_.size());
  out_.places.reserve(ids_.size());
  for (uint32_t id : ids_) out_.places.push_back(place(id));
  for (uint32_t& k : out_.kws) k = static_cast<uint32_t>(place(k));
  return true;
}

// Meaningful only for a number in ids_; any other would get a place that belongs to no keyword or
// to a different one.
int64_t CompactStream::place(uint32_t id) const {
  if (by_number_) return int64_t{id} - ids_.front();
  return std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin();
}

void CompactStream::template_code() {
  if (templates_.empty()) return;
  std::string& code = out_.code;
  code = "def _templates(k, T, fs):\n    return [\n";
  for (const Template& t : templates_) {
    // A first template for {:a 1}, with :a at place 0, becomes: lambda i, f, s, w: {k[0]: i()}.
    code += "        lambda i, f, s, w: ";
    size_t at = 0;
    expression(t.shape, at, code);
    code += ",\n";
  }
  code += "    ]\n";
}

// The expression of the value whose shape starts at `at`: Python evaluates
// a display's items, and a dict display's key before its value, from left
// to right, the order in which the payloads were written.
void CompactStream::expression(const std::string& shape, size_t& at, std::string& code) const {
  const unsigned char tag = static_cast<unsigned char>(shape[at++]);
  if (tag >= kRecord) {
    // The nested template gets the same readers, so it takes its payloads from where the outer one
    // has got to.
    code += "T[" + std::to_string(tag - kRecord) + "](i, f, s, w)";
    return;
  }
  switch (tag) {
    case kNone: code += "None"; return;
    case kTrue: code += "True"; return;
    case kFalse: code += "False"; return;
    case kInt: code += "i()"; return;
    case kFloat: code += "f()"; return;
    case kText: code += "s()"; return;
    case kKeyword: code += "k[w()]"; return;
    default: break;
  }
  const uint32_t count = get_u32(shape, at);
  code += tag == kList ? "[" : tag == kDict ? "{" : "fs((";
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) code += ", ";
    if (tag == kDict) code += "k[" + std::to_string(place(get_u32(shape, at))) + "]: ";
    expression(shape, at, code);
  }
  // The comma before the closing brackets makes a single item a tuple, as in fs((i(),)); an empty
  // set must do without it and becomes fs(()).
  code += tag == kList ? "]" : tag == kDict ? "}" : count > 0 ? ",))" : "))";
}

}  // namespace qv::py
