/*
 * Renumbers a compiled function's heap keys and prototype indices when it is merged into another
 * heap, looks up source spans by instruction, and prints the code as text. Both merge steps edit
 * the prototype in place: remap_heap_keys rewrites constants, and offset_proto_refs rewrites code
 * words and may append constants. Keys should be remapped first, because the appended constants
 * already hold keys of the destination heap. The disassembler only reads, and decodes each word
 * through the layout table of its opcode.
 */
#include "heap/prototype.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <limits>

#include "heap/opcode.hpp"

namespace qv {
namespace {

uint32_t clamp32(size_t x) {
  return x > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(x);
}

// An index past the constants yields a placeholder, so malformed code can still be printed.
std::string constant_text(const Prototype& p, size_t idx, const Interner* interner) {
  if (idx >= p.constants.size()) return "<no constant>";
  const VMValue& v = p.constants[idx];
  std::string s = debug_text(v);
  if (interner && (v.is_symbol() || v.is_keyword())) {
    s += ' ';
    s += interner->text(v.id());
  }
  return s;
}

std::string num(int64_t x) { return std::to_string(x); }

std::string operand_text(const Prototype& p, size_t ip, uint32_t w, const Interner* in) {
  DecodedWord d = decode(w);
  // The cast is unchecked and the layout lookup indexes a table with it, so the caller must have
  // ruled out invalid opcodes, as disassemble does.
  auto op = static_cast<OpCode>(d.op);
  uint16_t ab = arg_u16(w);
  switch (opcode_layout(op)) {
    case OperandLayout::None: return "";
    case OperandLayout::A: return num(d.a);
    case OperandLayout::AB: return num(ab);
    case OperandLayout::K: return num(ab) + " ; " + constant_text(p, ab, in);
    case OperandLayout::Jump:
      // The target counts from the next instruction: offset -4 at ip 10 prints 7.
      return num(arg_i16(w)) + " ; -> " + num(static_cast<int64_t>(ip) + 1 + arg_i16(w));
    case OperandLayout::AB_C: return num(ab) + " " + num(d.c);
    case OperandLayout::K_C: return num(ab) + " " + num(d.c) + " ; " + constant_text(p, ab, in);
    case OperandLayout::KA_KB_C:
      return num(d.a) + " " + num(d.b) + " " + num(d.c) + " ; " + constant_text(p, d.a, in) + " " +
             constant_text(p, d.b, in);
    case OperandLayout::A_B_C: return num(d.a) + " " + num(d.b) + " " + num(d.c);
  }
  return "";
}

// The text padded with spaces to at least width characters.
std::string padded(std::string_view text, size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

CompactSpan CompactSpan::from_span(const Span& s) {
  return {clamp32(s.start), clamp32(s.end), clamp32(s.line), clamp32(s.col), s.source_id};
}

Span CompactSpan::to_span() const { return Span{start, end, line, col, source_id}; }

std::optional<CompactSpan> Prototype::span_for_ip(uint32_t ip) const {
  // Finds the first entry past ip, so the one before it applies. With entries at 0, 5 and 9, ip 7
  // finds 9 and steps back to 5; among equal indices the last wins.
  auto it = std::upper_bound(spans.begin(), spans.end(), ip,
                             [](uint32_t x, const auto& entry) { return x < entry.first; });
  if (it == spans.begin()) return std::nullopt;
  return std::prev(it)->second;
}

void Prototype::remap_heap_keys(const KeyMap& map) {
  for (VMValue& c : constants) {
    if (!c.is_heap()) continue;
    // Each constant is looked up once, so a new key that equals some old key is not mapped again
    // within a call.
    if (auto it = map.find(c.key()); it != map.end()) c = VMValue::heap(it->second);
  }
}

Result<void, std::string> Prototype::offset_proto_refs(uint32_t base, const FarTemplate& far_template) {
  constexpr uint8_t kMakeClosure = static_cast<uint8_t>(OpCode::MakeClosure);
  size_t far = 0;
  // This pass only checks, so a failure here leaves code and constants untouched.
  for (uint32_t w : code) {
    if (decode(w).op != kMakeClosure) continue;
    // The sum is 64-bit so that a large base cannot wrap round to a small index.
    uint64_t target = uint64_t{base} + arg_u16(w);
    if (target <= 0xFFFF) continue;
    // Each far closure appends one constant, whose index must also fit 16 bits: with 65535
    // constants one more passes and a second fails.
    if (!far_template || target > UINT32_MAX || constants.size() + ++far > 0x10000)
      return fail("too many prototypes: prototype index " + std::to_string(target) + " does not fit in 16 bits");
  }
  for (uint32_t& w : code) {
    if (decode(w).op != kMakeClosure) continue;
    uint64_t target = uint64_t{base} + arg_u16(w);
    if (target <= 0xFFFF) {
      w = with_arg_u16(w, static_cast<uint16_t>(target));
      continue;
    }
    // Beyond the 16-bit operand the closure is made from a one-clause
    // template constant, which names its prototype with 32 bits.
    constants.push_back(VMValue::heap(far_template(arg_u16(w))));
    // The operand passed above is still unit-local: base 65530 and operand 10 give target 65540,
    // but far_template receives 10. Operand C carries over unchanged.
    w = encode_ab(OpCode::MakeMultiClosure, static_cast<uint16_t>(constants.size() - 1), decode(w).c);
  }
  return {};
}

std::string disassemble(const Prototype& proto, const Interner* interner) {
  std::string out;
  for (size_t ip = 0; ip < proto.code.size(); ++ip) {
    uint32_t w = proto.code[ip];
    out += padded(std::to_string(ip), 5);
    auto op = opcode_from_u8(decode(w).op);
    if (!op) {
      out += "<invalid opcode " + std::to_string(decode(w).op) + ">\n";
      continue;
    }
    std::string operands = operand_text(proto, ip, w, interner);
    out += operands.empty() ? std::string(opcode_name(*op)) : padded(opcode_name(*op), 17) + operands;
    out += '\n';
  }
  return out;
}

}  // namespace qv
