#pragma once

#include <array>
#include <cstdint>

namespace zurozuv {

// Position k of the zig-zag sequence of ITU-T T.81 (figure A.6) gives the
// natural row-major index of the k-th coefficient. Built by walking the
// anti-diagonals, alternating direction, as the figure draws it.
inline constexpr std::array<uint8_t, 64> zigzagOrder = [] {
    std::array<uint8_t, 64> order{};
    int k = 0;
    for (int s = 0; s < 15; ++s) {
        // Odd diagonals run from the top row down, even ones from the left column up.
        for (int i = 0; i <= s; ++i) {
            int row = (s % 2 == 1) ? i : s - i;
            int col = s - row;
            if (row < 8 && col < 8) order[k++] = static_cast<uint8_t>(row * 8 + col);
        }
    }
    return order;
}();

}  // namespace zurozuv
