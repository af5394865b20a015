// Dequantisation and the choice of transform by output scale.
//
// Only the coefficients that the scale's transform reads are dequantised, and
// at the reduced sizes they are divided on the way by the factor that the full
// transform would divide by at its end. A block without any AC coefficient is
// flat, so it is filled with its DC value instead of being transformed.
// Products keep their low 16 bits, as 16-bit multiplication does.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "idct/idct.h"
#include "kernels/kernels.h"

namespace zurozuv {

namespace {

inline int16_t product(int16_t coefficient, int16_t q) { return static_cast<int16_t>(coefficient * q); }

// The block is a slot of the MCU buffer and the table lives in the context,
// so they never overlap; saying so lets the compiler multiply in vectors.
void dequantizeAll(int16_t* __restrict block, const int16_t* __restrict q) {
    for (int i = 0; i < 64; ++i) block[i] = product(block[i], q[i]);
}

// The 4x4 corner that the half-size transform reads, divided by 4 on the way.
[[gnu::always_inline]] inline void dequantizeHalf(int16_t* __restrict block, const int16_t* __restrict q) {
    for (int u = 0; u < 4; ++u)
        for (int v = 0; v < 4; ++v) {
            const int i = 8 * u + v;
            block[i] = static_cast<int16_t>(product(block[i], q[i]) >> 2);
        }
}

}  // namespace

namespace {

// Dequantises the block as far as the scale needs; true when it then needs
// the scale's transform, false when it is done (flat, or not wanted). Made
// per scale, so that a loop over the blocks of an MCU or a batch of MCUs
// decides the scale once.
template <int scale>
[[gnu::always_inline]] inline bool prepareAt(const DecodeContext* ctx, int16_t* block, int c, bool anyAcNonZero) {
    // A component not wanted keeps its coefficients; the colour output reads
    // them as they are.
    if (ctx->componentWanted[static_cast<size_t>(c)] == 0) return false;
    // Only four tables exist; the mask keeps a stray table number inside them.
    const int16_t* q = ctx->quantTables[ctx->componentQuant[static_cast<size_t>(c)] & 3u].data();
    if (anyAcNonZero) {
        // A zero coefficient stays zero under every product and shift, so
        // multiplying it too changes nothing and keeps the loops branch-free.
        if constexpr (scale == 0) {
            dequantizeAll(block, q);
        } else if constexpr (scale == 1) {
            dequantizeHalf(block, q);
        } else {
            for (int i : {0, 1, 8, 9}) block[i] = static_cast<int16_t>(product(block[i], q[i]) >> 3);
        }
        return true;
    }
    fillFlatBlock(block, scale, static_cast<int16_t>(product(block[0], q[0]) >> 3));
    return false;
}

bool prepareBlock(const DecodeContext* ctx, int16_t* block, int c, bool anyAcNonZero) {
    switch (ctx->scaleShift) {
        case 0: return prepareAt<0>(ctx, block, c, anyAcNonZero);
        case 1: return prepareAt<1>(ctx, block, c, anyAcNonZero);
        case 2: return prepareAt<2>(ctx, block, c, anyAcNonZero);
        default: return false;
    }
}

// The blocks of a batch that need the transform, after prepareAt.
template <int scale>
int prepareBlocks(const DecodeContext* ctx, int16_t* blocks, int count, const uint8_t* components,
                  const bool* anyAcNonZero, int16_t** pending) {
    int n = 0;
    for (int b = 0; b < count && b < kMaxTransformBlocks; ++b) {
        int16_t* block = blocks + 64 * b;
        if (prepareAt<scale>(ctx, block, components[b], anyAcNonZero[b])) pending[n++] = block;
    }
    return n;
}

void transform(int scale, int16_t* block) {
    switch (scale) {
        case 0: idct8x8(block); break;
        case 1: idct4x4(block); break;
        case 2: idct2x2(block); break;
        default: break;
    }
}

}  // namespace

void dequantizeBlock(const DecodeContext* ctx, int16_t* block, int c, bool anyAcNonZero) {
    if (prepareBlock(ctx, block, c, anyAcNonZero)) transform(ctx->scaleShift, block);
}

void dequantizeBlocks(const DecodeContext* ctx, int16_t* blocks, int count, const uint8_t* components,
                      const bool* anyAcNonZero) {
    int16_t* pending[kMaxTransformBlocks];
    int n = 0;
    switch (ctx->scaleShift) {
        case 0: n = prepareBlocks<0>(ctx, blocks, count, components, anyAcNonZero, pending); break;
        case 1: n = prepareBlocks<1>(ctx, blocks, count, components, anyAcNonZero, pending); break;
        case 2: n = prepareBlocks<2>(ctx, blocks, count, components, anyAcNonZero, pending); break;
        default: return;
    }
    transformBlocks(ctx->scaleShift, pending, n);
}

bool halfGreyRows() { return kernels().idct4QuadGrey != nullptr; }

void transformHalfGreyRow(int16_t* const* blocks, const int16_t* q, uint8_t* top, size_t stride) {
    kernels().idct4QuadGrey(blocks, q, top, stride);
}

void dequantizeHalfCorner(int16_t* block, const int16_t* q) { dequantizeHalf(block, q); }

// Every block is transformed on its own, so taking them four or two at a
// time changes nothing but the speed.
void transformBlocks(int scale, int16_t** pending, int n) {
    if (n == 0) return;
    if (scale == 2) {
        for (int b = 0; b < n; ++b) idct2x2(pending[b]);
        return;
    }
    const Kernels& k = kernels();
    const auto one = scale == 0 ? k.idct8 : k.idct4;
    const auto pair = scale == 0 ? k.idct8Pair : k.idct4Pair;
    const auto quad = scale == 0 ? k.idct8Quad : k.idct4Quad;
    int done = 0;
    if (quad != nullptr) {
        for (; done + 3 < n; done += 4) quad(pending + done);
        // Three blocks left (a 4:4:4 MCU) go as four, the last twice: the
        // four-block forms read every block before they store any, so both
        // copies store the same values, and one four-block call costs less
        // than a pair and a single.
        if (n - done == 3) {
            int16_t* const four[4] = {pending[done], pending[done + 1], pending[done + 2], pending[done + 2]};
            quad(four);
            return;
        }
    }
    if (pair != nullptr) {
        for (; done + 1 < n; done += 2) pair(pending[done], pending[done + 1]);
    }
    for (; done < n; ++done) one(pending[done]);
}

}  // namespace zurozuv
