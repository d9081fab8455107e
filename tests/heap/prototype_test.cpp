// The instruction word, the opcode table and the prototype's span table.
#include <gtest/gtest.h>

#include "base/interner.hpp"
#include "heap/opcode.hpp"
#include "heap/prototype.hpp"

namespace qv {
namespace {

// Checks how instructions are packed into 32-bit words, how opcode numbers map to names, and how a
// Prototype finds spans and prints its code. A word keeps the opcode in its low byte and the
// operands a, b and c in the bytes above. a and b also serve as one 16-bit argument, low byte
// first, read unsigned by arg_u16 or signed by arg_i16. The disassembler relies on all of this
// when it prints operands, constants and jump targets.
TEST(InstructionWord, EncodeAndDecode) {
  uint32_t w = encode_ab(OpCode::Const, 300);
  DecodedWord d = decode(w);
  EXPECT_EQ(d.op, 0);
  // 300 is 0x012C: the low byte 0x2C lands in a and the high byte 0x01 in b.
  EXPECT_EQ(d.a, 0x2C);
  EXPECT_EQ(d.b, 0x01);
  EXPECT_EQ(d.c, 0);
  EXPECT_EQ(arg_u16(w), 300);

  uint32_t p = encode(OpCode::PerformOp, 1, 2, 3);
  EXPECT_EQ(p, 39u | (1u << 8) | (2u << 16) | (3u << 24));
  d = decode(p);
  EXPECT_EQ(d.a, 1);
  EXPECT_EQ(d.b, 2);
  EXPECT_EQ(d.c, 3);
}

TEST(InstructionWord, SignedJumpOffsets) {
  // A jump at 0 to 2 skips one instruction: offset 1. A jump to itself: -1.
  uint32_t forward = encode_ab(OpCode::Jump, static_cast<uint16_t>(int16_t{1}));
  uint32_t self = encode_ab(OpCode::Jump, static_cast<uint16_t>(int16_t{-1}));
  EXPECT_EQ(arg_i16(forward), 1);
  EXPECT_EQ(arg_i16(self), -1);
  EXPECT_EQ(decode(self).a, 0xFF);
  EXPECT_EQ(decode(self).b, 0xFF);
  // The lowest 16-bit offset: the top bit must be read back as a sign, not as 32768.
  EXPECT_EQ(arg_i16(encode_ab(OpCode::Jump, 0x8000)), -32768);
}

TEST(OpCodes, TableOrderAndNames) {
  // 45 is the last valid opcode, so 46 is the first number that must be refused.
  EXPECT_EQ(opcode_from_u8(45), OpCode::ConjOwned);
  EXPECT_EQ(opcode_from_u8(46), std::nullopt);
  EXPECT_EQ(opcode_from_u8(255), std::nullopt);
  struct Case {
    uint8_t code;
    std::string_view name;
  };
  const Case cases[] = {{0, "Const"},        {9, "DefGlobal"},   {23, "Jump"},
                        {29, "MakeClosure"}, {35, "PushHandler"}, {39, "PerformOp"},
                        {40, "CallNative"},  {41, "GetGlobalSlot"}, {42, "MakeVariant"},
                        {43, "SetLocalToken"}, {44, "AssocOwned"}, {45, "ConjOwned"}};
  // The optional is dereferenced unchecked, so the table may list only valid codes.
  for (const Case& c : cases) EXPECT_EQ(opcode_name(*opcode_from_u8(c.code)), c.name);
}

CompactSpan at(uint32_t start) { return CompactSpan{start, start + 1, 0, start, std::nullopt}; }

TEST(Prototype, SpanForIp) {
  Prototype p;
  // Each entry pairs the first ip it covers with a span. The lookup takes the last entry whose ip
  // is not above the one asked for: at 0 two entries tie and the later wins, 2 still belongs to
  // them, and 7 lies past the last start.
  p.spans = {{0, at(10)}, {0, at(11)}, {3, at(12)}};
  EXPECT_EQ(p.span_for_ip(0), at(11));
  EXPECT_EQ(p.span_for_ip(2), at(11));
  EXPECT_EQ(p.span_for_ip(3), at(12));
  EXPECT_EQ(p.span_for_ip(7), at(12));
  // Nothing covers an ip before the first entry.
  p.spans = {{2, at(10)}};
  EXPECT_EQ(p.span_for_ip(1), std::nullopt);
  p.spans.clear();
  EXPECT_EQ(p.span_for_ip(0), std::nullopt);
}

TEST(Prototype, CompactSpanConvertsFieldByField) {
  // Five different numbers, so two swapped fields would show.
  Span s{5, 9, 2, 3, 7u};
  CompactSpan c = CompactSpan::from_span(s);
  EXPECT_EQ(c, (CompactSpan{5, 9, 2, 3, 7u}));
  EXPECT_EQ(c.to_span(), s);
}

TEST(Prototype, Disassemble) {
  Interner in;
  Prototype p;
  p.constants = {VMValue::integer(7), VMValue::symbol(in.intern("x"))};
  // Jump targets count from the next instruction: the jump at 2 with offset -3 goes to 2 + 1 - 3 =
  // 0. The final raw 46 is no opcode and must be printed as such rather than stop the listing.
  p.code = {encode_ab(OpCode::Const, 0), encode_ab(OpCode::DefGlobal, 1),
            encode_ab(OpCode::JumpIfFalse, static_cast<uint16_t>(int16_t{-3})),
            encode(OpCode::Return), encode(OpCode::AssocOwned, 4, 0, 3), 46};
  EXPECT_EQ(disassemble(p, &in),
            "0    Const            0 ; 7\n"
            "1    DefGlobal        1 ; sym(1) x\n"
            "2    JumpIfFalse      -3 ; -> 0\n"
            "3    Return\n"
            "4    AssocOwned       4 0 3\n"
            "5    <invalid opcode 46>\n");
}

}  // namespace
}  // namespace qv
