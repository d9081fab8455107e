// The instruction word and its 46 opcodes.
//
//   31        24 23        16 15         8 7          0
//  +------------+------------+------------+------------+
//  | operand C  | operand B  | operand A  |   opcode   |
//  +------------+------------+------------+------------+
//               \___ 16-bit operand AB = A + B*256 ___/
//
// AB is read unsigned (arg_u16) or as two's complement (arg_i16, jump
// offsets, counted from the instruction after the jump).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// How an instruction's operands are laid out and read.
enum class OperandLayout : uint8_t {
  None,
  A,       // A: a count, slot or upvalue index
  AB,      // AB: a count, global slot or type-free 16-bit number
  K,       // AB: a constant index
  Jump,    // AB signed: a jump offset
  AB_C,    // AB: an index (prototype, native, type); C: a count or variant
  K_C,     // AB: a constant index; C: a count
  KA_KB_C, // A, B: constant indices; C: a count
  A_B_C    // A, B: slots; C: a count
};

// The opcode list: name and operand layout, in code order.
//
// The last three make the loops that accumulate into one map or vector
// change it in place (the compiler proves that the loop slot is the only
// reference to what the loop's own calls made):
//   SetLocalToken a b   SetLocal a, and slot b takes a fresh ownership token
//                       (at the loop's entry, once per activation).
//   AssocOwned t s n    CallNative of assoc with n arguments, except that a
//   ConjOwned t s n     map (vector) owned by the token in slot t changes in
//                       place, and a new one the native makes gets owned;
//                       s is the loop slot that holds it (which the GC-stress
//                       build's check allows as a holder).
#define QV_OPCODES(X)        \
  X(Const, K)                \
  X(Pop, None)               \
  X(Dup, None)               \
  X(GetLocal, A)             \
  X(SetLocal, A)             \
  X(GetUpvalue, A)           \
  X(SetUpvalue, A)           \
  X(GetGlobal, K)            \
  X(SetGlobal, K)            \
  X(DefGlobal, K)            \
  X(Add, None)               \
  X(Sub, None)               \
  X(Mul, None)               \
  X(Div, None)               \
  X(Rem, None)               \
  X(Neg, None)               \
  X(Eq, None)                \
  X(Ne, None)                \
  X(Lt, None)                \
  X(Le, None)                \
  X(Gt, None)                \
  X(Ge, None)                \
  X(Not, None)               \
  X(Jump, Jump)              \
  X(JumpIfFalse, Jump)       \
  X(JumpIfTrue, Jump)        \
  X(Call, A)                 \
  X(TailCall, A)             \
  X(Return, None)            \
  X(MakeClosure, AB_C)       \
  X(MakeMultiClosure, K_C)   \
  X(MakeList, AB)            \
  X(MakeVector, AB)          \
  X(MakeMap, AB)             \
  X(MakeSet, AB)             \
  X(PushHandler, K)          \
  X(PopHandler, None)        \
  X(Perform, K_C)            \
  X(Resume, None)            \
  X(PerformOp, KA_KB_C)      \
  X(CallNative, AB_C)        \
  X(GetGlobalSlot, AB)       \
  X(MakeVariant, AB_C)       \
  X(SetLocalToken, A_B_C)    \
  X(AssocOwned, A_B_C)       \
  X(ConjOwned, A_B_C)

enum class OpCode : uint8_t {
#define QV_OPCODE_ENUM(name, layout) name,
  QV_OPCODES(QV_OPCODE_ENUM)
#undef QV_OPCODE_ENUM
};

inline constexpr uint8_t kOpCodeCount = 0
#define QV_OPCODE_COUNT(name, layout) +1
    QV_OPCODES(QV_OPCODE_COUNT)
#undef QV_OPCODE_COUNT
    ;
static_assert(kOpCodeCount == 46);
static_assert(static_cast<uint8_t>(OpCode::MakeClosure) == 29);

constexpr std::string_view opcode_name(OpCode op) {
  constexpr std::string_view names[] = {
#define QV_OPCODE_NAME(name, layout) #name,
      QV_OPCODES(QV_OPCODE_NAME)
#undef QV_OPCODE_NAME
  };
  return names[static_cast<uint8_t>(op)];
}

constexpr OperandLayout opcode_layout(OpCode op) {
  constexpr OperandLayout layouts[] = {
#define QV_OPCODE_LAYOUT(name, layout) OperandLayout::layout,
      QV_OPCODES(QV_OPCODE_LAYOUT)
#undef QV_OPCODE_LAYOUT
  };
  return layouts[static_cast<uint8_t>(op)];
}

// The opcode of a byte; none above 45.
constexpr std::optional<OpCode> opcode_from_u8(uint8_t b) {
  if (b >= kOpCodeCount) return std::nullopt;
  return static_cast<OpCode>(b);
}

struct DecodedWord {
  uint8_t op, a, b, c;
};

constexpr uint32_t encode(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0) {
  return uint32_t{static_cast<uint8_t>(op)} | (uint32_t{a} << 8) | (uint32_t{b} << 16) |
         (uint32_t{c} << 24);
}
// The same with a 16-bit operand AB (a signed offset is passed as its two's
// complement, static_cast<uint16_t>(offset)).
constexpr uint32_t encode_ab(OpCode op, uint16_t ab, uint8_t c = 0) {
  return encode(op, static_cast<uint8_t>(ab & 0xFF), static_cast<uint8_t>(ab >> 8), c);
}

constexpr DecodedWord decode(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}
constexpr uint16_t arg_u16(uint32_t w) { return static_cast<uint16_t>((w >> 8) & 0xFFFF); }
constexpr int16_t arg_i16(uint32_t w) { return static_cast<int16_t>(arg_u16(w)); }
// The word with its AB operand replaced.
constexpr uint32_t with_arg_u16(uint32_t w, uint16_t ab) {
  return (w & 0xFF0000FFu) | (uint32_t{ab} << 8);
}

}  // namespace qv
