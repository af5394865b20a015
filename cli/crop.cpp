// zurozuv crop: a lossless crop by whole 8x8 blocks. The library takes four
// margins in blocks; a pixel region asked with --crop becomes the whole
// blocks around it. Counting from the right and the bottom uses the image's
// width and height in blocks as the library counts them, rounded up to even
// in each direction where the chroma is subsampled, because that is where
// its MCUs end. The library then rounds the margins down to even in those
// directions, which only ever keeps more than was asked; the command says so.
//
// The library crops into memory and the command writes the result itself,
// so that a device, a FIFO or standard output can take it, and a regular
// file is replaced in one step.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// The margins reach the library as 16-bit values, so parseCropArgs refuses a larger one and the
// narrowing cast in cropOne loses nothing.
constexpr uint32_t kMaxMargin = 0xFFFF;

// inputs and outputs run in parallel: inputs[i] is cropped into outputs[i]. The parser lets at
// most one of haveMargins and haveRegion become true, and unless help was asked a successful parse
// leaves exactly one set.
struct CropRequest {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    bool haveMargins = false;
    bool haveRegion = false;
    std::array<uint32_t, 4> margins{};  // left, top, right, bottom
    // The region stays in pixels here because its margins depend on each image's size and
    // sampling; cropOne converts it once per input.
    uint32_t regionWidth = 0, regionHeight = 0, regionX = 0, regionY = 0;
    bool fromMemory = false;
    CommonOptions common;
};

// Reads a decimal number at the front of `text` and drops it from there.
bool takeNumber(std::string_view& text, uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    // from_chars takes no leading space or sign for an unsigned value and reports a number beyond
    // 32 bits as an error. On failure `text` keeps its place.
    if (error != std::errc{} || next == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(next - text.data()));
    return true;
}

bool takeChar(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Takes exactly four numbers: "2,0,7,1" passes, while "2,0,7" fails for want of a comma and
// "2,0,7,1,5" because text is left over.
bool parseMargins(std::string_view text, std::array<uint32_t, 4>& margins) {
    for (size_t i = 0; i < margins.size(); ++i) {
        if (i > 0 && !takeChar(text, ',')) return false;
        if (!takeNumber(text, margins[i])) return false;
    }
    return text.empty();
}

bool parseRegion(std::string_view text, CropRequest& r) {
    // Each step eats its part from the front, so the order of the && chain is the grammar:
    // "640x480+16+8" gives width 640, height 480, X 16 and Y 8. A zero width or height is refused
    // because marginsForRegion subtracts 1 to find the region's last pixel.
    return takeNumber(text, r.regionWidth) && takeChar(text, 'x') && takeNumber(text, r.regionHeight) &&
           takeChar(text, '+') && takeNumber(text, r.regionX) && takeChar(text, '+') && takeNumber(text, r.regionY) &&
           text.empty() && r.regionWidth > 0 && r.regionHeight > 0;
}

std::string marginText(const std::array<uint32_t, 4>& m) {
    return std::to_string(m[0]) + "," + std::to_string(m[1]) + "," + std::to_string(m[2]) + "," +
           std::to_string(m[3]);
}

// 0, or the exit status of a usage error.
int parseCropArgs(Args args, CropRequest& request) {
    std::vector<std::string_view> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" is too short to be an option and counts as a file operand; so does everything
        // after "--".
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--to-memory") continue;  // the library always crops into memory now
        if (arg == "--baseline-only") {
            setBaselineOnly(true);
            continue;
        }
        if (arg == "--from-memory") {
            request.fromMemory = true;
            continue;
        }
        // Without a '=' find gives npos and substr keeps the whole argument, so "--crop=V" and
        // "--crop V" yield the same name.
        std::string_view name = arg.substr(0, arg.find('='));
        if (name != "--margins" && name != "--crop") {
            // takeCommonOption answers 1 when it took the option and 0 when the option is not one
            // of its own; any other value is an exit status to pass on.
            int taken = takeCommonOption("crop", args, i, request.common);
            if (taken == 1) continue;
            if (taken != 0) return taken;
            return usageError("crop: unknown option '" + std::string(arg) + "'");
        }
        std::string_view value;
        if (!optionValue(args, i, name, value)) return usageError("crop: " + std::string(name) + " needs a value");
        // This runs before the new value is parsed, so the same option given twice is refused as
        // well as a mix of the two.
        if (request.haveMargins || request.haveRegion) return usageError("crop: give one --margins or one --crop");
        if (name == "--margins") {
            if (!parseMargins(value, request.margins))
                return usageError("crop: --margins takes LEFT,TOP,RIGHT,BOTTOM in blocks, not '" + std::string(value) +
                                  "'");
            // Without this check a margin of 65536 would turn into 0 when cropOne narrows it to 16
            // bits.
            for (uint32_t m : request.margins)
                if (m > kMaxMargin)
                    return usageError("crop: a margin of " + std::to_string(m) + " blocks is more than any image has");
            request.haveMargins = true;
        } else {
            if (!parseRegion(value, request))
                return usageError("crop: --crop takes WIDTHxHEIGHT+X+Y in pixels, not '" + std::string(value) + "'");
            request.haveRegion = true;
        }
    }
    // Help returns before the operands are checked, so it needs no files and leaves inputs empty.
    if (request.common.help) return 0;
    if (request.common.outputDir.empty()) {
        if (positional.size() != 2)
            return usageError("crop: needs an input and an output file, or input files and -o DIR");
        request.inputs.emplace_back(positional[0]);
        request.outputs.emplace_back(positional[1]);
    } else {
        if (positional.empty()) return usageError("crop: no input file given");
        // Names are compared as text before any file is touched, so a clash stops the whole
        // command and not just its second file.
        std::set<std::string> seen;
        for (std::string_view in : positional) {
            std::string inName(in);
            std::string ext = extensionOf(inName);
            // The extension is cut from the input name itself, using only the length of what
            // extensionOf returned, so the output keeps the input's own spelling of it.
            std::string out =
                request.common.outputDir + "/" + (in == "-" ? std::string("stdin") : stemOf(inName)) + "." +
                (ext.empty() ? std::string("jpg") : inName.substr(inName.size() - ext.size()));
            if (!seen.insert(out).second) return usageError("crop: two inputs would both be written to " + out);
            request.inputs.push_back(inName);
            request.outputs.push_back(out);
        }
    }
    if (!request.haveMargins && !request.haveRegion) return usageError("crop: give --margins or --crop");
    return 0;
}

// Rounds up to whole blocks, then to an even count if asked: 100 pixels are 13 blocks, or 14 with
// evenBlocks.
uint32_t blocksFor(uint32_t pixels, bool evenBlocks) {
    uint32_t blocks = (pixels + 7) / 8;
    return evenBlocks ? (blocks + 1) & ~1u : blocks;
}

// Margins of whole blocks around the asked region; "" or why not.
std::string marginsForRegion(const CropRequest& r, uint32_t width, uint32_t height, uint16_t mode,
                             std::array<uint32_t, 4>& margins) {
    // The sums are made in 64 bits because X and the width can each fill 32: X 4294967295 plus
    // width 2 would wrap to 1 and pass. Beyond this check the 32-bit arithmetic below can't wrap.
    if (uint64_t{r.regionX} + r.regionWidth > width || uint64_t{r.regionY} + r.regionHeight > height) {
        return "the region " + std::to_string(r.regionWidth) + "x" + std::to_string(r.regionHeight) + "+" +
               std::to_string(r.regionX) + "+" + std::to_string(r.regionY) + " is not inside the image of " +
               std::to_string(width) + " x " + std::to_string(height) + " pixels";
    }
    uint32_t blocksWide = blocksFor(width, mode == ZMODE_H2V1 || mode == ZMODE_H2V2);
    uint32_t blocksHigh = blocksFor(height, mode == ZMODE_H2V2);
    margins[0] = r.regionX / 8;
    margins[1] = r.regionY / 8;
    // The right margin counts the blocks after the one holding the region's last pixel. For an
    // H2V1 image 100 pixels wide and a region at X 20 of width 30, the left margin is 20 / 8 = 2,
    // the last pixel 49 lies in block 6, and the right margin is 14 - 1 - 6 = 7.
    margins[2] = blocksWide - 1 - (r.regionX + r.regionWidth - 1) / 8;
    margins[3] = blocksHigh - 1 - (r.regionY + r.regionHeight - 1) / 8;
    return "";
}

// Handles one input from opening to the final message and returns false once a failure has been
// reported. The output is opened before the input is loaded, so a target that can't be written
// costs no cropping.
bool cropOne(const CropRequest& request, size_t index, bool bar) {
    const std::string& inName = request.inputs[index];
    const std::string& outName = request.outputs[index];
    Input input;
    OutputTarget target;
    Failure failure;
    if (!openInput(inName, request.fromMemory, input, failure)) {
        report(inName, failure);
        return false;
    }
    // The way out for failures while the input is open. Its Failure argument is built before the
    // body runs, so libraryFailure still sees the input open.
    auto fail = [&](const std::string& file, const Failure& f) {
        closeInput(input);
        abandonOutput(target);
        report(file, f);
        return false;
    };
    if (!resolveOutput(outName, target, failure)) return fail(outName, failure);
    if (!checkNotInput(input, target, failure)) return fail(inName, failure);
    if (!openOutput(target, failure)) return fail(outName, failure);
    if (!loadInput(input, failure)) return fail(inName, failure);
    // The library gets either a name or a memory handle; a null name goes with the handle.
    const char* fileName = input.memory != 0 ? nullptr : inName.c_str();

    uint16_t width = 0, height = 0, mode = 0;
    // The header is read even for plain --margins, because the rounding reported below depends on
    // the sampling mode.
    int16_t r = ZAT_INFOEX(fileName, input.memory, input.size, decodeFlags(), &width, &height, &mode);
    if (r != 0) {
        probeFailure(fileName, input.memory, input.size);
        return fail(inName, libraryFailure("can't read the image header", input));
    }
    std::array<uint32_t, 4> asked = request.margins;
    if (request.haveRegion) {
        std::string problem = marginsForRegion(request, width, height, mode, asked);
        if (!problem.empty()) {
            Failure f;
            f.message = problem;
            return fail(inName, f);
        }
    }
    bool evenAcross = mode == ZMODE_H2V1 || mode == ZMODE_H2V2;
    bool evenDown = mode == ZMODE_H2V2;
    // This copy serves only the messages; the library gets `asked` and does its own rounding,
    // which these masks must match. Clearing the low bit turns a margin of 7 into 6.
    std::array<uint32_t, 4> rounded = asked;
    if (evenAcross) rounded[0] &= ~1u, rounded[2] &= ~1u;
    if (evenDown) rounded[1] &= ~1u, rounded[3] &= ~1u;

    std::array<uint16_t, 4> rect{};
    for (size_t i = 0; i < rect.size(); ++i) rect[i] = static_cast<uint16_t>(asked[i]);
    uint32_t outSize = 0;
    beginStatus(StatusMode::report, "cropping", bar);
    ZHANDLE out = ZAT_CROPFLAGS(fileName, input.memory, input.size, decodeFlags(), 0, rect.data(), nullptr, &outSize,
                               statusProcedure);
    endStatus(out != 0);
    if (out == 0) {
        Failure f = libraryFailure("can't crop", input);
        if (f.code == ZERR_CROP_EMPTY)
            f.hint = "the margins " + marginText(rounded) + " remove all of the image's " +
                     std::to_string(blocksFor(width, false)) + " x " + std::to_string(blocksFor(height, false)) +
                     " blocks";
        return fail(inName, f);
    }
    // The result is in its own memory block, so the input can go. Later failures must not use
    // `fail`, which would close the input again.
    closeInput(input);

    const auto* data = static_cast<const uint8_t*>(GlobalLock(out));
    std::span<const uint8_t> bytes(data, data != nullptr ? outSize : 0);
    // The size kept is read from the cropped JPEG itself, so the messages show what was really
    // produced.
    JpegHeaders kept = readJpegHeaders(bytes);
    std::array<std::span<const uint8_t>, 1> pieces{bytes};
    bool ok = writeOutput(target, pieces, failure);
    // `bytes` and `pieces` point into this block, so it is released only after the write, and on
    // both outcomes.
    GlobalUnlock(out);
    GlobalFree(out);
    if (!ok) {
        report(target.standardOutput ? inName : outName, failure);
        return false;
    }

    std::string keptText = std::to_string(kept.width) + " x " + std::to_string(kept.height) + " pixels";
    // Rounding can leave nothing to cut: margins 1,1,1,1 become 0,0,0,0 on an H2V2 image. The user
    // is told so even without verbose, unless quiet is set.
    bool nothing = rounded == std::array<uint32_t, 4>{};
    if (!request.common.quiet && (rounded != asked || nothing)) {
        std::string note = inName + ": ";
        if (rounded != asked)
            note += "margins " + marginText(asked) + " rounded down to " + marginText(rounded) + " to keep whole " +
                    samplingName(mode) + " MCUs; ";
        note += nothing ? "nothing to remove, kept the whole " + keptText : "kept " + keptText;
        complain(note);
    }
    if (request.common.verbose)
        complain(inName + " -> " + (target.standardOutput ? std::string("standard output") : outName) + ": margins " +
                 marginText(rounded) + ", kept " + keptText + ", " + std::to_string(outSize) + " bytes");
    return true;
}

}  // namespace

int runCrop(Args args) {
    CropRequest request;
    // Zero also covers a help request, which goes on to runFileCommand with no inputs and the flag
    // in `common`.
    if (int usage = parseCropArgs(args, request); usage != 0) return usage;
    return runFileCommand(request.common, "crop", request.inputs.size(),
                          [&](size_t i, bool alone) { return cropOne(request, i, alone); });
}
