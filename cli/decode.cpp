// zurozuv decode: a JPEG image to a BMP file. The library returns a packed
// device-independent bitmap (header, colour table, rows); a BMP file is that
// block behind the 14-byte file header, whose offset field points past the
// colour table to the first pixel row.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

struct DecodeRequest {
    std::string input;
    std::string output;
    uint16_t options = 0;
    bool fromMemory = false;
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

// 0, or the exit status of a usage error.
int parseDecodeArgs(Args args, DecodeRequest& request) {
    std::vector<std::string_view> positional;
    uint16_t scaleBits = 0;
    bool luma = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            positional.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--scale" || arg.starts_with("--scale=")) {
            std::string_view value;
            if (arg == "--scale") {
                if (i + 1 == args.size()) return usageError("decode: --scale needs a value");
                value = args[++i];
            } else {
                value = arg.substr(8);
            }
            if (!parseScale(value, scaleBits))
                return usageError("decode: --scale takes 1, 1/2, 1/4, 1/8 or auto, not '" + std::string(value) + "'");
        } else if (arg == "--luma") {
            luma = true;
        } else if (arg == "--from-memory") {
            request.fromMemory = true;
        } else {
            return usageError("decode: unknown option '" + std::string(arg) + "'");
        }
    }
    if (positional.size() != 2) return usageError("decode: needs an input and an output file");
    request.input = positional[0];
    request.output = positional[1];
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

// The BMP file header for a packed bitmap of `size` bytes; false when the
// block does not hold a bitmap header.
bool fileHeaderFor(ZHANDLE bitmap, uint32_t size, std::vector<uint8_t>& header) {
    constexpr uint32_t kFileHeaderBytes = 14;
    constexpr uint32_t kInfoHeaderBytes = 40;
    if (size < kInfoHeaderBytes) return false;
    const auto* dib = static_cast<const unsigned char*>(GlobalLock(bitmap));
    if (dib == nullptr) return false;
    uint32_t headerSize = readLe32(dib);
    uint32_t bitCount = static_cast<uint32_t>(dib[14]) | static_cast<uint32_t>(dib[15]) << 8;
    uint32_t colours = readLe32(dib + 32);
    GlobalUnlock(bitmap);
    if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;  // 0 means "as many as the bit count allows"
    uint64_t offset = uint64_t{kFileHeaderBytes} + headerSize + 4ull * colours;
    if (headerSize != kInfoHeaderBytes || offset > kFileHeaderBytes + uint64_t{size} ||
        kFileHeaderBytes + uint64_t{size} > 0xFFFFFFFFull)
        return false;
    header.clear();
    header.push_back('B');
    header.push_back('M');
    putLe(header, kFileHeaderBytes + size, 4);
    putLe(header, 0, 2);
    putLe(header, 0, 2);
    putLe(header, static_cast<uint32_t>(offset), 4);
    return true;
}

}  // namespace

int runDecode(Args args) {
    DecodeRequest request;
    if (int usage = parseDecodeArgs(args, request); usage != 0) return usage;

    ZHANDLE input = 0;
    uint32_t inputSize = 0;
    if (request.fromMemory) {
        std::string error;
        input = readFileToGlobal(request.input, inputSize, error);
        if (input == 0) {
            complain(error);
            return kExitFailure;
        }
    }

    beginStatus(StatusMode::report, "decoding");
    ZHANDLE bitmap = request.fromMemory
                         ? ZAT_DECODEMEM(input, inputSize, request.options, 0, statusProcedure)
                         : ZAT_DECODE(request.input.c_str(), request.options, 0, statusProcedure);
    endStatus();
    if (input != 0) GlobalFree(input);
    if (bitmap == 0) {
        complain(failureText("can't decode " + request.input));
        return interrupted() ? kExitInterrupted : kExitFailure;
    }

    uint32_t size = GlobalSize(bitmap);
    std::vector<uint8_t> fileHeader;
    std::string error;
    bool ok = fileHeaderFor(bitmap, size, fileHeader);
    if (!ok) error = "the library returned a block that is not a bitmap";
    ok = ok && writeGlobalToFile(bitmap, size, request.output, fileHeader, error);
    GlobalFree(bitmap);
    if (!ok) {
        complain(error);
        return interrupted() ? kExitInterrupted : kExitFailure;
    }
    return kExitOk;
}
