// Entropy decoding: Huffman decoding of blocks, the DC-only decoder of the
// 1/8 size and the MCU loop.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// Decodes count MCUs as one restart interval (restarting the bit reader and
// the DC predictors first); a crop passes no pixels. 0, or -1 after a report.
int runMcus(DecodeContext* ctx, uint32_t count, uint8_t* pixels);

void decodeMcu(DecodeContext* ctx);
void decodeMcuDcOnly(DecodeContext* ctx);

// The steps of AC symbols: r + 1 (1..16) for a coefficient after r zeros,
// and these two.
inline constexpr int kStepSixteenZeros = 0x40;
inline constexpr int kStepEnd = 0x80;  // every other symbol of size 0

// Fills huffCombined[table] from the decoding tables of table (0..3 DC,
// 4..7 AC) once they are built: for every prefix whose code completes within
// kCombinedBits bits together with all its additional bits, the bits used,
// the symbol (DC) or its step (AC) and the extended value. Every other prefix (longer codes,
// corrupt codes, DC categories above 15) gets 0 and takes the general path.
void buildCombinedLookup(DecodeContext* ctx, int table);

}  // namespace zurozuv
