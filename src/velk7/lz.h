// The LZW codec of the central-server exchange; the server applies the inverse, so every
// constant below is part of the wire format.
//
// Codes are 9 to 12 bits wide, packed least significant bit first: each code sits directly
// above the bits already pending, every complete byte goes out at once, and a final
// partial byte has its high bits zero. Codes 0-255 are bytes, 256 ends the data, 257 widens
// the code by one bit, 258 empties the dictionary and returns to 9 bits; dictionary codes
// run from 259 to 4095. Each new (prefix, byte) pair takes the next code while codes
// remain; at the first new pair after code 4095 was given, its prefix is emitted, then 258,
// and the dictionary starts afresh. Before emitting a code at or above 2^width - 1 the compressor
// widens (while width < 12). The reference coder keeps its dictionary in a 5021-slot hash table;
// the table's layout never shows in the output, so ours is laid out for speed.
//
// Both functions are reentrant; their tables live per call.
#ifndef DINERVA_VELK7_LZ_H_
#define DINERVA_VELK7_LZ_H_

#include "velk7/stream.h"

namespace dinerva {

enum LZResult : int {
  kLZOk = 0,
  kLZWriteRefused = 1,  // the destination did not take a write
  kLZCorrupt = 2,       // corrupt input, or the input ended before the end code
};

// Compresses `source` from its position to its end and appends the codes to
// `destination`. Empty input writes nothing. Returns kLZOk or kLZWriteRefused.
int LZCompress(Stream& source, Stream& destination);

// Decompresses from the position of `source` into `destination`. Returns kLZOk at the end
// code (or for an empty source), kLZWriteRefused, or kLZCorrupt. Input after the end code
// may have been read ahead. Whatever the input, output grows only by what its codes expand
// to; a code width beyond 16 bits counts as corrupt.
int LZDecompress(Stream& source, Stream& destination);

}  // namespace dinerva

#endif  // DINERVA_VELK7_LZ_H_
