// zurozuv crop: a lossless crop by whole 8x8 blocks. The library takes four
// margins in blocks, one byte each; a pixel region asked with --crop becomes
// the whole blocks around it. Counting from the right and the bottom uses
// the image's width and height in blocks as the library counts them, rounded
// up to even in each direction where the chroma is subsampled, because that
// is where its MCUs end. The library then rounds the margins down to even in
// those directions, which only ever keeps more than was asked.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "cli.h"

namespace {

constexpr uint32_t kMaxMargin = 255;

struct CropRequest {
    std::string input;
    std::string output;
    bool haveMargins = false;
    bool haveRegion = false;
    std::array<uint32_t, 4> margins{};  // left, top, right, bottom
    uint32_t regionWidth = 0, regionHeight = 0, regionX = 0, regionY = 0;
    bool toMemory = false;
    bool fromMemory = false;
};

// Reads a decimal number at the front of `text` and drops it from there.
bool takeNumber(std::string_view& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || next == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(next - text.data()));
    return true;
}

bool takeChar(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

bool parseMargins(std::string_view text, std::array<uint32_t, 4>& margins) {
    for (size_t i = 0; i < margins.size(); ++i) {
        if (i > 0 && !takeChar(text, ',')) return false;
        if (!takeNumber(text, margins[i])) return false;
    }
    return text.empty();
}

bool parseRegion(std::string_view text, CropRequest& r) {
    return takeNumber(text, r.regionWidth) && takeChar(text, 'x') && takeNumber(text, r.regionHeight) &&
           takeChar(text, '+') && takeNumber(text, r.regionX) && takeChar(text, '+') && takeNumber(text, r.regionY) &&
           text.empty() && r.regionWidth > 0 && r.regionHeight > 0;
}

std::string marginTooLarge(uint32_t margin) {
    return "a margin of " + std::to_string(margin) + " blocks is more than the " + std::to_string(kMaxMargin) +
           " the library takes (it reads one byte of each margin); crop in two steps";
}

// 0, or the exit status of a usage error.
int parseCropArgs(Args args, CropRequest& request) {
    std::vector<std::string_view> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--to-memory") {
            request.toMemory = true;
            continue;
        }
        if (arg == "--from-memory") {
            request.fromMemory = true;
            continue;
        }
        std::string_view name = arg.substr(0, arg.find('='));
        if (name != "--margins" && name != "--crop") return usageError("crop: unknown option '" + std::string(arg) + "'");
        std::string_view value;
        if (name.size() < arg.size()) {
            value = arg.substr(name.size() + 1);
        } else {
            if (i + 1 == args.size()) return usageError("crop: " + std::string(name) + " needs a value");
            value = args[++i];
        }
        if (request.haveMargins || request.haveRegion)
            return usageError("crop: give one --margins or one --crop");
        if (name == "--margins") {
            if (!parseMargins(value, request.margins))
                return usageError("crop: --margins takes LEFT,TOP,RIGHT,BOTTOM in blocks, not '" + std::string(value) +
                                  "'");
            for (uint32_t m : request.margins)
                if (m > kMaxMargin) return usageError("crop: " + marginTooLarge(m));
            request.haveMargins = true;
        } else {
            if (!parseRegion(value, request))
                return usageError("crop: --crop takes WIDTHxHEIGHT+X+Y in pixels, not '" + std::string(value) + "'");
            request.haveRegion = true;
        }
    }
    if (positional.size() != 2) return usageError("crop: needs an input and an output file");
    if (!request.haveMargins && !request.haveRegion) return usageError("crop: give --margins or --crop");
    request.input = positional[0];
    request.output = positional[1];
    return 0;
}

uint32_t blocksFor(uint32_t pixels, bool evenBlocks) {
    uint32_t blocks = (pixels + 7) / 8;
    return evenBlocks ? (blocks + 1) & ~1u : blocks;
}

// Margins of whole blocks around the asked region; "" or why not.
std::string marginsForRegion(CropRequest& r, uint32_t width, uint32_t height, uint16_t mode) {
    if (uint64_t{r.regionX} + r.regionWidth > width || uint64_t{r.regionY} + r.regionHeight > height) {
        return "the region " + std::to_string(r.regionWidth) + "x" + std::to_string(r.regionHeight) + "+" +
               std::to_string(r.regionX) + "+" + std::to_string(r.regionY) + " is not inside the image of " +
               std::to_string(width) + " x " + std::to_string(height) + " pixels";
    }
    uint32_t blocksWide = blocksFor(width, mode == ZMODE_H2V1 || mode == ZMODE_H2V2);
    uint32_t blocksHigh = blocksFor(height, mode == ZMODE_H2V2);
    r.margins[0] = r.regionX / 8;
    r.margins[1] = r.regionY / 8;
    r.margins[2] = blocksWide - 1 - (r.regionX + r.regionWidth - 1) / 8;
    r.margins[3] = blocksHigh - 1 - (r.regionY + r.regionHeight - 1) / 8;
    for (uint32_t m : r.margins)
        if (m > kMaxMargin) return "the region needs " + marginTooLarge(m);
    return "";
}

}  // namespace

int runCrop(Args args) {
    CropRequest request;
    if (int usage = parseCropArgs(args, request); usage != 0) return usage;

    ZHANDLE input = 0;
    uint32_t inputSize = 0;
    std::string error;
    if (request.fromMemory) {
        input = readFileToGlobal(request.input, inputSize, error);
        if (input == 0) {
            complain(error);
            return kExitFailure;
        }
    }
    const char* inputName = request.fromMemory ? nullptr : request.input.c_str();

    if (request.haveRegion) {
        uint16_t width = 0, height = 0, mode = 0;
        int16_t r = request.fromMemory ? ZAT_INFOMEM(input, inputSize, &width, &height, &mode)
                                       : ZAT_INFO(inputName, &width, &height, &mode);
        std::string problem;
        if (r != 0) {
            problem = probeFailure(inputName, input, inputSize);
            if (problem.empty()) problem = "can't read the image header of " + request.input;
        } else {
            problem = marginsForRegion(request, width, height, mode);
            if (!problem.empty()) problem = "crop: " + problem;
        }
        if (!problem.empty()) {
            if (input != 0) GlobalFree(input);
            complain(problem);
            return kExitFailure;
        }
    }

    std::array<uint16_t, 4> rect{};
    for (size_t i = 0; i < rect.size(); ++i) rect[i] = static_cast<uint16_t>(request.margins[i]);

    bool ok = false;
    PendingFile pending;
    beginStatus(StatusMode::report, "cropping");
    if (request.toMemory) {
        uint32_t outSize = 0;
        ZHANDLE out = ZAT_CROP(inputName, input, inputSize, 0, rect.data(), nullptr, &outSize, statusProcedure);
        endStatus();
        if (out != 0) {
            ok = writeGlobalToFile(out, outSize, request.output, {}, error);
            GlobalFree(out);
        } else {
            error = failureText("can't crop " + request.input);
        }
    } else if (createPending(request.output, pending, error) && closePending(pending, error)) {
        // The library writes the file by name; it becomes the output only if the crop succeeds.
        uint32_t unused = 0;
        uint16_t r = ZAT_CROP(inputName, input, inputSize, 0, rect.data(), pending.tempPath.c_str(), &unused,
                              statusProcedure);
        endStatus();
        if (r == 1 && !interrupted()) {
            ok = commitPending(pending, error);
        } else {
            error = failureText("can't crop " + request.input);
        }
        if (!ok) discardPending(pending);
    } else {
        endStatus();
    }
    if (input != 0) GlobalFree(input);
    if (!ok) {
        complain(error);
        return interrupted() ? kExitInterrupted : kExitFailure;
    }
    return kExitOk;
}
