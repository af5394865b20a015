// Box splitting divides the colour cube into boxes of 15-bit cells. It starts
// from the smallest box around every occupied cell and keeps cutting one box
// at the middle of its longest side (not at the median of its colours) until
// the palette is full or every box holds a single colour. While there are few
// boxes, the one with the most distinct colours is cut, so that busy regions
// get their share; once half the palette is used, the one that spans the most
// space is cut, so that no large box leaves its colours far from its mean.
// After every cut both halves shrink to the cells actually occupied.
#include <algorithm>

#include "quantize/quantize_internal.h"

namespace zurozuv {

namespace {

bool anyOccupied(const uint16_t* histogram, int r0, int r1, int g0, int g1, int b0, int b1) {
    for (int r = r0; r <= r1; ++r) {
        for (int g = g0; g <= g1; ++g) {
            const uint16_t* line = histogram + (r << 10) + (g << 5);
            for (int b = b0; b <= b1; ++b) {
                if (line[b] != 0) return true;
            }
        }
    }
    return false;
}

int32_t occupiedCells(const uint16_t* histogram, const ColourBox& box) {
    int32_t n = 0;
    for (int r = box.rMin; r <= box.rMax; ++r) {
        for (int g = box.gMin; g <= box.gMax; ++g) {
            const uint16_t* line = histogram + (r << 10) + (g << 5);
            for (int b = box.bMin; b <= box.bMax; ++b) n += line[b] != 0 ? 1 : 0;
        }
    }
    return n;
}

void updateSpread(ColourBox& box) {
    const int dr = box.rMax - box.rMin;
    const int dg = box.gMax - box.gMin;
    const int db = box.bMax - box.bMin;
    box.spread = static_cast<int16_t>(dr * dr + dg * dg + db * db);
}

// Tightens the box around its occupied cells, one axis after the other, each
// search confined to the ranges already found. An empty box keeps its bounds.
void shrinkBox(const uint16_t* histogram, ColourBox& box, bool countColoursToo) {
    int rLo = box.rMin;
    while (rLo <= box.rMax && !anyOccupied(histogram, rLo, rLo, box.gMin, box.gMax, box.bMin, box.bMax)) ++rLo;
    if (rLo <= box.rMax) {
        int rHi = box.rMax;
        while (!anyOccupied(histogram, rHi, rHi, box.gMin, box.gMax, box.bMin, box.bMax)) --rHi;
        int gLo = box.gMin;
        while (!anyOccupied(histogram, rLo, rHi, gLo, gLo, box.bMin, box.bMax)) ++gLo;
        int gHi = box.gMax;
        while (!anyOccupied(histogram, rLo, rHi, gHi, gHi, box.bMin, box.bMax)) --gHi;
        int bLo = box.bMin;
        while (!anyOccupied(histogram, rLo, rHi, gLo, gHi, bLo, bLo)) ++bLo;
        int bHi = box.bMax;
        while (!anyOccupied(histogram, rLo, rHi, gLo, gHi, bHi, bHi)) --bHi;
        box.rMin = static_cast<int16_t>(rLo);
        box.rMax = static_cast<int16_t>(rHi);
        box.gMin = static_cast<int16_t>(gLo);
        box.gMax = static_cast<int16_t>(gHi);
        box.bMin = static_cast<int16_t>(bLo);
        box.bMax = static_cast<int16_t>(bHi);
    }
    updateSpread(box);
    if (countColoursToo) box.colourCount = occupiedCells(histogram, box);
}

// The box to cut next, or -1 when none can be cut. The first box wins a tie.
int chooseBox(const DecodeContext* ctx, int maxColours) {
    int chosen = -1;
    if (2 * ctx->boxCount > maxColours) {
        for (int i = 0; i < ctx->boxCount; ++i) {
            const ColourBox& box = ctx->boxes[i];
            if (box.spread > 0 && (chosen < 0 || box.spread > ctx->boxes[chosen].spread)) chosen = i;
        }
    } else {
        for (int i = 0; i < ctx->boxCount; ++i) {
            const ColourBox& box = ctx->boxes[i];
            if (box.colourCount > 1 && box.spread > 0 &&
                (chosen < 0 || box.colourCount > ctx->boxes[chosen].colourCount)) {
                chosen = i;
            }
        }
    }
    return chosen;
}

}  // namespace

void splitBoxes(DecodeContext* ctx, const uint16_t* histogram, int maxColours) {
    // The colour map holds index + 1 in a byte, so 255 entries at most.
    maxColours = std::min(maxColours, static_cast<int>(kMaxMapValue));
    ctx->boxCount = 1;
    ColourBox& whole = ctx->boxes[0];
    whole = ColourBox{0, 0, 0, 31, 31, 31, 0, 0};
    shrinkBox(histogram, whole, true);

    while (ctx->boxCount < maxColours) {
        const int chosen = chooseBox(ctx, maxColours);
        if (chosen < 0) break;
        ColourBox& lower = ctx->boxes[chosen];
        ColourBox& upper = ctx->boxes[ctx->boxCount];
        const int lr = lower.rMax - lower.rMin + 1;
        const int lg = lower.gMax - lower.gMin + 1;
        const int lb = lower.bMax - lower.bMin + 1;
        upper = lower;
        // Red wins a tie over green and blue, green over blue.
        int16_t* lowerMax;
        int16_t* upperMin;
        int length;
        if (lr >= lg && lr >= lb) {
            lowerMax = &lower.rMax;
            upperMin = &upper.rMin;
            length = lr;
        } else if (lg >= lr && lg >= lb) {
            lowerMax = &lower.gMax;
            upperMin = &upper.gMin;
            length = lg;
        } else {
            lowerMax = &lower.bMax;
            upperMin = &upper.bMin;
            length = lb;
        }
        // The lower part keeps the odd plane: 5 planes split as 3 and 2.
        *lowerMax = static_cast<int16_t>(*lowerMax - length / 2);
        *upperMin = static_cast<int16_t>(*lowerMax + 1);
        shrinkBox(histogram, lower, false);
        shrinkBox(histogram, upper, true);
        lower.colourCount -= upper.colourCount;
        ++ctx->boxCount;
    }
}

}  // namespace zurozuv
