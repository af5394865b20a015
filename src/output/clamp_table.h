// The limiting table that the colour conversion and the dithered mapping
// share: the entry for k, from -256 to 511, is k limited to 0..255. It is
// indexed by k + kClampTableBias.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zurozuv {

inline constexpr int kClampTableBias = 256;
inline constexpr size_t kClampTableSize = 768;

constexpr std::array<uint16_t, kClampTableSize> makeClampTable() {
    std::array<uint16_t, kClampTableSize> table{};
    for (size_t i = 0; i < kClampTableSize; ++i) {
        int k = static_cast<int>(i) - kClampTableBias;
        table[i] = static_cast<uint16_t>(k < 0 ? 0 : (k > 255 ? 255 : k));
    }
    return table;
}

inline constexpr std::array<uint16_t, kClampTableSize> clampTable = makeClampTable();

}  // namespace zurozuv
