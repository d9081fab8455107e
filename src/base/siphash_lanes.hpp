// SipHash-1-3 under the zero key of many short messages at once. Each
// message is given as its whole 8-byte words and its last block (the 0 to 7
// bytes after them, little-endian, with the message's length in bytes in
// the top byte), as SipHasher13 would compress them; all the messages of one
// call have the same number of whole words. The hashes are SipHasher13's of
// the same bytes. Where the processor has wide vector registers, the
// messages go through them side by side.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

// words[j * stride + i] is word j of message i (j < nwords, i < count);
// last[i] is message i's last block; out[i] receives its hash.
void siphash13_many(const uint64_t* words, size_t nwords, size_t stride, const uint64_t* last, size_t count,
                    uint64_t* out);

// The last block of a message of `length` bytes whose final bytes (length
// % 8 of them) are the low bytes of `tail`.
constexpr uint64_t sip_last_block(uint64_t tail, uint64_t length) { return tail | (length << 56); }

}  // namespace qv
