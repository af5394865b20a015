// Entropy decoding: Huffman decoding of blocks, the DC-only decoder of the
// 1/8 size and the MCU loop.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

// Decodes count MCUs as one restart interval (restarting the bit reader and
// the DC predictors first); a crop passes no pixels. 0, or -1 after a report.
// With a pipeline the MCUs are queued to it instead of written here.
struct Pipeline;
int runMcus(DecodeContext* ctx, uint32_t count, uint8_t* pixels, Pipeline* pipeline = nullptr);

void decodeMcu(DecodeContext* ctx);
void decodeMcuDcOnly(DecodeContext* ctx);

}  // namespace zurozuv
