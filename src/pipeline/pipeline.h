// The band workers, used by the scan module (scan/) for its band way and
// below it: they transform and write what the calling thread decodes. The
// calling thread decodes
// the coefficients of a band of MCUs and steps the output position over them
// (so that progress reports, errors and aborts stay where and when they
// always were), while workers dequantise, transform and write the previous
// band into the bitmap. Two bands alternate, so the memory stays small.
//
// Every MCU the calling thread queues is written exactly as the serial MCU
// loop writes it: each worker runs the same dequantisation and output
// routines on a copy of the context positioned at its first MCU. No worker
// touches the bitmap once endPipeline has returned.
#pragma once

#include <array>
#include <cstdint>

#include "core/context.h"

namespace zurozuv {

struct Pipeline;

// A pipeline for the frame now set up in ctx, or nullptr when the frame is
// decoded on the calling thread alone (one thread, a small image, the 1/8
// size, a crop, or no memory for the bands). While a pipeline exists, the
// entropy decoder leaves coefficients undequantised in mcuBuffer.
Pipeline* startPipeline(DecodeContext* ctx, uint8_t* pixels);

// Takes the place of outputMcu: the MCU in mcuBuffer goes to a band and the
// output position advances over it, with the progress report of the step.
void queueMcu(Pipeline* pipeline, DecodeContext* ctx);

// Hands the band being filled to the workers; at the end of every scan, as
// the next scan may bring other tables.
void flushPipeline(Pipeline* pipeline, const DecodeContext* ctx);

// Flushes, waits until every band is written and frees the pipeline; ctx is
// as it would be without one. Does nothing for nullptr.
void endPipeline(Pipeline* pipeline, DecodeContext* ctx);

// What the parallel scan decode needs of a pipeline: the threads of the
// call, the step of the output position per MCU and the components wanted
// (the context's own are cleared while a pipeline exists).
struct PipelineShape {
    uint32_t threads;
    int32_t stepX;
    int32_t stepY;
    std::array<uint8_t, 4> wanted;
};
PipelineShape pipelineShape(const Pipeline* pipeline);

// A context's copy for the workers, zero-filled, in pages of its own: the
// workers' memory stays out of the C heap, whose top a block freed below
// it would not lower, so that what a call on one thread could still
// allocate afterwards does not depend on the workers it had. nullptr when
// it cannot be had.
DecodeContext* newSnapshot();
void freeSnapshot(DecodeContext* snapshot);

// Waits until every band handed over is written, so that MCUs written by
// other means cannot be overwritten by an older band.
void settlePipeline(Pipeline* pipeline);

// Test settings of the calling thread: 0 keeps the default. They let tests
// take small images through the pipeline and cut bands into small pieces.
struct PipelineTestSettings {
    uint32_t minimumPixels;
    uint32_t mcusPerChunk;
    uint32_t chunksPerBand;
};
PipelineTestSettings& pipelineTestSettings();

}  // namespace zurozuv
