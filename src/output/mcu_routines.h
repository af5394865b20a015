// The output routines of one MCU, one per layout and scale, and the stepping
// of the output position that they share.
//
// The position moves along an MCU row by the MCU's width in output pixels;
// once it reaches the output width it returns to column 0 and drops by the
// MCU's height. A progress report follows each completed MCU row while rows
// remain, never the step that completes the bitmap. At 1/8 size the routines
// write through rowPtr, which follows the position so that no row address is
// computed per MCU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"

namespace zurozuv {

inline void stepOutput(DecodeContext* ctx, int32_t stepX, int32_t stepY) {
    ctx->outX += stepX;
    if (ctx->outX < ctx->width) return;
    ctx->outX = 0;
    ctx->outY -= stepY;
    if (ctx->outY >= 0) reportProgress(ctx);
}

// The 1/8 size form: rowPtr moves with the position; at the start of a new
// MCU row it is set afresh from the row number, the one product per row.
inline void stepOutputDirect(DecodeContext* ctx, uint8_t* pixels, int32_t stepX, int32_t stepY, int32_t pixelBytes,
                             uint32_t stride) {
    ctx->outX += stepX;
    ctx->rowPtr += stepX * pixelBytes;
    if (ctx->outX < ctx->width) return;
    ctx->outX = 0;
    ctx->outY -= stepY;
    if (ctx->outY >= 0) {
        ctx->rowPtr = pixels + static_cast<size_t>(ctx->outY) * stride;
        reportProgress(ctx);
    }
}

// Grey frames (one block per MCU).
void outputGreyFull(DecodeContext* ctx, uint8_t* pixels);
void outputGreyHalf(DecodeContext* ctx, uint8_t* pixels);
void outputGreyQuarter(DecodeContext* ctx, uint8_t* pixels);
void outputGreyEighth(DecodeContext* ctx, uint8_t* pixels);

// Colour frames into the 24-bit intermediate.
void outputH2V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputH2V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputH2V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputH2V1Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputH2V2Full(DecodeContext* ctx, uint8_t* pixels);
void outputH2V2Half(DecodeContext* ctx, uint8_t* pixels);
void outputH2V2Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputH2V2Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputH1V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputH1V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputH1V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputH1V1Eighth(DecodeContext* ctx, uint8_t* pixels);
// The full- or half-size output of one 4:4:4 MCU whose luma, Cb and Cr blocks
// lie one after the other at blocks, at the position (x, y), which does not
// move.
void writeHeldH1V1(DecodeContext* ctx, uint8_t* pixels, const int16_t* blocks, int32_t x, int32_t y);

// Colour frames decoded as luma alone into the 8-bit grey bitmap.
void outputLumaH2V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V1Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V2Full(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V2Half(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V2Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH2V2Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH1V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH1V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH1V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputLumaH1V1Eighth(DecodeContext* ctx, uint8_t* pixels);

// RGB frames: the three samples straight into the 24-bit intermediate, or
// with option 0x04 their grey level into the 8-bit grey bitmap. The second
// and third components are replicated over the first's pixels as chroma is.
void outputRgbH2V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V1Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V2Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V2Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V2Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH2V2Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH1V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH1V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH1V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbH1V1Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V1Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V2Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V2Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V2Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH2V2Eighth(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH1V1Full(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH1V1Half(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH1V1Quarter(DecodeContext* ctx, uint8_t* pixels);
void outputRgbGreyH1V1Eighth(DecodeContext* ctx, uint8_t* pixels);
// writeHeldH1V1 for an RGB frame.
void writeHeldRgbH1V1(DecodeContext* ctx, uint8_t* pixels, const int16_t* blocks, int32_t x, int32_t y);

}  // namespace zurozuv
