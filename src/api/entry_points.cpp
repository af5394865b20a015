// The decode and info entry points and the general decode routine they share.
#include <cstdlib>
#include <new>

#include "api/entry.h"
#include "core/workers.h"
#include "output/output.h"
#include "parse/parse.h"
#include "quantize/quantize.h"
#include "stream/stream.h"

namespace zurozuv {

// The context is built in place inside a local heap block, so freeContext has to undo both steps:
// the destructor first, then LocalFree.
DecodeContext* newContext() {
    void* block = LocalAlloc(kLmemZeroInit, sizeof(DecodeContext));
    if (block == nullptr) return nullptr;
    // Value-initialised: every field starts at zero, as the record always has.
    auto* ctx = new (block) DecodeContext{};
    ctx->threads = callThreads();
    return ctx;
}

// Frees only what endOfCallCleanup leaves: the two lookahead tables, which come from the C heap
// and may still be null, and any chunks not yet delivered. These hang off the context, so they go
// before its block does.
void freeContext(DecodeContext* ctx) {
    std::free(ctx->huffSkip);
    std::free(ctx->huffPair);
    freeReplay(ctx);
    ctx->~DecodeContext();
    LocalFree(ctx);
}

// A file name takes precedence over hMem. On failure nothing stays open or locked, so the caller
// has only the context to free. A file that can't be opened is reported, while a block that can't
// be locked just returns -1.
int openInput(DecodeContext* ctx, const char* fileName, ZHANDLE hMem, uint32_t memSize) {
    if (fileName != nullptr) {
        ctx->inFile = _lopen(fileName, kOfShareDenyWrite);
        if (ctx->inFile == kHfileError) {
            // closeInput takes any non-zero inFile for an open file, so the error value must not
            // stay here.
            ctx->inFile = 0;
            reportError(ctx, ErrorCode::cantOpen, 0, 0, fileName);
            return -1;
        }
        ctx->memPtr = nullptr;
        return 0;
    }
    const auto* image = static_cast<const uint8_t*>(GlobalLock(hMem));
    if (image == nullptr) return -1;
    ctx->hMem = hMem;
    ctx->memPtr = image;
    // Never read past the caller's block, whatever size it claims.
    uint32_t blockSize = GlobalSize(hMem);
    // A caller claiming 5000 bytes of a 4096-byte block gets 4096.
    ctx->memRemaining = memSize < blockSize ? memSize : blockSize;
    ctx->inFile = 0;
    return 0;
}

// Exactly one of inFile and hMem is set after a successful open. Each is cleared once let go, so a
// second call does nothing.
void closeInput(DecodeContext* ctx) {
    if (ctx->inFile != 0) {
        _lclose(ctx->inFile);
        ctx->inFile = 0;
    } else if (ctx->hMem != 0) {
        GlobalUnlock(ctx->hMem);
        ctx->hMem = 0;
    }
}

void freeTables(DecodeContext* ctx) {
    for (int t = 0; t < 8; ++t) {
        for (HLOCAL* h : {&ctx->huffSizeHandles[t], &ctx->huffCodeHandles[t], &ctx->huffValHandles[t]}) {
            if (*h != nullptr) {
                LocalFree(*h);
                *h = nullptr;
            }
        }
    }
}

// Runs after success and failure alike, so it leaves hBitmap alone: on success that is the
// caller's result. Freed handles are set back to null, which makes a repeated call harmless.
void endOfCallCleanup(DecodeContext* ctx) {
    freeTables(ctx);
    if (ctx->inBufHandle != nullptr) {
        LocalFree(ctx->inBufHandle);
        ctx->inBufHandle = nullptr;
        ctx->inBuf = nullptr;
    }
    if (ctx->hErrorRow != nullptr) {
        LocalFree(ctx->hErrorRow);
        ctx->hErrorRow = nullptr;
    }
    for (ZHANDLE* h : {&ctx->hHistogram, &ctx->hColourMap}) {
        if (*h == 0) continue;
        // GlobalUnlock returns non-zero while locks remain, so this drops every nested lock before
        // the block is freed.
        while (GlobalUnlock(*h) != 0) {
        }
        GlobalFree(*h);
        *h = 0;
    }
}

// Unlike endOfCallCleanup, this also gives up the bitmap and the context itself, so ctx is
// dangling once it returns.
static void failureCleanup(DecodeContext* ctx) {
    if (ctx->hBitmap != 0) {
        while (GlobalUnlock(ctx->hBitmap) != 0) {
        }
        GlobalFree(ctx->hBitmap);
        ctx->hBitmap = 0;
    }
    endOfCallCleanup(ctx);
    freeContext(ctx);
}

// The result is a shift: 1 halves each side, 3 divides it by eight. When several bits are set the
// first test wins, so ZOPT_HALF with ZOPT_EIGHTH gives 1.
static int8_t scaleFromOptions(uint16_t options) {
    if (options & ZOPT_AUTO_SIZE) return kScaleAuto;
    if (options & ZOPT_HALF) return 1;
    if (options & ZOPT_QUARTER) return 2;
    if (options & ZOPT_EIGHTH) return 3;
    return 0;
}

// The general decode routine; in info mode its result is 0 or -1.
static ZHANDLE generalDecode(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                             StatusCallback statusProc, bool infoMode, uint32_t flags = 0) {
    // infoCall narrows this to int16_t, where 0xFFFF becomes -1.
    const ZHANDLE failure = handleFromValue(infoMode ? 0xFFFF : 0);
    // Declared ahead of the context so that the memory budget covers every allocation below and
    // ends on whichever return is taken.
    CallScope scope;
    DecodeContext* ctx = newContext();
    if (ctx == nullptr) return failure;
    // A tag of 0x12340000 gives 0x1234 after the shift and 0x1200 after the mask.
    ctx->tagBits = static_cast<uint16_t>((tag >> 16) & 0x7F00);
    ctx->statusProc = statusProc;
    ctx->infoMode = infoMode;
    // infoCall left the destinations in the thread's statics just before this call. From here on
    // the context's copies are used.
    if (infoMode) {
        const ThreadStatics& statics = threadStatics();
        ctx->infoWidth = statics.infoWidth;
        ctx->infoHeight = statics.infoHeight;
        ctx->infoModeOut = statics.infoMode;
    }
    ctx->slowEntropy = threadStatics().slowEntropy;
    ctx->progressive = (flags & ZFLAG_PROGRESSIVE) != 0;
    ctx->lumaOnly = (options & ZOPT_LUMA_ONLY) != 0;
    ctx->scaleShift = scaleFromOptions(options);
    ctx->bitsPerPixel = 8;
    ctx->quantize = true;

    if (openInput(ctx, fileName, hMem, memSize) != 0) {
        freeContext(ctx);
        return failure;
    }
    // From here until the driver has run, a failure must also close the input, which freeContext
    // does not do.
    if (allocInputBuffer(ctx) != 0) {
        closeInput(ctx);
        freeContext(ctx);
        return failure;
    }
    startInput(ctx);

    HCURSOR previous = 0;
    // The wait cursor stands in for progress only when there is no status procedure to report to.
    if (statusProc == nullptr) previous = SetCursor(LoadCursor(0, kIdcWait));
    int r = decodeDriver(ctx);
    if (statusProc == nullptr) SetCursor(previous);
    // Closed before the result is looked at, so no path below has to deal with an open file or a
    // locked image.
    closeInput(ctx);

    if (r != 0) {
        failureCleanup(ctx);
        // In info mode the driver's 1 means success and becomes 0; any other non-zero result is a
        // failure. In a decode every non-zero result fails.
        return infoMode && r == 1 ? handleFromValue(0) : failure;
    }
    if (infoMode) {
        // Reaching EOI without a frame header stores nothing.
        failureCleanup(ctx);
        return failure;
    }
    // Dithering needs the palette's colour map, so it runs second, and not at all if buildPalette
    // fails.
    if (ctx->quantize && (buildPalette(ctx, 255) != 0 || ditherToPalette(ctx) != 0)) {
        failureCleanup(ctx);
        return handleFromValue(0);
    }
    // Taken out first because the field goes away with the context. The caller owns the bitmap
    // from here on.
    ZHANDLE result = ctx->hBitmap;
    endOfCallCleanup(ctx);
    freeContext(ctx);
    return result;
}

// Passes no flags, so progressive frames are not accepted through this entry point or the two
// below that call it.
extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL JPEG_DECODE(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                               StatusCallback statusProc) {
    return generalDecode(fileName, hMem, memSize, options, tag, statusProc, false);
}

extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODE(const char* fileName, uint16_t options, uint32_t tag, StatusCallback statusProc) {
    return JPEG_DECODE(fileName, 0, 0, options, tag, statusProc);
}

// The null file name is what makes openInput use the memory image.
extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODEMEM(ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                                 StatusCallback statusProc) {
    return JPEG_DECODE(nullptr, hMem, memSize, options, tag, statusProc);
}

// Hands the destinations over through the thread's statics, since generalDecode has no parameters
// for them. The result is 0 when the driver found the information and -1 otherwise.
static int16_t infoCall(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t* widthOut,
                        uint16_t* heightOut, uint16_t* modeOut, uint32_t flags = 0) {
    ThreadStatics& lib = threadStatics();
    lib.infoWidth = widthOut;
    lib.infoHeight = heightOut;
    lib.infoMode = modeOut;
    return static_cast<int16_t>(valueOfHandle(generalDecode(fileName, hMem, memSize, 0, 0, nullptr, true, flags)));
}

extern "C" ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFO(const char* fileName, uint16_t* widthOut, uint16_t* heightOut, uint16_t* modeOut) {
    return infoCall(fileName, 0, 0, widthOut, heightOut, modeOut);
}

extern "C" ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFOMEM(ZHANDLE hMem, uint32_t memSize, uint16_t* widthOut, uint16_t* heightOut,
                               uint16_t* modeOut) {
    return infoCall(nullptr, hMem, memSize, widthOut, heightOut, modeOut);
}

// Reserved flags fail the call before anything is opened or reported, so
// that a caller asking for what this version lacks hears it at once.
extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODEEX(const char* fileName, ZHANDLE hMem, uint32_t memSize,
                                                        uint16_t options, uint32_t flags, uint32_t tag,
                                                        StatusCallback statusProc) {
    if ((flags & ~ZFLAG_KNOWN) != 0) return handleFromValue(0);
    return generalDecode(fileName, hMem, memSize, options, tag, statusProc, false, flags);
}

extern "C" ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFOEX(const char* fileName, ZHANDLE hMem, uint32_t memSize,
                                                      uint32_t flags, uint16_t* widthOut, uint16_t* heightOut,
                                                      uint16_t* modeOut) {
    // Returns before infoCall, so the thread's stored destinations are left as they were.
    if ((flags & ~ZFLAG_KNOWN) != 0) return -1;
    return infoCall(fileName, hMem, memSize, widthOut, heightOut, modeOut, flags);
}

}  // namespace zurozuv
