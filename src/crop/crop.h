// Lossless crop, above the parsers: its driver (crop_driver.cpp) walks the
// markers as the decode driver does and copies every marker and segment it
// keeps through the segment copier (stream/), with the header parsers of
// parse/; it rewrites the frame header (frame_rewrite.cpp) and the restart
// interval, and re-encodes each scan's kept blocks (reencode.cpp, on the
// block walk of entropy/walk.h, with the restart intervals parsed ahead on
// the workers); the output replaces its file only on success (output_file.cpp).
#pragma once

#include <cstdint>

#include "core/context.h"
#include "platform/host.h"

namespace zurozuv {

// The crop of the input into the output sink, both started: 0 at the
// frame's EOI, -1 after a report.
int cropDriver(DecodeContext* ctx);

// Run after the frame header has been read and the layout classified
// (blocksWide, blocksHigh, samplingMode, imageWidth, imageHeight, componentCount,
// componentId, componentSampling, componentQuant are set). Rounds the
// margins, refuses margins that keep no block, writes the new height, width
// and component list and prepares the block walk. 0, or -1 after a report.
int rewriteFrameHeader(DecodeContext* ctx);

// Re-encodes `count` MCUs of the interval just started.
int runCropMcus(DecodeContext* ctx, uint32_t count);

void putBit(DecodeContext* ctx, int bit);

// Stops and frees the work done ahead on the worker pool, if any; every
// worker has left it when this returns. The end of every crop call runs it.
void releaseCropAhead(DecodeContext* ctx);

// The output file of a crop is written under a temporary name beside the
// requested one and renamed over it only when the crop succeeded.
inline constexpr int kPathLimit = 4096;

struct OutputFile {
    char target[kPathLimit];  // the name that is replaced (a symbolic link resolved)
    host::NativeFile dir;     // the directory it lies in; kNoFile when written in place
    char name[kPathLimit];    // its name in that directory
    char temp[kPathLimit];    // the temporary file's name there; empty while none exists
};

// Creates the temporary file, exclusively; its handle, or kHfileError when the
// target is a directory or not writable or no temporary file can be made. A
// target that is a device or a pipe is opened itself, with no temporary file.
HFILE createOutputFile(const char* outPath, OutputFile* file);
// Renames the closed temporary file over the target (nothing to do for a
// target written in place); false if that fails (the temporary file then
// still exists, and discardOutputFile must follow).
bool commitOutputFile(OutputFile* file);
// Removes the temporary file, if there is one, and lets the directory go.
void discardOutputFile(OutputFile* file);

}  // namespace zurozuv
