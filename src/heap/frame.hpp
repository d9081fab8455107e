// The virtual machine's frame records: call frames, the handler stack's
// entries, and the guard that a handler clause's frame carries.
#pragma once
#include <cstdint>
#include <optional>

#include "heap/value.hpp"

namespace qv {

// Carried by the frame of a handler clause called for a performed effect.
struct HandlerGuard {
  HeapKey continuation_key;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t abort_ip = 0;  // after the handled body's PopHandler
};

struct CallFrame {
  uint32_t ip = 0;  // next instruction
  uint32_t fp = 0;  // stack index of local slot 0
  uint32_t proto_idx = 0;
  std::optional<HeapKey> closure;
  uint8_t arg_count = 0;
  std::optional<HandlerGuard> handler_guard;
  std::optional<uint32_t> return_at_ip;
  std::optional<uint32_t> cleanup_fp;
  std::optional<uint32_t> remask_handler_idx;
};

// One entry of the handler stack, pushed by PushHandler.
struct Handler {
  EffectId effect_id = 0;
  uint32_t handler_ip = 0;
  uint32_t handler_proto = 0;
  std::optional<HeapKey> handler_closure;
  std::optional<HeapKey> dispatch_table;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t install_prompt_sp = 0;
  uint32_t install_prompt_frame = 0;
  bool masked = false;
  uint32_t abort_ip = 0;
};

}  // namespace qv
