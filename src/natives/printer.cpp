#include "natives/printer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/step_budget.hpp"
#include "base/text.hpp"
#include "heap/type_registry.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// Appends s with a backslash before every backslash and double quote.
void append_escaped(std::string& out, std::string_view s) {
  for (size_t pos = 0;;) {
    size_t hit = s.find_first_of("\\\"", pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return;
    }
    out.append(s.substr(pos, hit - pos));
    out += '\\';
    out += s[hit];
    pos = hit + 1;
  }
}

// Writes one value into a text. A collection (or a variant with fields) being
// written is a frame on an explicit stack, so the C++ stack stays flat however
// deep the data is nested. The elements of sets and maps are copied into one
// shared buffer, each frame owning a range at its end; sequences and variants
// are read in place (nothing in the heap changes while printing). Printing
// stops once the text has grown beyond its limit, or when the heap's budget,
// paid a step for each child and for each chunk of a long string, says stop.
class Printer {
 public:
  Printer(const VM& vm, std::string& out, size_t limit = std::string::npos) : vm_(vm), out_(out), limit_(limit) {}

  // False when the text grew beyond the limit or the budget stopped it (it
  // then holds a partial text).
  bool print(VMValue v, bool pr) {
    open(v, pr);
    return drain();
  }

  bool print_variant(const VariantInstance& inst, bool pr) {
    open_variant(inst, pr);
    return drain();
  }

 private:
  enum class Shape : uint8_t { Seq, Buffered, Variant };

  struct Frame {
    Shape shape;
    bool pr;                              // readable form for the children
    const char* sep;                      // between two children
    const char* close;                    // after the last child
    const SeqData* seq = nullptr;         // Shape::Seq
    const VariantInstance* inst = nullptr;  // Shape::Variant
    const VariantDef* def = nullptr;      // Shape::Variant: the field names
    size_t begin = 0;                     // Shape::Buffered: first item in buffer_
    size_t count = 0;
    size_t next = 0;
  };

  bool drain() {
    while (!frames_.empty()) {
      if (stopped_ || out_.size() > limit_ || !pay(vm_.heap.budget())) return false;
      Frame& f = frames_.back();
      if (f.next == f.count) {
        out_ += f.close;
        if (f.shape == Shape::Buffered) buffer_.resize(f.begin);
        frames_.pop_back();
        continue;
      }
      size_t i = f.next++;
      if (i > 0) out_ += f.sep;
      bool pr = f.pr;
      VMValue child = child_of(f, i);
      open(child, pr);  // may push a frame: f is not used after this
    }
    return !stopped_ && out_.size() <= limit_;
  }

  VMValue child_of(const Frame& f, size_t i) {
    switch (f.shape) {
      case Shape::Seq: return f.seq->data[i];
      case Shape::Buffered: return buffer_[f.begin + i];
      case Shape::Variant:
        out_ += vm_.interner.text(f.def->field_names[i]);
        out_ += ": ";
        return f.inst->fields[i];
    }
    return VMValue::nil();
  }

  // Writes a value that has no children, or the opening of one that has and
  // pushes its frame.
  void open(VMValue v, bool pr) {
    switch (v.tag()) {
      case VTag::Nil:
        if (pr) out_ += "nil";
        return;
      case VTag::Bool: out_ += v.b() ? "true" : "false"; return;
      case VTag::Int: out_ += std::to_string(v.i()); return;
      case VTag::Float: out_ += text::format_double(v.f()); return;
      case VTag::Ratio:
        out_ += std::to_string(v.numer());
        out_ += '/';
        out_ += std::to_string(v.denom());
        return;
      case VTag::Symbol: out_ += vm_.interner.text(v.id()); return;
      case VTag::Keyword:
        out_ += ':';
        out_ += vm_.interner.text(v.id());
        return;
      case VTag::NativeFn: out_ += "<native-fn>"; return;
      case VTag::HeapRef: open_object(v.key(), pr); return;
    }
  }

  void open_object(HeapKey key, bool pr) {
    const HeapObject* obj = vm_.heap.get(key);
    // A readable key box prints as what it holds; boxes may be chained.
    while (obj && pr) {
      const KeyBox* box = std::get_if<KeyBox>(obj);
      if (!box) break;
      if (!box->value.is_heap()) return open(box->value, pr);
      obj = vm_.heap.get(box->value.key());
    }
    if (!obj) {
      out_ += "<invalid>";
      return;
    }
    switch (kind_of(*obj)) {
      case HeapKind::String: return write_string(std::get<StringObj>(*obj).text.view(), pr);
      case HeapKind::Seq: return open_seq(std::get<SeqData>(*obj), pr);
      case HeapKind::Set: return open_set(std::get<SetObj>(*obj).set, pr);
      case HeapKind::Map: return open_map(std::get<MapObj>(*obj).map, pr);
      case HeapKind::Closure: out_ += "<fn>"; return;
      case HeapKind::ClosureTemplate: out_ += "<closure-template>"; return;
      case HeapKind::Continuation: out_ += "<continuation>"; return;
      case HeapKind::Atom: out_ += "<atom>"; return;
      case HeapKind::Optic: out_ += "<optic>"; return;
      case HeapKind::KeyBox: out_ += "<keybox>"; return;
      case HeapKind::Regex: out_ += "<regex>"; return;
      case HeapKind::Effect:
        out_ += "<effect #";
        out_ += std::to_string(std::get<Effect>(*obj).id);
        out_ += '>';
        return;
      case HeapKind::Variant: return open_variant(std::get<VariantInstance>(*obj), pr);
    }
  }

  // A string a chunk at a time, paying for each; a long one stops at the
  // limit or when the budget says stop.
  void write_string(std::string_view s, bool pr) {
    if (pr) out_ += '"';
    if (s.size() > kTextChunk && out_.capacity() - out_.size() < s.size())
      out_.reserve(std::max(out_.size() + s.size() + 2, 2 * out_.capacity()));
    for (size_t pos = 0; pos < s.size() && !stopped_ && out_.size() <= limit_; pos += kTextChunk) {
      std::string_view piece = s.substr(pos, kTextChunk);
      if (pr) {
        append_escaped(out_, piece);
      } else {
        out_ += piece;
      }
      if (s.size() > kTextChunk) stopped_ = !pay(vm_.heap.budget(), kTextChunkSteps);
    }
    if (pr) out_ += '"';
  }

  void open_seq(const SeqData& seq, bool pr) {
    bool list = seq.kind() == SeqKind::List;
    if (!pr) {
      out_ += "<seq>";
      return;
    }
    out_ += list ? "(" : "[";
    Frame f{Shape::Seq, pr, " ", list ? ")" : "]"};
    f.seq = &seq;
    f.count = seq.data.size();
    frames_.push_back(f);
  }

  void open_set(const VSet& set, bool pr) {
    if (!pr) {
      out_ += "<set>";
      return;
    }
    out_ += "#{";
    Frame f{Shape::Buffered, pr, " ", "}"};
    f.begin = buffer_.size();
    for (const VMValue& x : set) buffer_.push_back(x);
    f.count = set.size();
    frames_.push_back(f);
  }

  void open_map(const VMap& map, bool pr) {
    if (!pr) {
      out_ += "<map>";
      return;
    }
    out_ += "{";
    Frame f{Shape::Buffered, pr, " ", "}"};
    f.begin = buffer_.size();
    for (const auto& [k, v] : map) {
      buffer_.push_back(k);
      buffer_.push_back(v);
    }
    f.count = 2 * map.size();
    frames_.push_back(f);
  }

  void open_variant(const VariantInstance& inst, bool pr) {
    const TypeDef* type = vm_.type_registry.get(inst.type_id());
    if (!type || inst.variant_index() >= type->variants.size()) {
      out_ += "<unknown-variant>";
      return;
    }
    const VariantDef& def = type->variants[inst.variant_index()];
    out_ += '#';
    out_ += vm_.interner.text(type->name);
    out_ += '/';
    out_ += vm_.interner.text(def.name);
    if (inst.fields.empty()) return;
    out_ += '{';
    Frame f{Shape::Variant, pr, ", ", "}"};
    f.inst = &inst;
    f.def = &def;
    f.count = std::min(inst.fields.size(), def.field_names.size());
    frames_.push_back(f);
  }

  const VM& vm_;
  std::string& out_;
  size_t limit_;
  std::vector<Frame> frames_;
  std::vector<VMValue> buffer_;
  bool stopped_ = false;  // the budget said stop
};

std::string print(const VM& vm, VMValue v, bool pr) {
  std::string out;
  Printer(vm, out).print(v, pr);
  return out;
}

}  // namespace

std::string value_to_string(const VM& vm, VMValue v) { return print(vm, v, false); }

std::string value_to_pr_string(const VM& vm, VMValue v) { return print(vm, v, true); }

bool append_printed(const VM& vm, VMValue v, bool pr, std::string& out, size_t limit) {
  return Printer(vm, out, limit).print(v, pr);
}

std::string escape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_escaped(out, s);
  return out;
}

std::string variant_to_string(const VM& vm, const VariantInstance& inst, bool pr) {
  std::string out;
  Printer(vm, out).print_variant(inst, pr);
  return out;
}

}  // namespace qv
