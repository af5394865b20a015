// Lossless crop: the header rewrite, the crop branch of the MCU loop and the
// bit writer of the re-encoded data.
#pragma once

#include <cstdint>

#include "api/context.h"

// Run by the frame header parser when cropping, after the component list has
// been read and the layout classified (blocksWide, blocksHigh, samplingMode,
// width, height, componentCount, componentId, componentSampling,
// componentQuant are set, cropping is clear). Rounds the margins, refuses
// margins that keep no block, writes the new height, width and component list,
// sets cropping again and prepares the block walk. 0, or -1 after a report.
int rewriteFrameHeader(DecodeContext* ctx);

// The crop branch of the MCU loop, after the interval has been started.
int runCropMcus(DecodeContext* ctx, uint32_t count);

void putBit(DecodeContext* ctx, int bit);
