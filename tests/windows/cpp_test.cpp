// The C++ interface on each system: one source, built for Linux (which writes
// the expected lines) and for Windows (whose lines under Wine must be the
// same). For each file: decodes from the file and from memory with a status
// callable, info, crops to memory and to a file; then the errors: a missing
// file, a callable that aborts and one that throws.
//   cpp_test OUT-DIR FILE...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "zurozuv.hpp"

namespace {

uint64_t hashOf(std::span<const uint8_t> bytes, uint64_t h = 0xcbf29ce484222325ull) {
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The status calls as one hash: kinds, codes, values (an error's message
// by its text, as its address differs from run to run).
struct Trace {
    uint64_t hash = 0xcbf29ce484222325ull;
    bool operator()(const zurozuv::Status& s) {
        const uint64_t value = s.kind == ZSTATUS_ERROR ? 0 : s.value;
        const uint64_t words[3] = {s.kind, s.code, value};
        hash = hashOf({reinterpret_cast<const uint8_t*>(words), sizeof words}, hash);
        if (s.kind == ZSTATUS_ERROR) {
            const std::string text = reinterpret_cast<const char*>(s.value);
            hash = hashOf({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, hash);
        }
        return true;
    }
};

std::string hex(uint64_t h) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

template <class F>
std::string failureOf(F&& f) {
    try {
        f();
        return "no error";
    } catch (const zurozuv::Error& e) {
        return "error " + std::to_string(e.code()) + " " + e.message();
    } catch (const std::exception& e) {
        return std::string("exception ") + e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::filesystem::path outDir = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path file = argv[i];
        std::printf("file %d\n", i - 1);
        const std::string result = failureOf([&] {
            Trace trace;
            zurozuv::Image full = zurozuv::decode(file, {}, std::ref(trace));
            std::printf("  decode %dx%d %s trace %s\n", full.width(), full.height(), hex(hashOf(full.dib())).c_str(),
                        hex(trace.hash).c_str());
            const std::vector<uint8_t> bytes = readFile(file);
            Trace memoryTrace;
            zurozuv::Image half =
                zurozuv::decode(bytes, {.scale = zurozuv::Scale::half, .lumaOnly = true}, std::ref(memoryTrace));
            std::printf("  half %dx%d %s rows %s trace %s\n", half.width(), half.height(),
                        hex(hashOf(half.dib())).c_str(), hex(hashOf(half.row(0))).c_str(),
                        hex(memoryTrace.hash).c_str());
            const zurozuv::ImageInfo info = zurozuv::info(file);
            std::printf("  info %ux%u mode %u\n", static_cast<unsigned>(info.width), static_cast<unsigned>(info.height),
                        static_cast<unsigned>(info.mode));
            const std::vector<uint8_t> cropped = zurozuv::crop(bytes, {1, 1, 1, 1});
            const std::filesystem::path cropFile = outDir / ("crop" + std::to_string(i) + ".jpg");
            zurozuv::crop(file, {1, 1, 1, 1}, cropFile);
            std::printf("  crop %s file %s\n", hex(hashOf(cropped)).c_str(), hex(hashOf(readFile(cropFile))).c_str());
        });
        if (result != "no error") std::printf("  %s\n", result.c_str());
    }
    if (argc > 2) {
        // A name beyond ASCII, as a program spells it.
        const std::filesystem::path copy = outDir / u8"caf\u00e9.jpg";
        std::filesystem::remove(copy);
        std::filesystem::copy_file(argv[2], copy);
        std::printf("named: %s\n", failureOf([&] {
                        zurozuv::Image image = zurozuv::decode(copy);
                        std::printf("  decode %dx%d %s\n", image.width(), image.height(), hex(hashOf(image.dib())).c_str());
                        zurozuv::crop(copy, {1, 1, 1, 1}, outDir / u8"caf\u00e9-crop.jpg");
                        std::printf("  crop %s\n", hex(hashOf(readFile(outDir / u8"caf\u00e9-crop.jpg"))).c_str());
                    }).c_str());
    }
    std::printf("missing: %s\n", failureOf([&] { zurozuv::decode("no-such-file.jpg"); }).c_str());
    if (argc > 2) {
        const std::filesystem::path file = argv[2];
        std::printf("abort: %s\n", failureOf([&] {
                        zurozuv::decode(file, {}, [](const zurozuv::Status& s) { return s.kind != ZSTATUS_PROGRESS; });
                    }).c_str());
        std::printf("throw: %s\n", failureOf([&] {
                        zurozuv::decode(file, {}, [](const zurozuv::Status&) { throw std::runtime_error("from the callable"); });
                    }).c_str());
    }
    return 0;
}
