// The text form of a Value, the one that agent-mode text output shows, and
// the same text written straight from a machine value.
#include "embed/value_display.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "embed/value.hpp"
#include "embed/vm_convert.hpp"

namespace qv::embed {
namespace {

// A whole finite number gets ".0" ("1.0", "-0.0", "1000000000000000000000.0").
void write_float(std::string& out, double d) {
  out += text::format_double(d);
  if (d - std::trunc(d) == 0) out += ".0";
}

template <class Range, class Write>
void write_joined(std::string& out, const Range& r, const char* sep, Write write) {
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += sep;
    first = false;
    write(e);
  }
}

}  // namespace

void Value::write_to(std::string& out) const {
  switch (kind()) {
    case Kind::Nil: out += "nil"; return;
    case Kind::Bool: out += as_bool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(as_int()); return;
    case Kind::Float: write_float(out, as_float()); return;
    case Kind::Ratio:
      out += std::to_string(as_ratio().numer);
      out += '/';
      out += std::to_string(as_ratio().denom);
      return;
    case Kind::String:
      out += '"';
      out += text().view();
      out += '"';
      return;
    case Kind::Keyword:
      out += ':';
      out += text().view();
      return;
    case Kind::Symbol: out += text().view(); return;
    case Kind::List:
    case Kind::Vector:
      out += kind() == Kind::List ? '(' : '[';
      write_joined(out, items(), " ", [&](const Value& e) { e.write_to(out); });
      out += kind() == Kind::List ? ')' : ']';
      return;
    case Kind::Map:
      out += '{';
      write_joined(out, as_map(), ", ", [&](const auto& entry) {
        entry.first.write_to(out);
        out += ' ';
        entry.second.write_to(out);
      });
      out += '}';
      return;
    case Kind::Set:
      out += "#{";
      write_joined(out, as_set(), " ", [&](const Value& e) { e.write_to(out); });
      out += '}';
      return;
    case Kind::Regex:
      out += "#\"";
      out += as_regex()->pattern();
      out += '"';
      return;
    case Kind::Opaque:
      out += "#<";
      out += opaque_name();
      out += '>';
      return;
  }
}

std::string Value::to_string() const {
  std::string out;
  write_to(out);
  return out;
}

namespace {

// The deepest nesting of collections below v, v itself counting 0 when it
// is one. v came out of from_vm, so it is at most kMaxNesting deep.
uint32_t nesting_below(const Value& v) {
  uint32_t deepest = 0;
  auto below = [&](const Value& e) {
    if (e.kind() >= Value::Kind::List && e.kind() <= Value::Kind::Set) deepest = std::max(deepest, nesting_below(e) + 1);
  };
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Vector:
      for (const Value& e : v.items()) below(e);
      break;
    case Value::Kind::Map:
      for (const auto& [k, x] : v.as_map()) {
        below(k);
        below(x);
      }
      break;
    case Value::Kind::Set:
      for (const Value& e : v.as_set()) below(e);
      break;
    default: break;
  }
  return deepest;
}

// Sequences and strings are written in place; any other value through its
// from_vm copy, which keeps what that copy does to it (a map's entries in
// the copy's order, keys that copy to equal values merged, the names of
// opaque objects).
class Display {
 public:
  Display(const VM& vm, std::string& out, StepBudget* budget) : vm_(vm), out_(out), payer_(budget), budget_(budget) {}

  DisplayOutcome write(VMValue v, uint32_t depth) {
    if (!payer_.step()) return DisplayOutcome::Stopped;
    const HeapObject* obj = v.is_heap() ? vm_.heap.get(v.key()) : nullptr;
    if (obj && kind_of(*obj) == HeapKind::String) return string(std::get<StringObj>(*obj).text.view());
    if (obj && kind_of(*obj) == HeapKind::Seq) return seq(std::get<SeqData>(*obj), depth);
    return copied(v, obj, depth);
  }

 private:
  DisplayOutcome string(std::string_view text) {
    if (!pay_text(text.size())) return DisplayOutcome::Stopped;
    out_ += '"';
    out_ += text;
    out_ += '"';
    return DisplayOutcome::Written;
  }

  DisplayOutcome seq(const SeqData& seq, uint32_t depth) {
    if (depth >= kMaxNesting) return DisplayOutcome::TooDeep;
    bool list = seq.kind() == SeqKind::List;
    out_ += list ? '(' : '[';
    bool first = true;
    for (const VMValue& e : seq.data) {
      if (!first) out_ += ' ';
      first = false;
      if (auto r = write(e, depth + 1); r != DisplayOutcome::Written) return r;
    }
    out_ += list ? ')' : ']';
    return DisplayOutcome::Written;
  }

  DisplayOutcome copied(VMValue v, const HeapObject* obj, uint32_t depth) {
    auto c = from_vm(vm_, v);
    if (!c) return DisplayOutcome::TooDeep;
    bool collection = obj && (kind_of(*obj) == HeapKind::Map || kind_of(*obj) == HeapKind::Set);
    if (collection) {
      // The copy began at depth 0 here; the whole value's copy would have
      // met this collection at `depth`.
      if (depth + nesting_below(*c) >= kMaxNesting) return DisplayOutcome::TooDeep;
    }
    size_t before = out_.size();
    c->write_to(out_);
    return pay_text(out_.size() - before) ? DisplayOutcome::Written : DisplayOutcome::Stopped;
  }

  // Pays for text written or copied: a step for every kStepBytes bytes.
  bool pay_text(size_t bytes) {
    return pay(budget_, static_cast<uint32_t>(std::min<size_t>(bytes / kStepBytes, uint32_t{1} << 24)));
  }

  const VM& vm_;
  std::string& out_;
  CountingPayer payer_;
  StepBudget* budget_;
};

}  // namespace

DisplayOutcome write_display(const VM& vm, VMValue v, std::string& out, StepBudget* budget) {
  return Display(vm, out, budget).write(v, 0);
}

}  // namespace qv::embed
