// The command's reading of an input's marker segments up to its first scan
// header, through the file layer, for the hints and for info: the headers'
// reader then sees a frame header however much metadata comes before it.
#include <cstdint>
#include <vector>

#include "cli.h"

std::vector<uint8_t> inputHeaders(const Input& input) {
    // The input is read in windows: a segment's body is read only when it
    // is kept, so metadata of any size in front of the frame costs a seek.
    constexpr size_t kWindow = 64 * 1024;
    constexpr size_t kKeptBody = 64 * 1024;  // longer APPn and COM bodies are left out
    constexpr size_t kStrayBytes = 1 << 20;  // bytes between segments searched for a marker
    std::vector<uint8_t> window;
    uint64_t windowStart = 0;
    // The byte at offset, or -1 past the end.
    auto byteAt = [&](uint64_t offset) -> int {
        if (offset < windowStart || offset >= windowStart + window.size()) {
            window = inputBytesAt(input, offset, kWindow);
            windowStart = offset;
            if (window.empty()) return -1;
        }
        return window[static_cast<size_t>(offset - windowStart)];
    };
    std::vector<uint8_t> out;
    uint64_t pos = 0;
    size_t stray = 0;
    for (;;) {
        const int b = byteAt(pos);
        if (b < 0) break;
        if (b != 0xFF) {
            if (++stray > kStrayBytes) break;
            ++pos;
            continue;
        }
        const int m = byteAt(pos + 1);
        if (m < 0) break;
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        out.push_back(0xFF);
        out.push_back(static_cast<uint8_t>(m));
        if (m == 0x00 || m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0xD9) break;
        const int hi = byteAt(pos);
        const int lo = byteAt(pos + 1);
        if (hi < 0 || lo < 0) break;
        const size_t length = static_cast<size_t>(hi << 8 | lo);
        const bool metadata = (m >= 0xE1 && m <= 0xEF && m != 0xEE) || m == 0xFE;
        if (metadata && length - 2 > kKeptBody) {
            // Kept as an empty segment: the reader still sees where it was.
            out.push_back(0);
            out.push_back(2);
        } else {
            for (size_t i = 0; i < length; ++i) {
                const int v = byteAt(pos + i);
                if (v < 0) break;
                out.push_back(static_cast<uint8_t>(v));
            }
        }
        if (length < 2 || m == 0xDA) break;  // entropy-coded data follows a scan header
        pos += length;
    }
    return out;
}

