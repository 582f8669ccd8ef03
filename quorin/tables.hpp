// The constant tables of RFC 1951 shared by the encoder and the decoder.
#pragma once

#include <cstdint>

namespace quorin {
namespace zlib {
namespace detail {

// Each index corresponds to a length code from 257 upward: the length is kLenBase[i] plus as many
// extra bits from the stream as kLenExtra[i] gives. For example, index 8 has base 11 with 1 extra
// bit and covers 11 and 12, and index 28 is exactly 258.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 0 to 29 work the same way, using kDistBase and kDistExtra.
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block header stores the code lengths of the code-length alphabet.
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Huffman codes are defined most significant bit first but packed into a stream read from the
// least significant bit. This returns the low len bits of code in reverse order and drops higher
// bits, e.g. 0b110 with len 3 gives 0b011, and len 0 gives 0.
inline uint32_t reverse_bits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace detail
}  // namespace zlib
}  // namespace quorin
