// The fused MCU loops of the serial scan decode (runs.cpp). Each decodes and
// writes up to count MCUs into the bitmap at pixels, the reader standing at
// an MCU, stopping once the bitmap is complete: 0, or -1 after a report.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// Every other scan, and the 1/8 size: MCU by MCU.
int decodeOtherRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels);

// A grey scan (one block per MCU) at full, half and quarter size, as many
// blocks to each transform call as the widest transform takes (two, or four
// at full and half size with AVX-512). Each MCU is decoded into the slot
// after the one before; the position steps (and reports) right after each
// MCU as always, and the held MCUs are written once the batch is complete
// and at every way out, so only the moment their pixels are stored changes,
// which nothing can see before the call returns.
int decodeGreyRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels);

// A colour scan of one block per component and MCU (4:4:4) at full and half
// size, when colourRunFits: the twelve blocks of four MCUs go to the
// transforms together, three four-block calls, where one MCU at a time takes
// a four-block call for its three blocks, or a pair and a single. The
// position steps and reports after each MCU, and the held MCUs are written
// at every way out, as in decodeGreyRun.
int decodeColourRun(DecodeContext* ctx, uint32_t count, uint8_t* pixels);
bool colourRunFits(const DecodeContext* ctx);

// One MCU into mcuBuffer, dequantised and transformed (the band workers
// write it): a failure shows in errorCode.
void decodeMcu(DecodeContext* ctx);

}  // namespace zurozuv
