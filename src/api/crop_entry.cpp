// ZAT_CROP: a copy of a baseline JPEG image with whole 8x8 blocks removed at
// its edges, made without decoding it. The crop driver reads the image and
// copies every header byte it reads to the output sink, the frame header and
// the restart interval are rewritten in place, and each scan's entropy-coded
// data is re-encoded block by block. The output goes to a file, replaced only when
// the crop succeeds, or to a moveable global block handed to the caller.
#include "api/entry.h"
#include "crop/crop.h"
#include "parse/parse.h"
#include "stream/stream.h"

namespace zurozuv {

namespace {

constexpr uint32_t kFirstOutputBlock = 4096;

// Everything but a successful memory output block is freed here.
void releaseCrop(DecodeContext* ctx) {
    releaseCropAhead(ctx);
    endOfCallCleanup(ctx);
    if (ctx->outBufHandle != nullptr) {
        LocalFree(ctx->outBufHandle);
        ctx->outBufHandle = nullptr;
        ctx->outBuf = nullptr;
    }
    freeContext(ctx);
}

// Runs the driver over the opened input into the created output; true when
// the whole output has been written into the sink's file or block.
bool cropImage(DecodeContext* ctx) {
    if (allocOutputBuffer(ctx) != 0) {
        closeInput(ctx);
        return false;
    }
    startInput(ctx);
    startOutput(ctx);
    HCURSOR previous = 0;
    if (ctx->statusProc == nullptr) previous = SetCursor(LoadCursor(0, kIdcWait));
    int r = cropDriver(ctx);
    if (ctx->statusProc == nullptr) SetCursor(previous);
    closeInput(ctx);
    // A write that failed while the driver went on (the sink only records it)
    // fails the crop as well.
    return r == 0 && !failed(ctx) && finishOutput(ctx) == 0;
}

}  // namespace

// The crop shared by both entry points: ZAT_CROP counts only the low byte of
// each margin, ZAT_CROPEX the whole word.
ZHANDLE cropCall(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag, const uint16_t* cropRect,
                 const char* outPath, uint32_t* outSizeOut, StatusCallback statusProc, uint16_t marginMask,
                 uint32_t flags) {
    CallScope scope;
    DecodeContext* ctx = newContext();
    if (ctx == nullptr) return 0;
    ctx->progressive = (flags & ZFLAG_PROGRESSIVE) != 0;
    ctx->statusProc = statusProc;
    ctx->tagBits = static_cast<uint16_t>((tag >> 16) & 0x7F00);
    ctx->cropAction = CropBlock::copy;
    ctx->dcRebase = DcRebase::notStarted;
    if (cropRect != nullptr) {
        ctx->marginLeft = static_cast<uint16_t>(cropRect[0] & marginMask);
        ctx->marginTop = static_cast<uint16_t>(cropRect[1] & marginMask);
        ctx->marginRight = static_cast<uint16_t>(cropRect[2] & marginMask);
        ctx->marginBottom = static_cast<uint16_t>(cropRect[3] & marginMask);
    }

    if (openInput(ctx, fileName, hMem, memSize) != 0) {
        freeContext(ctx);
        return 0;
    }
    if (allocInputBuffer(ctx) != 0) {
        closeInput(ctx);
        freeContext(ctx);
        return 0;
    }

    if (outPath != nullptr) {
        OutputFile file;
        ctx->outFile = createOutputFile(outPath, &file);
        if (ctx->outFile == kHfileError) {
            ctx->outFile = 0;
            reportError(ctx, ErrorCode::cantOpen, 0, 0, nullptr, MessageVariant::cantCreateOutput);
            closeInput(ctx);
            releaseCrop(ctx);
            return 0;
        }
        bool ok = cropImage(ctx);
        // Closing may be where a delayed write error shows.
        bool closed = _lclose(ctx->outFile) == 0;
        ctx->outFile = 0;
        if (ok && !(closed && commitOutputFile(&file))) {
            reportError(ctx, ErrorCode::unexpectedEof, 0, 0, nullptr, MessageVariant::cantWrite);
            ok = false;
        }
        if (!ok) discardOutputFile(&file);
        releaseCrop(ctx);
        return handleFromValue(ok ? 1 : 0);
    }

    ctx->outMem = GlobalAlloc(ZGMEM_MOVEABLE, kFirstOutputBlock);
    if (ctx->outMem == 0) {
        reportError(ctx, ErrorCode::outOfMemory);
        closeInput(ctx);
        releaseCrop(ctx);
        return 0;
    }
    ctx->outCapacity = kFirstOutputBlock;
    ctx->outSize = 0;
    ctx->outFile = 0;
    ZHANDLE result = 0;
    if (cropImage(ctx)) {
        if (outSizeOut != nullptr) *outSizeOut = ctx->outSize;
        result = ctx->outMem;
    } else {
        GlobalFree(ctx->outMem);
    }
    ctx->outMem = 0;
    releaseCrop(ctx);
    return result;
}

extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROP(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                            const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                            StatusCallback statusProc) {
    return cropCall(fileName, hMem, memSize, tag, cropRect, outPath, outSizeOut, statusProc, 0x00FF, 0);
}

extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROPEX(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                              const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                              StatusCallback statusProc) {
    return cropCall(fileName, hMem, memSize, tag, cropRect, outPath, outSizeOut, statusProc, 0xFFFF, 0);
}

extern "C" ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROPFLAGS(const char* fileName, ZHANDLE hMem, uint32_t memSize,
                                 uint32_t flags, uint32_t tag, const uint16_t* cropRect, const char* outPath,
                                 uint32_t* outSizeOut, StatusCallback statusProc) {
    // A flag this version does not know fails the call before anything is done.
    if ((flags & ~ZFLAG_KNOWN) != 0) return handleFromValue(0);
    return cropCall(fileName, hMem, memSize, tag, cropRect, outPath, outSizeOut, statusProc, 0xFFFF, flags);
}

}  // namespace zurozuv
