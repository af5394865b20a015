// Colour reduction of the 24-bit intermediate bitmap: the box-splitting
// palette and the dithered mapping to 8 bits per pixel. The histogram's
// count and the nearest-colour search's loops over the palette are kernels
// (kernels/histogram.cpp, nearest_colour.cpp); the dithered mapping keeps its
// SSE2 form in its sweep, whose state it shares.
#pragma once

#include "core/context.h"

namespace zurozuv {

// Chooses at most maxColours colours from the intermediate bitmap in hBitmap,
// using the histogram in hHistogram, which it frees; leaves the colour map in hColourMap.
// 0, or -1 after a report.
int buildPalette(DecodeContext* ctx, int maxColours);

// Maps the intermediate bitmap to the palette in place with error diffusion
// and shrinks the block to 8 bits per pixel. 0, or -1 after a report.
int ditherToPalette(DecodeContext* ctx);

}  // namespace zurozuv
