// Status reporting: the one place that formats a message.
#include <cstring>
#include <cstdlib>

#include "core/context.h"

namespace zurozuv {

namespace {

// The code alone doesn't settle the wording: unexpectedEof with cantWrite reads "Can't write
// file", yet the caller still gets the same code.
const char* messageFormat(ErrorCode code, MessageVariant variant) {
    switch (code) {
        case ErrorCode::notJpeg: return "File doesn't look like a JPEG\n";
        case ErrorCode::cantOpen:
            return variant == MessageVariant::cantCreateOutput ? "File can't be opened\n" : "File %s can't be opened\n";
        case ErrorCode::unexpectedEof:
            return variant == MessageVariant::cantWrite ? "Can't write file\n" : "Unexpected EOF\n";
        case ErrorCode::outOfMemory: return "Out of memory\n";
        case ErrorCode::funnyVideoFormat: return "File has a funny video format\n";
        case ErrorCode::funnyScanComponent: return "File has a funny scan component\n";
        case ErrorCode::badMarker: return "Marker %2x shouldn't be here!\n";
        case ErrorCode::rstExpected: return "RST %2x expected. Got %2x instead!\n";
        case ErrorCode::precision: return "%d-bit precision not supported!\n";
        case ErrorCode::aborted: return "Aborted!\n";
        case ErrorCode::corruptHuffman: return "Corrupt Huffman data\n";
        case ErrorCode::cropLeavesNoBlock: return "Crop leaves no block\n";
        case ErrorCode::undefinedTable: return "Scan uses an undefined Huffman table\n";
        case ErrorCode::dcNoCode: return "DC difference has no code\n";
        case ErrorCode::noImage: return "File has no image\n";
        // No text belongs to these two, so the null return makes reportError record the code
        // without calling statusProc.
        case ErrorCode::none:
        case ErrorCode::badRestartSegment: break;
    }
    return nullptr;
}

}  // namespace

// Each thread gets its own zero-initialised copy on its first call; the reference must not outlive
// that thread.
ThreadStatics& threadStatics() {
    thread_local ThreadStatics statics{};
    return statics;
}

void reportError(DecodeContext* ctx, ErrorCode code, int a, int b, const char* text, MessageVariant variant) {
    // Stored before the early return, so a failure shows in the context even when no callback is
    // set.
    ctx->errorCode = code;
    const char* format = messageFormat(code, variant);
    if (format == nullptr || ctx->statusProc == nullptr) return;
    // Room for the longest message and any file name: nothing is cut off.
    // When no room can be had for a long name, the message is cut short
    // rather than lost.
    char small[96];
    size_t capacity = sizeof small;
    char* buffer = small;
    char* large = nullptr;
    // The 80 spare bytes hold the fixed wording and the terminator. A text of 16 characters needs
    // 96 and stays on the stack; one of 17 needs 97 and goes to the heap.
    if (text != nullptr && std::strlen(text) + 80 > capacity) {
        large = static_cast<char*>(std::malloc(std::strlen(text) + 80));
        if (large != nullptr) {
            buffer = large;
            capacity = std::strlen(text) + 80;
        }
    }
    wsprintf(buffer, capacity, format, a, b, text);
    // The message lives only for the duration of this call, so a callback that wants to keep it
    // must copy it.
    ctx->statusProc(ZSTATUS_ERROR, static_cast<uint16_t>(ctx->tagBits | static_cast<uint16_t>(code)),
                    reinterpret_cast<uintptr_t>(buffer));
    std::free(large);
}

bool sendProgress(DecodeContext* ctx, uint16_t phase, uint32_t percent) {
    if (ctx->statusProc == nullptr) return true;
    // A nonzero answer from the callback asks to stop; it is then called a second time, from
    // reportError, with the aborted message.
    if (ctx->statusProc(ZSTATUS_PROGRESS, static_cast<uint16_t>(ctx->tagBits | phase), percent) != 0) {
        reportError(ctx, ErrorCode::aborted);
        return false;
    }
    return true;
}

// Percentages are taken in single precision and truncated, as the reports
// have always been made.
static uint32_t percentOf(int32_t done, int32_t total) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<float>(done) * 100.0f / static_cast<float>(total)));
}

void reportProgress(DecodeContext* ctx) {
    if (ctx->statusProc == nullptr) return;
    int32_t done = static_cast<int32_t>(ctx->height) - ctx->outY;
    // Passes at 1, 65, 129 and so on. With height 200, outY 135 gives done 65, reported as 32
    // percent.
    if (((done - 1) & 63) != 0) return;
    // The result is dropped here, so an abort reaches the caller only through errorCode.
    sendProgress(ctx, ZPHASE_DECODE, percentOf(done, ctx->height));
}

}  // namespace zurozuv
