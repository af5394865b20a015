#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zurozuv {

// How far past the last position a decoder may index zigzagOrder: the
// entropy decoder's position can overshoot it by a whole step (16 zeros, or
// the end of the block) before the loop ends, and stores there without a
// branch.
inline constexpr size_t kZigzagOvershoot = 128;

// Position k of the zig-zag sequence of ITU-T T.81 (figure A.6) gives the
// natural row-major index of the k-th coefficient. Built by walking the
// anti-diagonals, alternating direction, as the figure draws it. Past 63
// every position gives 63 again. (One table for both uses: it is read by
// every decode, and a second copy for the entropy decoder alone would take
// one more page of memory in most runs.)
inline constexpr std::array<uint8_t, 64 + kZigzagOvershoot> zigzagOrder = [] {
    std::array<uint8_t, 64 + kZigzagOvershoot> order{};
    int k = 0;
    for (int s = 0; s < 15; ++s) {
        // Odd diagonals run from the top row down, even ones from the left column up.
        for (int i = 0; i <= s; ++i) {
            int row = (s % 2 == 1) ? i : s - i;
            int col = s - row;
            if (row < 8 && col < 8) order[k++] = static_cast<uint8_t>(row * 8 + col);
        }
    }
    for (; k < static_cast<int>(order.size()); ++k) order[k] = 63;
    return order;
}();

}  // namespace zurozuv
