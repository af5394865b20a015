// The combined lookahead of the entropy decoder: one look-up yields a code's
// symbol, its additional bits already extended, and how many bits both take.
// Built by the same length-by-length walk as the decoding tables, so that a
// prefix it resolves decodes exactly as the walk followed by the additional
// bits would.
#include <cstdint>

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

}  // namespace zurozuv
