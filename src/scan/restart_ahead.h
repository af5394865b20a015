// The parallel decode of a scan with restart intervals.
//
// Every interval starts on a byte of its own with the DC predictors at zero,
// so intervals anywhere in the scan can be decoded at once. The calling
// thread reads the rest of the scan's data ahead, through the same chunk
// reads the decoder would make, keeping the raw bytes and an unstuffed copy
// of each interval's data. Workers decode the intervals from the copy
// straight into the bitmap, and tell for each whether it decoded as the MCU
// loop decodes it: no code refused and no bit taken beyond its own data.
// The calling thread steps the output position over the intervals in order
// with the progress reports of the serial loop, checking the restart marker
// after each as the marker search would find it. At the first interval not
// known to decode so, or a marker out of turn, the MCU loop goes on with the
// reader where it stands after the interval before, and the chunks read
// ahead are delivered to it again; it then meets whatever the data hold as
// it always would.
#pragma once

#include <cstdint>

#include "core/context.h"

namespace zurozuv {

struct Pipeline;

// Runs at the start of a scan with restart intervals of `interval` MCUs, of
// which `intervals` are whole ones, the reader on the scan's first byte.
// Leaves in done the whole intervals it took; the context then stands as the
// MCU loop leaves it after the last of them, finished set when the bitmap is
// complete, and the restart marker after it is still to be checked. With
// done 0 the scan goes on as if this had not run (any chunks read ahead are
// delivered again). -1 after a report: an
// abort in a progress report that the serial loop would meet at the MCU
// after it.
int runRestartsAhead(DecodeContext* ctx, Pipeline* pipeline, uint8_t* pixels, uint32_t interval, uint32_t intervals,
                     uint32_t& done);

}  // namespace zurozuv
