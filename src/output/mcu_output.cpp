// The choice of the output routine for an MCU: grey frames use the grey
// routines; colour frames use the colour routines when they are decoded into
// the 24-bit intermediate (quantize set), and the luma-only grey routines of
// their layout otherwise; RGB frames have routines of their own.
#include "output/mcu_routines.h"
#include "output/output.h"

namespace zurozuv {

namespace {

using OutputRoutine = void (*)(DecodeContext*, uint8_t*);

// The four output sizes of one layout, for scaleShift 0 to 3. The tables below fill it by position
// and all members share one type, so a swapped pair would still compile and write blocks of the
// wrong size.
struct RoutinesByScale {
    OutputRoutine full, half, quarter, eighth;
};

constexpr RoutinesByScale kGrey{outputGreyFull, outputGreyHalf, outputGreyQuarter, outputGreyEighth};
constexpr RoutinesByScale kH2V1{outputH2V1Full, outputH2V1Half, outputH2V1Quarter, outputH2V1Eighth};
constexpr RoutinesByScale kH2V2{outputH2V2Full, outputH2V2Half, outputH2V2Quarter, outputH2V2Eighth};
constexpr RoutinesByScale kH1V1{outputH1V1Full, outputH1V1Half, outputH1V1Quarter, outputH1V1Eighth};
// These step through the image like their colour counterparts but store one byte per pixel at
// stride8, where the colour ones store three at stride24. The table must therefore match the
// bitmap that pixels points to.
constexpr RoutinesByScale kLumaH2V1{outputLumaH2V1Full, outputLumaH2V1Half, outputLumaH2V1Quarter,
                                    outputLumaH2V1Eighth};
constexpr RoutinesByScale kLumaH2V2{outputLumaH2V2Full, outputLumaH2V2Half, outputLumaH2V2Quarter,
                                    outputLumaH2V2Eighth};
constexpr RoutinesByScale kLumaH1V1{outputLumaH1V1Full, outputLumaH1V1Half, outputLumaH1V1Quarter,
                                    outputLumaH1V1Eighth};

constexpr RoutinesByScale kRgbH2V1{outputRgbH2V1Full, outputRgbH2V1Half, outputRgbH2V1Quarter, outputRgbH2V1Eighth};
constexpr RoutinesByScale kRgbH2V2{outputRgbH2V2Full, outputRgbH2V2Half, outputRgbH2V2Quarter, outputRgbH2V2Eighth};
constexpr RoutinesByScale kRgbH1V1{outputRgbH1V1Full, outputRgbH1V1Half, outputRgbH1V1Quarter, outputRgbH1V1Eighth};
constexpr RoutinesByScale kRgbGreyH2V1{outputRgbGreyH2V1Full, outputRgbGreyH2V1Half, outputRgbGreyH2V1Quarter,
                                       outputRgbGreyH2V1Eighth};
constexpr RoutinesByScale kRgbGreyH2V2{outputRgbGreyH2V2Full, outputRgbGreyH2V2Half, outputRgbGreyH2V2Quarter,
                                       outputRgbGreyH2V2Eighth};
constexpr RoutinesByScale kRgbGreyH1V1{outputRgbGreyH1V1Full, outputRgbGreyH1V1Half, outputRgbGreyH1V1Quarter,
                                       outputRgbGreyH1V1Eighth};

// Picks the table by frame kind, then layout, then quantize. The result points to a constant with
// static lifetime, so it stays valid; null means that no table fits.
const RoutinesByScale* routinesFor(const DecodeContext* ctx) {
    if (ctx->rgbFrame) {
        switch (ctx->samplingMode) {
            case SamplingMode::h2v1: return ctx->quantize ? &kRgbH2V1 : &kRgbGreyH2V1;
            case SamplingMode::h2v2: return ctx->quantize ? &kRgbH2V2 : &kRgbGreyH2V2;
            case SamplingMode::h1v1: return ctx->quantize ? &kRgbH1V1 : &kRgbGreyH1V1;
            // Covers grey as well as unknown: an RGB frame has no one-component table.
            default: return nullptr;
        }
    }
    switch (ctx->samplingMode) {
        // The only layout here that ignores quantize, as its output is 8-bit either way.
        case SamplingMode::grey: return &kGrey;
        case SamplingMode::h2v1: return ctx->quantize ? &kH2V1 : &kLumaH2V1;
        case SamplingMode::h2v2: return ctx->quantize ? &kH2V2 : &kLumaH2V2;
        case SamplingMode::h1v1: return ctx->quantize ? &kH1V1 : &kLumaH1V1;
        case SamplingMode::unknown: break;
    }
    return nullptr;
}

}  // namespace

// Looks the routine up anew for each MCU, from the current context. For example, a non-RGB h2v2
// frame with quantize set and scaleShift 1 reaches outputH2V2Half, which writes four 4 x 4 blocks
// and steps by 8 x 8. The chosen routine advances the output position itself, so callers must not
// step again.
void outputMcu(DecodeContext* ctx, uint8_t* pixels) {
    const RoutinesByScale* routines = routinesFor(ctx);
    if (routines == nullptr) return;  // the frame header refuses such frames
    switch (ctx->scaleShift) {
        case 0: routines->full(ctx, pixels); break;
        case 1: routines->half(ctx, pixels); break;
        case 2: routines->quarter(ctx, pixels); break;
        case 3: routines->eighth(ctx, pixels); break;
        // Any other shift writes nothing and leaves the output position where it was.
        default: break;
    }
}

}  // namespace zurozuv
