// zurozuv decode: JPEG images to BMP or PNG files. The library returns a
// packed device-independent bitmap (header, colour table, rows); a BMP file
// is that block behind the 14-byte file header, whose offset field points
// past the colour table to the first pixel row. A PNG gets the same palette
// and indices.

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace {

enum class Format : uint8_t { bmp, png };

struct DecodeRequest {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    uint16_t options = 0;
    bool fromMemory = false;
    bool formatGiven = false;
    Format format = Format::bmp;
    CommonOptions common;
};

bool parseScale(std::string_view value, uint16_t& bits) {
    if (value == "1") bits = 0;
    else if (value == "1/2") bits = ZOPT_HALF;
    else if (value == "1/4") bits = ZOPT_QUARTER;
    else if (value == "1/8") bits = ZOPT_EIGHTH;
    else if (value == "auto") bits = ZOPT_AUTO_SIZE;
    else return false;
    return true;
}

bool formatFromExtension(const std::string& ext, Format& format) {
    if (ext == "bmp" || ext == "dib" || ext.empty()) format = Format::bmp;
    else if (ext == "png") format = Format::png;
    else return false;
    return true;
}

// 0, or the exit status of a usage error.
int parseDecodeArgs(Args args, DecodeRequest& request) {
    std::vector<std::string_view> positional;
    uint16_t scaleBits = 0;
    bool luma = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view value;
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--scale" || arg.starts_with("--scale=")) {
            if (!optionValue(args, i, "--scale", value)) return usageError("decode: --scale needs a value");
            if (!parseScale(value, scaleBits))
                return usageError("decode: --scale takes 1, 1/2, 1/4, 1/8 or auto, not '" + std::string(value) + "'");
        } else if (arg == "--format" || arg.starts_with("--format=")) {
            if (!optionValue(args, i, "--format", value)) return usageError("decode: --format needs bmp or png");
            if (value == "bmp") request.format = Format::bmp;
            else if (value == "png") request.format = Format::png;
            else return usageError("decode: --format takes bmp or png, not '" + std::string(value) + "'");
            request.formatGiven = true;
        } else if (arg == "--luma") {
            luma = true;
        } else if (arg == "--from-memory") {
            request.fromMemory = true;
        } else if (arg == "--baseline-only") {
            setBaselineOnly(true);
        } else if (int taken = takeCommonOption("decode", args, i, request.common); taken != 0) {
            if (taken != 1) return taken;
        } else {
            return usageError("decode: unknown option '" + std::string(arg) + "'");
        }
    }
    if (request.common.help) return 0;
    if (request.common.outputDir.empty()) {
        if (positional.size() != 2)
            return usageError("decode: needs an input and an output file, or input files and -o DIR");
        request.inputs.emplace_back(positional[0]);
        request.outputs.emplace_back(positional[1]);
        if (!request.formatGiven && !formatFromExtension(extensionOf(request.outputs[0]), request.format))
            return usageError("decode: can't tell the format of '" + request.outputs[0] +
                              "' from its extension: name it .bmp or .png, or give --format bmp|png");
    } else {
        if (positional.empty()) return usageError("decode: no input file given");
        std::set<std::string> seen;
        const char* ext = request.format == Format::png ? ".png" : ".bmp";
        for (std::string_view in : positional) {
            std::string name = in == "-" ? std::string("stdin") : stemOf(std::string(in));
            std::string out = request.common.outputDir + "/" + name + ext;
            if (!seen.insert(out).second) return usageError("decode: two inputs would both be written to " + out);
            request.inputs.emplace_back(in);
            request.outputs.push_back(out);
        }
    }
    request.options = static_cast<uint16_t>(scaleBits | (luma ? ZOPT_LUMA_ONLY : 0u));
    return 0;
}

uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The BMP file header for a packed bitmap; false when the block does not
// hold a bitmap header.
bool fileHeaderFor(std::span<const uint8_t> dib, std::vector<uint8_t>& header) {
    constexpr uint32_t kInfoHeaderBytes = 40;
    if (dib.size() < kInfoHeaderBytes) return false;
    uint32_t headerSize = readLe32(dib.data());
    uint32_t bitCount = static_cast<uint32_t>(dib[14]) | static_cast<uint32_t>(dib[15]) << 8;
    uint32_t colours = readLe32(dib.data() + 32);
    if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;  // 0 means "as many as the bit count allows"
    uint64_t offset = uint64_t{kBmpFileHeaderBytes} + headerSize + 4ull * colours;
    if (headerSize != kInfoHeaderBytes || offset > kBmpFileHeaderBytes + uint64_t{dib.size()} ||
        kBmpFileHeaderBytes + uint64_t{dib.size()} > 0xFFFFFFFFull)
        return false;
    header.clear();
    header.push_back('B');
    header.push_back('M');
    putLe(header, static_cast<uint32_t>(kBmpFileHeaderBytes + dib.size()), 4);
    putLe(header, 0, 2);
    putLe(header, 0, 2);
    putLe(header, static_cast<uint32_t>(offset), 4);
    return true;
}

// A decode of one file alone is the last thing the process does: it ends
// right after (endProcess), and the kernel takes the bitmap back with the
// rest of the address space. Freeing it first unmaps it while the library's
// workers are still alive, which costs a TLB flush on every processor they
// ran on: 2.5-3 ms for the 14 MB of a 13.7-megapixel image on 15 threads,
// 0.4-0.8 ms for 3.4 MB. As long as the bitmap is mapped, though, the pages
// the process touches on its way out add to its peak memory: about 100 KB of
// the shared C library's code, but next to nothing in the command linked
// statically. So a command linked with the shared C library leaves only a
// large bitmap to the kernel. Under the sanitizers, whose leak check runs at
// exit, it is always freed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFreeLastBitmap = true;
#else
constexpr bool kFreeLastBitmap = false;
#endif
#if defined(ZUROZUV_STATIC_CLI)
constexpr uint32_t kLargeBitmapBytes = 0;
#else
constexpr uint32_t kLargeBitmapBytes = 8u << 20;
#endif

bool decodeOne(const DecodeRequest& request, size_t index, bool alone) {
    const std::string& inName = request.inputs[index];
    const std::string& outName = request.outputs[index];
    Input input;
    OutputTarget target;
    Failure failure;
    if (!openInput(inName, request.fromMemory, input, failure)) {
        report(inName, failure);
        return false;
    }
    if (!resolveOutput(outName, target, failure)) {
        closeInput(input);
        report(outName, failure);
        return false;
    }
    if (!checkNotInput(input, target, failure)) {
        closeInput(input);
        report(inName, failure);
        return false;
    }
    if (!openOutput(target, failure)) {
        closeInput(input);
        report(outName, failure);
        return false;
    }
    if (!loadInput(input, failure)) {
        closeInput(input);
        abandonOutput(target);
        report(inName, failure);
        return false;
    }

    beginStatus(StatusMode::report, "decoding", alone);
    // Never room made in a file written over: a decode that fails would leave it grown.
    if (request.format == Format::bmp && target.fd != kNoFile && !target.overwrite && libraryMayUseThreads())
        reserveBitmapDuringCall(target.fd);
    ZHANDLE bitmap = ZAT_DECODEEX(input.memory != 0 ? nullptr : inName.c_str(), input.memory, input.size,
                                  request.options, decodeFlags(), 0, statusProcedure);
    endStatus(bitmap != 0);
    if (bitmap == 0) {
        report(inName, libraryFailure("can't decode", input));
        closeInput(input);
        abandonOutput(target);
        return false;
    }
    closeInput(input);

    const auto size = static_cast<uint32_t>(GlobalSize(bitmap));
    const auto* data = static_cast<const uint8_t*>(GlobalLock(bitmap));
    std::span<const uint8_t> dib(data, data != nullptr ? size : 0);
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> png;
    std::string error;
    bool ok = true;
    std::vector<std::span<const uint8_t>> pieces;
    if (request.format == Format::png) {
        ok = encodePng(dib, png, error);
        pieces.emplace_back(png);
    } else {
        ok = fileHeaderFor(dib, prefix);
        if (!ok) error = "the library returned a block that is not a bitmap";
        pieces.emplace_back(prefix);
        pieces.push_back(dib);
    }
    if (!ok) {
        failure = Failure{};
        failure.message = error;
        abandonOutput(target);
    } else {
        ok = writeOutput(target, pieces, failure);
    }
    size_t written = 0;
    for (auto p : pieces) written += p.size();
    int32_t width = dib.size() >= 12 ? static_cast<int32_t>(readLe32(dib.data() + 4)) : 0;
    int32_t height = dib.size() >= 12 ? static_cast<int32_t>(readLe32(dib.data() + 8)) : 0;
    GlobalUnlock(bitmap);
    if (!alone || kFreeLastBitmap || size < kLargeBitmapBytes) GlobalFree(bitmap);
    if (!ok) {
        report(target.standardOutput ? inName : outName, failure);
        return false;
    }
    if (request.common.verbose)
        complain(inName + " -> " + (target.standardOutput ? std::string("standard output") : outName) + ": " +
                 std::to_string(width) + " x " + std::to_string(height < 0 ? -height : height) + ", " +
                 (request.format == Format::png ? "PNG" : "BMP") + ", " + std::to_string(written) + " bytes");
    return true;
}

}  // namespace

int runDecode(Args args) {
    DecodeRequest request;
    if (int usage = parseDecodeArgs(args, request); usage != 0) return usage;
    if (request.format == Format::png && !request.common.help && !pngOutputBuilt())
        return usageError("decode: this build of the command writes BMP files only: name the output .bmp or give --format bmp");
    return runFileCommand(request.common, "decode", request.inputs.size(),
                          [&](size_t i, bool alone) { return decodeOne(request, i, alone); });
}
