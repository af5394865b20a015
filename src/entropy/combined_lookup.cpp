// The combined lookahead of the entropy decoder: one look-up yields a code's
// symbol, its additional bits already extended, and how many bits both take.
// Built by the same length-by-length walk as the decoding tables, so that a
// prefix it resolves decodes exactly as the walk followed by the additional
// bits would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "entropy/bit_reader.h"
#include "entropy/entropy.h"

namespace zurozuv {

void buildCombinedLookup(DecodeContext* ctx, int table) {
    const bool isDc = table < 4;
    const auto* values = static_cast<const uint8_t*>(ctx->huffValHandles[table]);
    const int total = ctx->huffTotal[table];
    auto& combined = ctx->huffCombined[table];
    for (uint32_t prefix = 0; prefix < (1u << kCombinedBits); ++prefix) {
        uint32_t entry = 0;
        for (int length = 1; length <= kCombinedBits; ++length) {
            auto code = static_cast<int16_t>(prefix >> (kCombinedBits - length));
            if (code > ctx->maxCode[table][length]) continue;
            const int index = static_cast<int16_t>(ctx->valPtr[table][length] + code - ctx->minCode[table][length]);
            if (index < 0 || index >= total) break;  // corrupt: the general path reports it
            const int symbol = values[index];
            const int s = isDc ? symbol : symbol & 15;
            if (s > 15 || length + s > kCombinedBits) break;
            const auto bits = static_cast<int32_t>((prefix >> (kCombinedBits - length - s)) & ((1u << s) - 1));
            const int16_t value = extendValue(bits, s);
            entry = isDc ? static_cast<uint32_t>(length + s) | static_cast<uint32_t>(symbol) << 8 |
                               static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16
                         : acAction(symbol, value, length + s);
            break;
        }
        combined[prefix] = entry;
    }
}

bool buildSkipLookup(DecodeContext* ctx, int table) {
    constexpr uint32_t kEntries = 1u << kSkipBits;
    if (ctx->huffSkip == nullptr) {
        ctx->huffSkip = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * kEntries * 4));
        if (ctx->huffSkip == nullptr) return false;
    }
    const auto* values = static_cast<const uint8_t*>(ctx->huffValHandles[table]);
    const int total = ctx->huffTotal[table];
    uint32_t* skip = ctx->huffSkip + kEntries * static_cast<uint32_t>(table - 4);
    for (uint32_t prefix = 0; prefix < kEntries; ++prefix) {
        int used = 0;
        int steps = 0;  // past the block's first position k
        int limit = 63;
        int codes = 0;
        bool coefficient = false;
        for (;;) {
            // The next whole code from bit `used` on, with its bits.
            int symbol = -1, length = 0;
            for (int l = 1; used + l <= kSkipBits; ++l) {
                auto code = static_cast<int16_t>((prefix >> (kSkipBits - used - l)) & ((1u << l) - 1));
                if (code > ctx->maxCode[table][l]) continue;
                const int index = static_cast<int16_t>(ctx->valPtr[table][l] + code - ctx->minCode[table][l]);
                if (index >= 0 && index < total) {
                    symbol = values[index];
                    length = l;
                }
                break;
            }
            if (symbol < 0 || used + length + (symbol & 15) > kSkipBits) break;
            const uint32_t action = acAction(symbol, 0, 0);
            const int step = static_cast<int>((action >> 8) & 255);
            // Read only while the position is inside the block; a
            // coefficient must not run past its end.
            const int bound = 63 - steps - ((action & kActionCoefficient) != 0 ? step - 1 : 0);
            if (std::min(limit, bound) < 1) break;
            limit = std::min(limit, bound);
            used += length + (symbol & 15);
            steps += step;
            coefficient = coefficient || (action & kActionCoefficient) != 0;
            ++codes;
            if (steps > 63) break;  // the end of the block, or every position after it
        }
        skip[prefix] = codes == 0 ? 0u : skipEntry(used, steps, limit, coefficient);
    }
    ctx->huffSkipReady[static_cast<size_t>(table - 4)] = true;
    return true;
}

}  // namespace zurozuv
