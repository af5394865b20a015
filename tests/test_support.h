// Shared helpers of the tests: files, memory images, a recording status
// procedure, and JPEG fixtures made with libjpeg.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "zurozuv.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace test {

// The heaviest sweeps take every n-th case under ThreadSanitizer, which runs
// them ten times slower; the other builds take every case.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kSweepStride = 5;
#else
inline constexpr size_t kSweepStride = 1;
#endif

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The shared folder of real files, or "" when it is absent.
inline std::string sharedDir() {
    const char* env = std::getenv("ZUROZUV_SHARED");
    std::string dir = env != nullptr ? env : std::string(ZUROZUV_SOURCE_DIR) + "/../shared";
    return std::filesystem::exists(dir + "/corpus") ? dir : std::string();
}

inline std::string corpusFile(const std::string& name) {
    std::string dir = sharedDir();
    return dir.empty() ? std::string() : dir + "/corpus/" + name;
}

inline std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("zurozuv_test_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

inline ZHANDLE toGlobal(const std::vector<uint8_t>& bytes) {
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(bytes.size()));
    if (h == 0) return 0;
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    std::copy(bytes.begin(), bytes.end(), p);
    GlobalUnlock(h);
    return h;
}

inline std::vector<uint8_t> fromGlobal(ZHANDLE h, uint32_t size = 0xFFFFFFFFu) {
    if (size == 0xFFFFFFFFu) size = GlobalSize(h);
    const auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    std::vector<uint8_t> bytes(p, p + size);
    GlobalUnlock(h);
    return bytes;
}

struct StatusCall {
    uint16_t kind;
    uint16_t code;
    uint32_t value;
    std::string message;
    bool operator==(const StatusCall&) const = default;
};

// A status procedure that records every call; it answers 1 (abort) at the
// call numbered abortAt (0 = never).
struct StatusLog {
    std::vector<StatusCall> calls;
    size_t abortAt = 0;
};

inline StatusLog& statusLog() {
    static StatusLog log;
    return log;
}

inline uint16_t recordStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    StatusLog& log = statusLog();
    StatusCall call{kind, code, static_cast<uint32_t>(value), {}};
    if (kind == ZSTATUS_ERROR) {
        call.value = 0;
        call.message = reinterpret_cast<const char*>(value);
    }
    log.calls.push_back(call);
    return (log.abortAt != 0 && log.calls.size() == log.abortAt && kind != ZSTATUS_ERROR) ? 1 : 0;
}

inline void resetStatus(size_t abortAt = 0) {
    statusLog().calls.clear();
    statusLog().abortAt = abortAt;
}

// The messages of the recorded error calls.
inline std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& c : statusLog().calls)
        if (c.kind == ZSTATUS_ERROR) out.push_back(c.message);
    return out;
}

struct FixtureSpec {
    int width = 64;
    int height = 48;
    int components = 3;     // 1 or 3
    int hLuma = 2, vLuma = 2;
    int quality = 85;
    int restartInterval = 0;  // in MCUs
    bool optimize = false;
    bool smooth = false;  // a photograph-like picture instead of hard edges
    bool rgb = false;     // coded as R, G, B (ids 'R', 'G', 'B' and an Adobe segment, transform 0)
};

// A picture of gradients and edges, so that every coefficient position is used.
inline void fixturePixel(int x, int y, int comps, uint8_t* out) {
    int v = (x * 7 + y * 3) & 255;
    if (((x / 5) + (y / 7)) % 3 == 0) v = 255 - v;
    out[0] = static_cast<uint8_t>(v);
    if (comps == 3) {
        out[1] = static_cast<uint8_t>((x * 255) / 97 ^ (y & 31));
        out[2] = static_cast<uint8_t>((y * 5 + (x % 13) * 17) & 255);
    }
}

// Soft gradients and blobs, like a photograph: where scaled decoders of
// different designs should agree closely.
inline void smoothPixel(int x, int y, int comps, uint8_t* out) {
    double fx = x / 23.0, fy = y / 17.0;
    double v = 128 + 90 * std::sin(fx) * std::cos(fy * 0.7);
    out[0] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    if (comps == 3) {
        out[1] = static_cast<uint8_t>(std::clamp(128 + 100 * std::cos(fx * 0.5 + fy * 0.3), 0.0, 255.0));
        out[2] = static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(fy * 0.6 - fx * 0.2), 0.0, 255.0));
    }
}

std::vector<uint8_t> makeJpeg(const FixtureSpec& spec);

// libjpeg's decode of the same bytes at a scale of 1/denominator: RGB for
// colour, or grey; without smooth upsampling, so that every MCU decodes on
// its own (a block crop then gives exactly the pixels of its region).
struct PeerImage {
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels;
};
PeerImage peerDecode(const std::vector<uint8_t>& bytes, int denominator = 1, bool grey = false);

}  // namespace test

namespace test {

// Hand-built streams, one segment at a time.
struct Bytes : std::vector<uint8_t> {
    Bytes& add(std::initializer_list<int> values) {
        for (int v : values) push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Bytes& add(const std::vector<uint8_t>& more) {
        insert(end(), more.begin(), more.end());
        return *this;
    }
    Bytes& word(int v) { return add({(v >> 8) & 255, v & 255}); }
    Bytes& soi() { return add({0xFF, 0xD8}); }
    Bytes& eoi() { return add({0xFF, 0xD9}); }
    // A segment with its length word.
    Bytes& segment(int marker, const std::vector<uint8_t>& body) {
        add({0xFF, marker});
        word(static_cast<int>(body.size()) + 2);
        return add(body);
    }
    // One 8-bit quantisation table of all `q`.
    Bytes& dqt(int number, int q = 1) {
        std::vector<uint8_t> body{static_cast<uint8_t>(number)};
        body.insert(body.end(), 64, static_cast<uint8_t>(q));
        return segment(0xDB, body);
    }
    // A table with one code of length 1 for `symbol`.
    Bytes& dhtOne(int classId, int symbol) {
        std::vector<uint8_t> body{static_cast<uint8_t>(classId), 1};
        body.insert(body.end(), 15, 0);
        body.push_back(static_cast<uint8_t>(symbol));
        return segment(0xC4, body);
    }
    // A table with two codes of length 1, both for `symbol`: any bit decodes.
    Bytes& dhtTwo(int classId, int symbol) {
        std::vector<uint8_t> body{static_cast<uint8_t>(classId), 2};
        body.insert(body.end(), 15, 0);
        body.push_back(static_cast<uint8_t>(symbol));
        body.push_back(static_cast<uint8_t>(symbol));
        return segment(0xC4, body);
    }
    Bytes& dri(int interval) { return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)}); }
    // components: {id, hv, quant} each.
    Bytes& sof(int width, int height, const std::vector<std::array<int, 3>>& components, int precision = 8) {
        std::vector<uint8_t> body{static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
                                  static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
                                  static_cast<uint8_t>(width), static_cast<uint8_t>(components.size())};
        for (const auto& c : components)
            body.insert(body.end(), {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2])});
        return segment(0xC0, body);
    }
    // components: {id, tables} each.
    Bytes& sos(const std::vector<std::array<int, 2>>& components) {
        std::vector<uint8_t> body{static_cast<uint8_t>(components.size())};
        for (const auto& c : components) body.insert(body.end(), {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1])});
        body.insert(body.end(), {0, 63, 0});
        return segment(0xDA, body);
    }
};

// A grey stream whose DC and AC tables each hold one 1-bit code: DC category
// 0 and EOB, so every block is the bit pair 00 and a byte of zeros holds
// four blocks.
inline Bytes greyStream(int width, int height, int dataBytes) {
    Bytes b;
    b.soi().dqt(0).dhtOne(0x00, 0).dhtOne(0x10, 0).sof(width, height, {{1, 0x11, 0}}).sos({{1, 0x00}});
    b.insert(b.end(), static_cast<size_t>(dataBytes), 0);
    return b;
}

// A grey stream 8 pixels wide and 8 * blocks high whose tables decode any bit:
// every block is two bits (DC difference 0, end of block), whatever they are.
inline Bytes anyBitGreyHeader(int blocks, int interval = 0, int quant = 1) {
    Bytes b;
    b.soi().dqt(0, quant).dhtTwo(0x00, 0).dhtTwo(0x10, 0);
    if (interval != 0) b.dri(interval);
    b.sof(8, 8 * blocks, {{1, 0x11, 0}}).sos({{1, 0x00}});
    return b;
}

}  // namespace test
